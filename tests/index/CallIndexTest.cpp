// The call index on both engines: the same cases on a SQLite file and on a
// real PostgreSQL server that the test program starts itself.

#include "index/CallIndex.h"
#include "index/PostgresIndex.h"
#include "index/SqliteIndex.h"

#include "PostgresServer.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Builds a "north" row with a fixed device, side 1 and offsets of 180 minutes. The end is the
// start plus the whole seconds plus one: 12.75 s from 1000 ends at 1013. The size is 44 + seconds
// × 22050, so 5 s gives 110294. The recording id is "rec-" plus the path, so rows with different
// paths never share one.
TCallRow Call(const std::string& channel, std::int64_t start, double seconds, const std::string& path)
{
    TCallRow row;
    row.station = "north";
    row.channel = channel;
    row.device = "USB Audio";
    row.side = 1;
    row.startUtc = start;
    row.startOffsetMin = 180;
    row.endUtc = start + static_cast<std::int64_t>(seconds) + 1;
    row.endOffsetMin = 180;
    row.seconds = seconds;
    row.peakDb = -6.5;
    row.format = "wav";
    row.sampleRate = 11025;
    row.path = path;
    row.size = 44 + static_cast<std::int64_t>(seconds * 22050);
    row.sha256 = std::string(64, 'c');
    row.recordingId = "rec-" + path;
    row.part = 1;
    return row;
}

// Keeps the rows' order, so the tests compare the order Find returns as well as the contents.
std::vector<std::string> Paths(const std::vector<TCallRow>& rows)
{
    std::vector<std::string> paths;
    for (const TCallRow& row : rows)
        paths.push_back(row.path);
    return paths;
}

// Runs every case once per engine. SQLite gets a new folder from mkdtemp, which rewrites the
// XXXXXX in the writable array. PostgreSQL gets a new database on one shared server, and the test
// is skipped with the reason when no server can be had. target_ is either the file path or the
// database's URL.
class CallIndexTest : public ::testing::TestWithParam<TIndexEngine> {
protected:
    void SetUp() override
    {
        if (GetParam() == TIndexEngine::Sqlite) {
            char folder[] = "/tmp/kestrova-index-XXXXXX";
            ASSERT_NE(::mkdtemp(folder), nullptr);
            folder_ = folder;
            target_ = folder_ + "/calls.db";
        } else {
            std::string whyNot;
            server_ = TPostgresServer::Shared(whyNot);
            if (!server_)
                GTEST_SKIP() << whyNot;
            target_ = server_->CreateDatabase();
        }
    }

    // Only the SQLite run sets folder_. PostgreSQL databases are left on the shared server.
    void TearDown() override
    {
        if (!folder_.empty())
            fs::remove_all(folder_);
    }

    // Checks that OpenCallIndex picked the engine from the target's form alone. With migrate
    // false, a test can see a database that has no tables yet.
    std::unique_ptr<TCallIndex> Open(bool migrate = true)
    {
        auto index = OpenCallIndex(target_);
        EXPECT_EQ(index->Engine(), GetParam());
        if (migrate)
            index->Migrate();
        return index;
    }

    std::string folder_;
    std::string target_;
    TPostgresServer* server_ = nullptr;
};

// Every field carries an unusual value: offsets that differ and are negative, a size past 32 bits,
// a deleted state with its time, a hold, and Cyrillic text. The whole row must compare equal after
// the round trip, with the id that Insert returned.
TEST_P(CallIndexTest, ARowComesBackWithEveryField)
{
    auto index = Open();
    TCallRow row = Call("Канал 1", 1767225600, 12.75, "Канал 1/2026-01-01/call 120000.mp3");
    row.device = "HDA Intel PCH";
    row.side = 0;
    row.startOffsetMin = -330;
    row.endOffsetMin = -300;  // the clock went over a change of offset
    row.peakDb = -0.25;
    row.format = "mp3";
    row.bitRate = 32;
    row.sampleRate = 22050;
    row.size = 5'000'000'000;  // past 32 bits
    row.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    row.recordingId = "20260101-120000-1";
    row.part = 3;
    row.state = TCallState::DeletedRetention;
    row.deletedAt = 1767312000;
    row.isProtected = true;
    row.info = "Канал 2, 145.500 МГц";

    row.id = index->Insert(row);
    EXPECT_GT(row.id, 0);
    const auto found = index->Find({});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], row);
}

