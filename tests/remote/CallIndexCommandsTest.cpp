// The call index over the remote protocol: "find", "protect" and
// "unprotect" on the program's own listener, with real sockets, against a
// calls.db in the working folder that the test fills.
#include "RemoteFixture.h"
#include "TestClient.h"

#include "index/CallIndex.h"
#include "index/LocalTime.h"
#include "platform/EventLog.h"

#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using remote_test::Client;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// The access code the fixture configures; LoggedIn sends it before any command.
const std::string kCode = kTestAccessCode;

// A call recorded at local time `local` ("yyyy-MM-dd hh:mm:ss"), with the
// offset this machine has then, as the recorder would store it.
TCallRow Call(const std::string& station, const std::string& channel, const std::string& local, double seconds,
              const std::string& path, char hash)
{
    // Builds one row with the device, format and sample rate held fixed, so a test only chooses
    // what its cases differ in.
    TCallRow row;
    row.station = station;
    row.channel = channel;
    row.device = "USB Audio";
    row.startUtc = ParseLocalTime(local).value();
    const std::time_t start = static_cast<std::time_t>(row.startUtc);
    std::tm tm{};
    ::localtime_r(&start, &tm);
    // tm_gmtoff is seconds east of UTC; for example 10800 s gives an offset of 180 minutes.
    row.startOffsetMin = static_cast<int>(tm.tm_gmtoff / 60);
    // The cast truncates, so 12.34 s of audio ends 12 s after the start, while `seconds` keeps
    // 12.34.
    row.endUtc = row.startUtc + static_cast<std::int64_t>(seconds);
    row.endOffsetMin = row.startOffsetMin;
    row.seconds = seconds;
    row.format = "wav";
    row.sampleRate = 11025;
    row.path = path;
    // Sixty-four copies of one character make each row's hash easy to spot in a reply.
    row.sha256 = std::string(64, hash);
    row.recordingId = "r-" + path;
    return row;
}

