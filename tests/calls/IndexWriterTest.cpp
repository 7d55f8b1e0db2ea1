// The index writer on its own and under the storage keeper: legal holds
// that retention respects, deletions marked, an index that goes away and
// comes back with no row lost, two stations in one index.
#include "CallsFixture.h"

#include "support/WorkFolder.h"

#include "storage/CallIndexWriter.h"
#include "storage/Storage.h"

#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// A file of `bytes` bytes whose mtime lies `daysOld` days back.
void MakeFile(const fs::path& path, const std::string& content, double daysOld = 0)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    const auto when = std::time(nullptr) - static_cast<std::time_t>(daysOld * 24 * 60 * 60);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TRecordingEvent Finished(const std::string& channel, const std::string& file, std::time_t start)
{
    TRecordingEvent e;
    e.kind = TRecordingEventKind::Finished;
    e.channel = channel;
    e.device = "Radio A";
    e.file = file;
    e.start = start;
    e.end = start + 2;
    e.seconds = 2;
    e.peakDb = -6;
    e.sampleRate = 8000;
    e.recordingId = "r-" + file;
    e.part = 1;
    return e;
}

TEST(IndexPath, FilesInTheWorkingFolderAreRelativeAndOthersAbsolute)
{
    const struct {
        const char* file;
        const char* path;
    } cases[] = {
        {"rec/one/2026_01_02/120000.wav", "rec/one/2026_01_02/120000.wav"},
        {"./rec//one/../one/x.wav", "rec/one/x.wav"},
        {"/srv/work/rec/x.mp3", "rec/x.mp3"},
        {"/srv/other/x.wav", "/srv/other/x.wav"},
        {"../work2/x.wav", "/srv/work2/x.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IndexPath("/srv/work", c.file), c.path) << c.file;
}

// A writer's working folder and its index on the engine `Engine` gives.
class WriterFixture {
protected:
    virtual ~WriterFixture() = default;
    virtual TIndexEngine Engine() const = 0;

    // Skips the test when the engine cannot run here.
    void MakeIndex()
    {
        target = index.Make(Engine(), Dir());
        if (target.empty())
            GTEST_SKIP() << index.whyNot;
    }

    fs::path Dir() const { return folder.Path(); }

    TCallIndexSettings Settings(const std::string& station = "north")
    {
        TCallIndexSettings s;
        s.target = target;
        s.station = station;
        s.workDir = Dir().string();
        s.journal = (Dir() / "calls-waiting.journal").string();
        s.holdsFile = (Dir() / "calls-holds.txt").string();
        s.retryEvery = 100ms;
        s.holdsEvery = 1h;
        return s;
    }

    TWorkFolder folder{"calls"};
    TCaughtLog log;
    TTestIndex index;
    std::string target;
};

TEST(IndexUrl, AServerUrlGetsAConnectTimeoutUnlessItHasOne)
{
    EXPECT_EQ(WithConnectTimeout("postgresql://rec@db/calls"), "postgresql://rec@db/calls?connect_timeout=10");
    EXPECT_EQ(WithConnectTimeout("postgres://db/calls?sslmode=require"),
              "postgres://db/calls?sslmode=require&connect_timeout=10");
    EXPECT_EQ(WithConnectTimeout("postgresql://db/calls?connect_timeout=3"), "postgresql://db/calls?connect_timeout=3");
    EXPECT_EQ(WithConnectTimeout("/srv/work/calls.db"), "/srv/work/calls.db");
}

class IndexWriter : public ::testing::TestWithParam<TIndexEngine>, public WriterFixture {
protected:
    TIndexEngine Engine() const override { return GetParam(); }
    void SetUp() override { MakeIndex(); }
};

// A site's recorders share a PostgreSQL index; only a server stops.
class PostgresWriter : public ::testing::Test, public WriterFixture {
protected:
    TIndexEngine Engine() const override { return TIndexEngine::Postgres; }
    void SetUp() override { MakeIndex(); }
};

class SqliteWriter : public ::testing::Test, public WriterFixture {
protected:
    TIndexEngine Engine() const override { return TIndexEngine::Sqlite; }
    void SetUp() override { MakeIndex(); }
};

// Four recordings, two of them old, one of each age under a legal hold;
// the keeper deletes by age and for space. The held ones stay, and say so
// once; the others go and their rows say when.
TEST_P(IndexWriter, RetentionDeletesAndMarksWhatIsNotHeldAndKeepsWhatIs)
{
    TConf conf;
    conf.channels.push_back(std::make_unique<TConfChannel>());
    TConfChannel& channel = *conf.channels.back();
    channel.name = "one";
    channel.deviceName = "Radio A";
    channel.path = "rec/one";
    conf.storage.station = "north";
    if (Engine() == TIndexEngine::Postgres)
        conf.storage.indexUrl = target;
    const std::string day = "rec/one/2001_01_01/";
    for (const char* name : {"100000.wav", "110000.wav"})
        MakeFile(Dir() / (day + name), std::string(400, 'a'), 90);
    for (const char* name : {"120000.wav", "130000.wav"})
        MakeFile(Dir() / ("rec/one/" + std::string(name)), std::string(400, 'b'), 1);

    TStorageOptions options;
    options.keeperInterval = 50ms;
    options.retention.freeSpace = [](int) { return std::optional<uint64_t>(0); };
    TStorage storage(conf, options);
    TCallIndexWriter& writer = *storage.IndexWriter();
    storage.StartReconcile();
    ASSERT_TRUE(writer.WaitReconciled(20s));
    ASSERT_EQ(RowsOf(target, "north").size(), 4u) << "the files from before got their rows";
    {
        auto idx = OpenMigrated(target);
        ASSERT_TRUE(idx->SetProtected("north", day + "100000.wav", true));
        ASSERT_TRUE(idx->SetProtected("north", "rec/one/120000.wav", true));
    }
    ASSERT_TRUE(writer.RefreshHolds(20s));
    EXPECT_TRUE(writer.IsProtected("rec/one/2001_01_01/100000.wav"));
    EXPECT_TRUE(writer.IsProtected("./rec/one/120000.wav")) << "named as the keeper names it";

    const std::time_t before = std::time(nullptr);
    {
        TLockGuard guard(conf.confLock);
        conf.storage.keepDays = 30;
        conf.storage.minFreeMB = 1;
    }
    const int passes = storage.Keeper().Passes();
    ASSERT_TRUE(storage.Keeper().WaitForPasses(passes + 3, 20s));
    ASSERT_TRUE(writer.WaitWritten(20s));

    EXPECT_TRUE(fs::exists(Dir() / (day + "100000.wav")));
    EXPECT_TRUE(fs::exists(Dir() / "rec/one/120000.wav"));
    EXPECT_FALSE(fs::exists(Dir() / (day + "110000.wav"))) << "older than keepDays";
    EXPECT_FALSE(fs::exists(Dir() / "rec/one/130000.wav")) << "deleted for space";
    EXPECT_EQ(log.Count("kept under a legal hold"), 2) << "each held file is told of once, however many passes";

    for (const TCallRow& row : RowsOf(target, "north")) {
        SCOPED_TRACE(row.path);
        if (row.isProtected) {
            EXPECT_EQ(row.state, TCallState::Kept);
            continue;
        }
        EXPECT_EQ(row.state, TCallState::DeletedRetention);
        EXPECT_GE(row.deletedAt, before);
        EXPECT_LE(row.deletedAt, std::time(nullptr));
    }

    // The holds outlive the program: the next one knows them before it
    // reaches the index.
    TCallIndexSettings away = Settings();
    away.target = "postgresql:///none?host=" + (Dir() / "no-server").string();
    TCallIndexWriter next(away);
    EXPECT_TRUE(next.IsProtected("rec/one/120000.wav"));
    EXPECT_FALSE(next.IsProtected("rec/one/130000.wav"));
}

// Two recorders of a site write one index, each under its station name; one
// reconciling its folders leaves the other's rows alone.
TEST_F(PostgresWriter, TwoStationsWriteOneIndexAndReconcileOnlyTheirOwnRows)
{
    MakeFile(Dir() / "north/one/120000.wav", "north");
    MakeFile(Dir() / "south/one/120000.wav", "south");
    {
        TCallIndexWriter north(Settings("north"));
        TCallIndexWriter south(Settings("south"));
        for (int i = 0; i < 20; ++i) {
            north.Add(Finished("one", "north/one/120000.wav", 1000 + i));
            south.Add(Finished("one", "south/one/120000.wav", 1000 + i));
        }
        ASSERT_TRUE(north.WaitWritten(20s));
        ASSERT_TRUE(south.WaitWritten(20s));
    }
    const std::vector<TCallRow> north = RowsOf(target, "north");
    const std::vector<TCallRow> south = RowsOf(target, "south");
    ASSERT_EQ(north.size(), 1u) << "the same file again is the same row";
    ASSERT_EQ(south.size(), 1u);
    EXPECT_EQ(north[0].sha256, Sha256Sum(Dir() / "north/one/120000.wav"));
    EXPECT_EQ(south[0].sha256, Sha256Sum(Dir() / "south/one/120000.wav"));

    // North's disk does not hold south's file.
    fs::remove_all(Dir() / "south");
    auto idx = OpenMigrated(target);
    TKeptChannel channel{"one", "Radio A", "north/one", {}, 0};
    const TReconcileResult result = Reconcile(*idx, {channel}, "north", Dir().string());
    EXPECT_EQ(result.missing, 0u);
    EXPECT_EQ(RowsOf(target, "south")[0].state, TCallState::Kept);
}

// The server stops while recordings finish: the rows wait in memory and in
// the journal, the outage is told once, and when the server is back every
// row is written, the journal is gone and the recovery is told once. Rows
// still waiting when the program ends are written by the next one.
TEST_F(PostgresWriter, NoRowIsLostWhileTheServerIsAwayOrAcrossARestart)
{
    TPostgresServer& server = *index.server;
    std::vector<std::string> reported;
    std::mutex reportedMutex;
    const auto report = [&](const std::string& message) {
        std::lock_guard guard(reportedMutex);
        reported.push_back(message);
    };
    TCallIndexSettings settings = Settings();
    settings.memoryRows = 2;
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back("rec/one/" + std::to_string(100000 + i) + ".wav");
        MakeFile(Dir() / files.back(), "sound " + std::to_string(i));
    }
    // Journal lines take any text.
    const std::string oddChannel = "Канал\t7\\n";
    {
        TCallIndexWriter writer(settings, report);
        writer.Add(Finished("one", files[0], 1000));
        ASSERT_TRUE(writer.WaitWritten(20s));
        EXPECT_TRUE(writer.Online());

        server.Stop();
        for (int i = 1; i < 6; ++i)
            writer.Add(Finished(i == 5 ? oddChannel : "one", files[i], 1000 + i));
        EXPECT_FALSE(writer.WaitWritten(1s));
        EXPECT_FALSE(writer.Online());
        EXPECT_TRUE(fs::exists(settings.journal)) << "more than memoryRows wait";
        std::this_thread::sleep_for(500ms); // several tries meanwhile
        EXPECT_EQ(log.Count("Call index unavailable"), 1);

        server.Start();
        ASSERT_TRUE(writer.WaitWritten(30s));
        EXPECT_TRUE(writer.Online());
        EXPECT_FALSE(fs::exists(settings.journal));
        EXPECT_EQ(log.Count("Call index unavailable"), 1);
        EXPECT_EQ(log.Count("Call index available again"), 1);
        {
            std::lock_guard guard(reportedMutex);
            EXPECT_EQ(reported.size(), 2u) << "the outage and the recovery are shown";
        }

        server.Stop();
        writer.Add(Finished("one", files[6], 1006));
        writer.Add(Finished("one", files[7], 1007));
        writer.Flush();
    } // ends with two rows in the journal
    EXPECT_TRUE(fs::exists(settings.journal));
    server.Start();

    TCallIndexWriter next(settings);
    ASSERT_TRUE(next.WaitWritten(30s));
    EXPECT_FALSE(fs::exists(settings.journal));
    const std::vector<TCallRow> rows = RowsOf(target, "north");
    ASSERT_EQ(rows.size(), files.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].path, files[i]);
        EXPECT_EQ(rows[i].sha256, Sha256Sum(Dir() / files[i]));
        EXPECT_EQ(rows[i].startUtc, static_cast<std::int64_t>(1000 + i));
        EXPECT_EQ(rows[i].recordingId, "r-" + files[i]);
        EXPECT_EQ(rows[i].channel, i == 5 ? oddChannel : "one");
    }
}