// A second Insert for the same station and path returns the first id. It takes the new size and
// hash but keeps the hold, although the row now says false. The same path under another station
// gets a new id, so two rows exist in all.
TEST_P(CallIndexTest, TheSameFileAgainUpdatesItsRowAndKeepsItsHold)
{
    auto index = Open();
    TCallRow row = Call("A", 1000, 5, "A/x.wav");
    row.isProtected = true;
    const auto id = index->Insert(row);

    // Found again by a rescan, with the hash of what is on disk now.
    row.isProtected = false;
    row.size = 777;
    row.sha256 = std::string(64, 'e');
    EXPECT_EQ(index->Insert(row), id);
    // Another station may have a file of the same path.
    TCallRow other = row;
    other.station = "south";
    EXPECT_NE(index->Insert(other), id);

    TCallQuery query;
    query.station = "north";
    const auto found = index->Find(query);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size, 777);
    EXPECT_EQ(found[0].sha256, std::string(64, 'e'));
    EXPECT_TRUE(found[0].isProtected);
    EXPECT_EQ(index->Find({}).size(), 2u);
}

// Rows come back newest start first: 3000, 2500, 2100, 2000, 1500, 1000. fromUtc is inclusive and
// toUtc exclusive, so 1500–2500 gives 2100, 2000 and 1500. minSeconds is inclusive, since the 30 s
// row is kept. A range with from equal to to is empty.
TEST_P(CallIndexTest, FindFiltersAndListsNewestFirst)
{
    auto index = Open();
    index->InsertAll({
        Call("A", 1000, 2, "A/1.wav"),
        Call("A", 2000, 30, "A/2.wav"),
        Call("B", 1500, 10, "B/1.wav"),
        Call("C", 2500, 60, "C/1.wav"),
        Call("A", 3000, 1, "A/3.wav"),
    });
    TCallRow elsewhere = Call("A", 2100, 9, "A/9.wav");
    elsewhere.station = "south";
    index->Insert(elsewhere);

    struct TCase {
        const char* name;
        TCallQuery query;
        std::vector<std::string> paths;
    };
    // The limit defaults to 1000 here, above the row count, so only the limit case cuts rows.
    const auto q = [](std::vector<std::string> channels, std::optional<std::int64_t> from,
                      std::optional<std::int64_t> to, double minSeconds = 0, int limit = 1000) {
        TCallQuery query;
        query.channels = std::move(channels);
        query.fromUtc = from;
        query.toUtc = to;
        query.minSeconds = minSeconds;
        query.limit = limit;
        return query;
    };
    TCallQuery north = q({"A"}, {}, {});
    north.station = "north";
    const TCase cases[] = {
        {"everything", q({}, {}, {}), {"A/3.wav", "C/1.wav", "A/9.wav", "A/2.wav", "B/1.wav", "A/1.wav"}},
        {"one channel", q({"A"}, {}, {}), {"A/3.wav", "A/9.wav", "A/2.wav", "A/1.wav"}},
        {"two channels", q({"B", "C"}, {}, {}), {"C/1.wav", "B/1.wav"}},
        {"from is in, to is out", q({}, 1500, 2500), {"A/9.wav", "A/2.wav", "B/1.wav"}},
        {"channel and range", q({"A"}, 1000, 2001), {"A/2.wav", "A/1.wav"}},
        {"minimum length", q({}, {}, {}, 30), {"C/1.wav", "A/2.wav"}},
        {"limit keeps the newest", q({}, {}, {}, 0, 2), {"A/3.wav", "C/1.wav"}},
        {"one station", north, {"A/3.wav", "A/2.wav", "A/1.wav"}},
        {"unknown channel", q({"Z"}, {}, {}), {}},
        {"empty range", q({}, 2000, 2000), {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Paths(index->Find(c.query)), c.paths) << c.name;
}

// The text matches a substring of the channel, the info or the path, ignoring case (also for
// Cyrillic). Quotes, backslashes, '%' and '_' have no special meaning. Text that spans two fields,
// across a newline or \x01, matches nothing. The final count of 6 shows that the SQL-like inputs
// left the table whole. Matches are newest first, so "TOWER/A" lists axb (400) before a_b (300).
TEST_P(CallIndexTest, TextIsMatchedLiterallyInChannelInfoOrPathInAnyCase)
{
    auto index = Open();
    index->InsertAll({
        Call("Канал Север", 100, 5, "sever/a.wav"),
        Call("Tower", 200, 5, "tower/100%.wav"),
        Call("Tower", 300, 5, "tower/a_b.wav"),
        Call("Tower", 400, 5, "tower/axb.wav"),
        Call("O'Hare \"App\"", 500, 5, "ohare/back\\slash.wav"),
    });
    TCallRow withInfo = Call("Борт 12", 600, 5, "bort/c.wav");
    withInfo.info = "145.500 МГц";
    index->Insert(withInfo);
    struct TCase {
        std::string text;
        std::vector<std::string> paths;
    };
    const TCase cases[] = {
        {"кАНАЛ сЕВ", {"sever/a.wav"}},  // Cyrillic, folded both ways
        {"TOWER/A", {"tower/axb.wav", "tower/a_b.wav"}},
        {"%", {"tower/100%.wav"}},        // not a wildcard
        {"a_b", {"tower/a_b.wav"}},       // '_' is not "any character"
        {"o'hare \"app\"", {"ohare/back\\slash.wav"}},
        {"back\\slash", {"ohare/back\\slash.wav"}},
        {"' OR '1'='1", {}},
        {"'); DROP TABLE calls; --", {}},
        {"север\nsever", {}},             // no match across the two fields
        {"север\x01sever", {}},
        {"500 мгц", {"bort/c.wav"}},      // the channel's info text
        {"12\x01" "145", {}},
    };
    for (const TCase& c : cases) {
        TCallQuery query;
        query.text = c.text;
        EXPECT_EQ(Paths(index->Find(query)), c.paths) << c.text;
    }
    EXPECT_EQ(index->Find({}).size(), 6u);
}

// A hold is keyed by station and path. SetProtected returns false when no row has them, whether
// the path or the station is unknown. held() uses at(0), so it throws if the station has no row.
TEST_P(CallIndexTest, AHoldGoesOnAndOffByStationAndPath)
{
    auto index = Open();
    index->Insert(Call("A", 100, 5, "A/1.wav"));
    TCallRow south = Call("A", 100, 5, "A/1.wav");
    south.station = "south";
    index->Insert(south);

    EXPECT_TRUE(index->SetProtected("north", "A/1.wav", true));
    EXPECT_FALSE(index->SetProtected("north", "A/2.wav", true));
    EXPECT_FALSE(index->SetProtected("west", "A/1.wav", true));
    const auto held = [&](const std::string& station) {
        TCallQuery query;
        query.station = station;
        return index->Find(query).at(0).isProtected;
    };
    EXPECT_TRUE(held("north"));
    EXPECT_FALSE(held("south"));
    // The hold is independent of the state: a missing file stays held.
    EXPECT_TRUE(index->MarkState("north", "A/1.wav", TCallState::Missing, 900));
    EXPECT_TRUE(held("north"));
    EXPECT_TRUE(index->SetProtected("north", "A/1.wav", false));
    EXPECT_FALSE(held("north"));
}

// MarkState returns false for a path the station lacks, including one that only "south" has.
TEST_P(CallIndexTest, StatesChangeWithTheirTimeAndEveryPathIsListed)
{
    auto index = Open();
    index->InsertAll({Call("A", 100, 1, "A/short.wav"), Call("A", 200, 50, "A/old.wav"),
                      Call("A", 300, 50, "A/gone.wav"), Call("A", 400, 50, "A/here.wav")});
    TCallRow south = Call("A", 500, 5, "A/south.wav");
    south.station = "south";
    index->Insert(south);

    EXPECT_TRUE(index->MarkState("north", "A/short.wav", TCallState::DeletedShort, 101));
    EXPECT_TRUE(index->MarkState("north", "A/old.wav", TCallState::DeletedRetention, 86400));
    EXPECT_FALSE(index->MarkState("north", "A/nothing.wav", TCallState::Missing, 1));
    EXPECT_FALSE(index->MarkState("south", "A/old.wav", TCallState::Missing, 1));

    // The reconcile's walk: the callback writes to the index as it goes.
    std::vector<std::pair<std::string, TCallState>> seen;
    // Only north's paths are walked, in ascending path order. Each state is the one read before
    // the callback's own write, so "A/gone.wav" still shows as Kept. The index has to accept a
    // write from inside the callback.
    index->ForEachPath("north", [&](const std::string& path, TCallState state) {
        seen.emplace_back(path, state);
        if (path == "A/gone.wav") {
            EXPECT_TRUE(index->MarkState("north", path, TCallState::Missing, 5000));
        }
    });
    EXPECT_THAT(seen, ElementsAre(std::pair{std::string("A/gone.wav"), TCallState::Kept},
                                  std::pair{std::string("A/here.wav"), TCallState::Kept},
                                  std::pair{std::string("A/old.wav"), TCallState::DeletedRetention},
                                  std::pair{std::string("A/short.wav"), TCallState::DeletedShort}));

    TCallQuery query;
    query.station = "north";
    // Newest first, the rows are here (400), gone (300), old (200) and short (100). Only the
    // changed rows carry a deletion time.
    const auto rows = index->Find(query);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].state, TCallState::Kept);
    EXPECT_EQ(rows[0].deletedAt, 0);
    EXPECT_EQ(rows[1].state, TCallState::Missing);
    EXPECT_EQ(rows[1].deletedAt, 5000);
    EXPECT_EQ(rows[2].deletedAt, 86400);
    EXPECT_EQ(rows[3].state, TCallState::DeletedShort);

    // A file that came back is kept again, with no deletion time.
    EXPECT_TRUE(index->MarkState("north", "A/gone.wav", TCallState::Kept, 6000));
    EXPECT_EQ(index->Find(query)[1].deletedAt, 0);
}