class IndexCommands : public RemoteFixture {
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        {
            TLockGuard guard(Configuration().confLock);
            // Only rows of station "here" belong to this program; the "there" rows must never be
            // found or protected.
            Configuration().storage.station = "here";
        }
        server = &Listen();
        ASSERT_TRUE(server->Active());
        // Every log line is kept for later checks; the mutex pairs with Log(), since lines may be
        // written while the test reads them.
        SetEventLogSink([this](TLogLevel, const std::string& line) {
            std::lock_guard guard(logMutex);
            log.push_back(line);
        });
    }
    void TearDown() override
    {
        // The sink is removed before the fixture goes, because the lambda captures `this`.
        SetEventLogSink({});
        server->SetActive(false);
        RemoteFixture::TearDown();
    }

    // calls.db in the working folder with these rows, as the program's
    // writer would leave it.
    std::unique_ptr<TCallIndex> MakeIndex(const std::vector<TCallRow>& rows)
    {
        // The relative name puts the file in the working folder, where the program looks for its
        // index; Migrate must run before rows are inserted.
        auto index = OpenCallIndex("calls.db");
        index->Migrate();
        index->InsertAll(rows);
        return index;
    }

    std::unique_ptr<Client> LoggedIn()
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void.
        auto client = std::make_unique<Client>(server->BoundPort());
        EXPECT_TRUE(client->connected);
        client->Send(kCode + "\r");
        EXPECT_EQ(client->Read(4), "OK\r\n");
        return client;
    }

    std::string Find(Client& client, const std::string& fields)
    {
        // The three quoted fields are channel, from and to; an empty field sets no limit.
        client.Send("find " + fields + "\r\n");
        return client.ReadUntil("+++END\r\n", 10s);
    }

    bool IsProtected(TCallIndex& index, const std::string& station, const std::string& path)
    {
        TCallQuery query;
        query.station = station;
        // Only the station narrows the query; the path is matched here, and a path with no row is
        // reported as a failure.
        for (const TCallRow& row : index.Find(query))
            if (row.path == path)
                return row.isProtected;
        ADD_FAILURE() << "no row " << path;
        return false;
    }

    std::vector<std::string> Log()
    {
        std::lock_guard guard(logMutex);
        return log;
    }

    TServerSocket* server = nullptr;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_F(IndexCommands, FindAnswersThisStationsFilesNewestFirstEscaped)
{
    TCallRow gone = Call("here", "B", "2026-03-01 10:20:00", 3, "Records/B/gone.wav", 'd');
    // A row deleted under retention must not appear in any find reply.
    gone.state = TCallState::DeletedRetention;
    gone.deletedAt = gone.startUtc + 86400;
    MakeIndex({
        Call("here", "Cab \"1\"", "2026-03-01 10:00:05", 12.34, "Records/Cab/x\"y\x01\\z.wav", 'a'),
        Call("here", "B", "2026-03-01 10:30:00", 4, "Records/B/b.mp3", 'b'),
        Call("there", "B", "2026-03-01 10:40:00", 9, "Records/B/c.wav", 'c'),
        gone,
    });
    auto client = LoggedIn();
    // Expected escaping: quotes become \x22, a control byte becomes \x01, and a backslash is
    // doubled; seconds carry one decimal, so 12.34 is written 12.3 and 4 is written 4.0.
    const std::string a = "\"Cab \\x221\\x22\" 2026-03-01T10:00:05 12.3 \"Records/Cab/x\\x22y\\x01\\\\z.wav\" " +
                          std::string(64, 'a') + "\r\n";
    const std::string b = "\"B\" 2026-03-01T10:30:00 4.0 \"Records/B/b.mp3\" " + std::string(64, 'b') + "\r\n";
    // Replies list newest first, b at 10:30 before a at 10:00:05; b is left out of the 10:00 to
    // 10:30 range, so the upper limit is exclusive; "from" accepts both the minute form and the
    // "T" form; an end at 10:00 is before every call.
    const struct {
        std::string fields;
        std::string reply;
    } cases[] = {
        {"\"\" \"\" \"\"", b + a + "+++END\r\n"},
        {"\"B\" \"\" \"\"", b + "+++END\r\n"},
        {"\"\" \"2026-03-01 10:00\" \"2026-03-01 10:30\"", a + "+++END\r\n"},
        {"\"\" \"2026-03-01T10:00:06\" \"\"", b + "+++END\r\n"},
        {"\"\" \"\" \"2026-03-01 10:00\"", "+++END\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Find(*client, c.fields), c.reply) << c.fields;

    // A time that is no local time, or a field too few, answers nothing.
    client->Send("find \"\" \"yesterday\" \"\"\r\nfind \"\" \"\"\r\n");
    // Neither bad line gets any reply, not even the end marker.
    EXPECT_TRUE(client->QuietFor(200ms));
    client->Send("test\r\n");
    // The connection still works after the refused lines.
    EXPECT_EQ(client->Read(4), "OK\r\n");
}

TEST_F(IndexCommands, ProtectAndUnprotectTheFileByItsStoredOrFullPath)
{
    auto index = MakeIndex({
        Call("here", "A", "2026-03-01 10:00:00", 5, "Records/A/a.wav", 'a'),
        Call("there", "A", "2026-03-01 10:00:00", 5, "Records/A/a.wav", 'a'),
    });
    auto client = LoggedIn();
    // `dir` is the working folder, so this is the absolute path of the stored relative one.
    const std::string full = (dir / "Records/A/a.wav").string();

    client->Send("protect \"Records/A/a.wav\"\r\n");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    EXPECT_TRUE(IsProtected(*index, "here", "Records/A/a.wav"));
    // The row with the same path under station "there" stays unprotected.
    EXPECT_FALSE(IsProtected(*index, "there", "Records/A/a.wav")); // another recorder's file

    // An absolute path inside the working folder reaches the same row as its stored relative form.
    client->Send("unprotect \"" + full + "\"\r\n");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    EXPECT_FALSE(IsProtected(*index, "here", "Records/A/a.wav"));

    // "." and ".." parts are resolved before the lookup, so this names Records/A/a.wav.
    client->Send("protect \"./Records/A/../A/a.wav\"\r\n");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    EXPECT_TRUE(IsProtected(*index, "here", "Records/A/a.wav"));

    // No such row, or a file outside the working folder: nothing, and
    // nothing changes.
    for (const char* file : {"Records/A/none.wav", "/elsewhere/Records/A/a.wav", "../Records/A/a.wav",
                                    "Records/A/a.wav\x01"}) {
        client->Send("unprotect \"" + std::string(file) + "\"\r\n");
        // The missing row, the paths outside the folder and the name with a control byte are all
        // refused with no reply.
        EXPECT_TRUE(client->QuietFor(200ms)) << file;
    }
    EXPECT_TRUE(IsProtected(*index, "here", "Records/A/a.wav"));

    // The log names the client by the address of its own end of the connection.
    const std::string peer = client->LocalName();
    const std::vector<std::string> lines = Log();
    EXPECT_THAT(lines, Contains(EndsWith("info: Remote control: " + peer + " protected \"Records/A/a.wav\"")));
    EXPECT_THAT(lines,
                Contains(EndsWith("info: Remote control: " + peer + " lifted the protection of \"Records/A/a.wav\"")));
}

TEST_F(IndexCommands, WithoutAnIndexFindIsEmptyAndNothingIsMade)
{
    auto client = LoggedIn();
    EXPECT_EQ(Find(*client, "\"\" \"\" \"\""), "+++END\r\n");
    client->Send("protect \"Records/A/a.wav\"\r\n");
    EXPECT_TRUE(client->QuietFor(200ms));
    // A protect with no index must not create calls.db.
    EXPECT_FALSE(std::filesystem::exists(dir / "calls.db"));
}

TEST_F(IndexCommands, AnIndexThatCannotBeReadIsLoggedAndFindStillEnds)
{
    {
        // 4096 bytes of 'x' are not a readable index; find still ends its reply, and each command
        // logs its failure.
        std::ofstream junk(dir / "calls.db", std::ios::binary);
        junk << std::string(4096, 'x');
    }
    auto client = LoggedIn();
    EXPECT_EQ(Find(*client, "\"\" \"\" \"\""), "+++END\r\n");
    client->Send("protect \"Records/A/a.wav\"\r\n");
    EXPECT_TRUE(client->QuietFor(200ms));
    const std::vector<std::string> lines = Log();
    EXPECT_THAT(lines, Contains(HasSubstr("Remote control: find: index")));
    EXPECT_THAT(lines, Contains(HasSubstr("Remote control: protect: index")));
}

} // namespace