// Other threads see the outage and the rows waiting through two atomics:
// the alarm rules and the metrics never wait for the writer.
TEST_F(SqliteWriter, UnreachableAndBacklogFollowAnOutage)
{
    const fs::path blocker = Dir() / "db";
    MakeFile(blocker, "a file where the index's folder should be");
    TCallIndexSettings settings = Settings();
    settings.target = (blocker / "calls.db").string();
    settings.memoryRows = 2;
    for (int i = 0; i < 5; ++i)
        MakeFile(Dir() / ("rec/" + std::to_string(i) + ".wav"), "sound " + std::to_string(i));
    TCallIndexWriter writer(settings);
    for (int i = 0; i < 5; ++i)
        writer.Add(Finished("one", "rec/" + std::to_string(i) + ".wav", 1000 + i));
    EXPECT_FALSE(writer.WaitWritten(1s));
    EXPECT_TRUE(writer.Unreachable());
    EXPECT_EQ(writer.Backlog(), 5u) << "in memory and in the journal";

    fs::remove(blocker);
    fs::create_directories(blocker);
    ASSERT_TRUE(writer.WaitWritten(30s));
    EXPECT_FALSE(writer.Unreachable());
    EXPECT_EQ(writer.Backlog(), 0u);
}

// SQLite on a disk that fills up: the rows wait, and reach the file once
// there is room again. (A read-only file would not stop a test run as root.)
TEST_F(SqliteWriter, OnAFullDiskNoRowIsLost)
{
    const fs::path mount = Dir() / "db";
    fs::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or a user namespace)";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount};
    TCallIndexSettings settings = Settings();
    settings.target = (mount / "calls.db").string();
    settings.memoryRows = 1;
    for (int i = 0; i < 4; ++i)
        MakeFile(Dir() / ("rec/" + std::to_string(i) + ".wav"), std::string(100, static_cast<char>('a' + i)));
    {
        TCallIndexWriter writer(settings);
        writer.Add(Finished("one", "rec/0.wav", 1000));
        ASSERT_TRUE(writer.WaitWritten(20s));

        // Whatever room is left goes to a filler.
        {
            std::ofstream filler(mount / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), block.size()))
                ;
        }
        for (int i = 1; i < 4; ++i)
            writer.Add(Finished("one", "rec/" + std::to_string(i) + ".wav", 1000 + i));
        EXPECT_FALSE(writer.WaitWritten(1s));
        EXPECT_EQ(log.Count("Call index unavailable"), 1);
        EXPECT_TRUE(fs::exists(settings.journal)) << "beyond memoryRows, on another disk";

        fs::remove(mount / "filler");
        ASSERT_TRUE(writer.WaitWritten(30s));
        EXPECT_EQ(log.Count("Call index available again"), 1);
    }
    const std::vector<TCallRow> rows = RowsOf(settings.target, "north");
    ASSERT_EQ(rows.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rows[i].sha256, Sha256Sum(Dir() / ("rec/" + std::to_string(i) + ".wav")));
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexWriter, ::testing::Values(TIndexEngine::Sqlite, TIndexEngine::Postgres),
                         EngineName);

} // namespace