// A new database reports version 0, and Migrate brings it to the last entry of IndexSchema().
// Reopening reads that version back, and a second Migrate leaves the data as it was.
TEST_P(CallIndexTest, AnEmptyDatabaseIsMigratedAndAnExistingOneReopened)
{
    {
        auto index = Open(false);
        EXPECT_EQ(index->SchemaVersion(), 0);
        index->Migrate();
        EXPECT_EQ(index->SchemaVersion(), IndexSchema().back().version);
        index->Insert(Call("A", 100, 5, "A/1.wav"));
        // Readers never wait for the writer: the file is in WAL mode.
        if (GetParam() == TIndexEngine::Sqlite) {
            EXPECT_TRUE(fs::exists(target_ + "-wal"));
        }
    }
    auto index = Open(false);
    EXPECT_EQ(index->SchemaVersion(), IndexSchema().back().version);
    index->Migrate();  // nothing to do
    EXPECT_EQ(Paths(index->Find({})), std::vector<std::string>{"A/1.wav"});
}

TEST_P(CallIndexTest, AFailedStepLeavesTheSchemaAsItWasAndTheNextVersionIsOneMoreEntry)
{
    auto index = Open();
    index->Insert(Call("A", 100, 5, "A/1.wav"));

    // Step 2's second statement names a table that does not exist. Migrate must throw TIndexError,
    // and the version must stay at 1, the last version of the program's own schema.
    std::vector<TSchemaStep> broken = IndexSchema();
    broken.push_back({2,
                      {"ALTER TABLE calls ADD COLUMN note TEXT", "CREATE INDEX calls_note ON nowhere (note)"},
                      {"ALTER TABLE calls ADD COLUMN note TEXT", "CREATE INDEX calls_note ON nowhere (note)"}});
    EXPECT_THROW(index->Migrate(broken), TIndexError);
    EXPECT_EQ(index->SchemaVersion(), 1);

    std::vector<TSchemaStep> next = IndexSchema();
    next.push_back({2, {"ALTER TABLE calls ADD COLUMN note TEXT"}, {"ALTER TABLE calls ADD COLUMN note TEXT"}});
    // The column of the failed try was rolled back, or this would fail.
    index->Migrate(next);
    EXPECT_EQ(index->SchemaVersion(), 2);
    EXPECT_EQ(index->Find({}).size(), 1u);

    // This program's own schema is older now: it does not touch the database.
    try {
        // The database is now at version 2, above the program's schema. Migrate refuses it with a
        // message naming that version instead of running anything.
        index->Migrate();
        ADD_FAILURE() << "a newer database was taken";
    } catch (const TIndexError& error) {
        EXPECT_THAT(error.what(), HasSubstr("version 2"));
    }
}

// An engine error reaches the caller as TIndexError with the engine's own message, which names the
// missing table. Opening also throws: SQLite for a file in a folder that does not exist, and
// PostgreSQL for a URL no server answers (DeadUrl).
TEST_P(CallIndexTest, EngineErrorsComeAsOneExceptionWithTheEnginesMessage)
{
    auto index = Open(false);
    try {
        index->Find({});
        ADD_FAILURE() << "a query on a database without tables succeeded";
    } catch (const TIndexError& error) {
        // "no such table: calls" / "relation \"calls\" does not exist"
        EXPECT_THAT(error.what(), HasSubstr("calls"));
    }
    if (GetParam() == TIndexEngine::Sqlite) {
        EXPECT_THROW(TSqliteIndex(folder_ + "/no/such/folder/calls.db"), TIndexError);
    } else {
        EXPECT_THROW(TPostgresIndex(server_->DeadUrl()), TIndexError);
    }
}

// Each thread opens its own index and writes its error into its own slot, so the threads share no
// written state. An empty string means the thread finished without an exception.
TEST_P(CallIndexTest, TwoStationsWriteOneIndexAtOnce)
{
    constexpr int kRows = 200;
    std::vector<std::string> errors(2);
    // Both start on an empty database at the same moment and migrate it.
    const auto station = [&](int n) {
        try {
            auto index = OpenCallIndex(target_);
            index->Migrate();
            const std::string name = n == 0 ? "north" : "south";
            for (int i = 0; i < kRows; ++i) {
                TCallRow row = Call("A", 1000 + i, 5, "A/" + std::to_string(i) + ".wav");
                row.station = name;
                index->Insert(row);
            }
        } catch (const std::exception& error) {
            errors[n] = error.what();
        }
    };
    std::thread north(station, 0);
    std::thread south(station, 1);
    north.join();
    south.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");

    auto index = Open();
    TCallQuery query;
    // A limit of 0 must return all 400 rows. Starts run from 1000 to 1199, so fromUtc 1190 leaves
    // south's last 10.
    query.limit = 0;
    EXPECT_EQ(index->Find(query).size(), 2u * kRows);
    query.station = "south";
    query.channels = {"A"};
    query.fromUtc = 1000 + kRows - 10;
    EXPECT_EQ(index->Find(query).size(), 10u);
}

// Gives the instances readable names, for example ".../Sqlite" and ".../Postgres".
std::string EngineName(const ::testing::TestParamInfo<TIndexEngine>& info)
{
    return info.param == TIndexEngine::Sqlite ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Engines, CallIndexTest, ::testing::Values(TIndexEngine::Sqlite, TIndexEngine::Postgres),
                         EngineName);

// Only a server can go away under a connection.
class PostgresReconnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        server_ = TPostgresServer::Shared(whyNot);
        if (!server_)
            GTEST_SKIP() << whyNot;
        url_ = server_->CreateDatabase();
    }

    TPostgresServer* server_ = nullptr;
    std::string url_;
};

// After a stop and start of the server, the same index object must reconnect on its next call.
// Both rows are then found, newest first.
TEST_F(PostgresReconnectTest, TheCallAfterARestartReconnectsAndSucceeds)
{
    TPostgresIndex index(url_);
    index.Migrate();
    index.Insert(Call("A", 100, 5, "A/1.wav"));

    server_->Stop();
    server_->Start();
    EXPECT_GT(index.Insert(Call("A", 200, 5, "A/2.wav")), 0);
    EXPECT_EQ(Paths(index.Find({})), (std::vector<std::string>{"A/2.wav", "A/1.wav"}));
}

// While the server is down, both writes and reads throw TIndexError. After the restart, the next
// call works without a new index object.
TEST_F(PostgresReconnectTest, WhileTheServerIsDownCallsFailAndTheFirstOneAfterSucceeds)
{
    TPostgresIndex index(url_);
    index.Migrate();
    server_->Stop();
    EXPECT_THROW(index.Insert(Call("A", 100, 5, "A/1.wav")), TIndexError);
    EXPECT_THROW(index.Find({}), TIndexError);
    server_->Start();
    // The insert that failed wrote nothing.
    EXPECT_FALSE(index.SetProtected("north", "A/1.wav", false));
    index.Insert(Call("A", 100, 5, "A/1.wav"));
    EXPECT_EQ(index.Find({}).size(), 1u);
}

// Lowercases ASCII, Cyrillic (including Ё), accented Latin and Greek. '%', '_', quotes and
// backslashes stay as they are. A newline and \x01 each become a space.
TEST(SearchFolding, FoldsCaseAndLeavesEverythingElse)
{
    EXPECT_EQ(FoldForSearch("Tower 1"), "tower 1");
    EXPECT_EQ(FoldForSearch("КАНАЛ Ёлка"), "канал ёлка");
    EXPECT_EQ(FoldForSearch("ÉCOLE ΑΒΓ"), "école αβγ");
    EXPECT_EQ(FoldForSearch("%_'\"\\"), "%_'\"\\");
    EXPECT_EQ(FoldForSearch("a\nb\x01"), "a b ");
    // Bytes that are not UTF-8 stay as they are.
    EXPECT_EQ(FoldForSearch(std::string("A\xff\xd0")), std::string("a\xff\xd0"));
}

}  // namespace
