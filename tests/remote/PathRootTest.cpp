// The folder a remote client may point a channel at: with pathRoot set, a
// folder that resolves outside it (by "..", by a symbolic link, or given
// absolute) is refused without a reply and logged; one inside is taken.
#include "RemoteFixture.h"

#include "platform/EventLog.h"
#include "remote/PathRoot.h"

#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A session that knows who is at the other end, as a real connection does.
class TPeerSession : public TTestSession {
public:
    using TTestSession::TTestSession;
    std::string PeerName() const override { return "192.0.2.7:40001"; }
};

// A logged-in session on channel A, in a working folder that holds
//   rec/            the root the tests set
//   rec/inside/
//   rec/out -> ../outside   a link inside the root that leads out
//   outside/
class PathRoot : public RemoteFixture {
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        AddChannels({"A"});
        fs::create_directories(dir / "rec" / "inside");
        fs::create_directories(dir / "outside");
        fs::create_directory_symlink("../outside", dir / "rec" / "out");
        SetEventLogSink([this](TLogLevel, const std::string& line) {
            std::lock_guard guard(logMutex);
            log.push_back(line);
        });
        ASSERT_EQ(session.Say(kTestAccessCode + "\r"s), "OK\r\n");
        ASSERT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    }
    void TearDown() override
    {
        SetEventLogSink({});
        RemoteFixture::TearDown();
    }

    void SetRoot(const std::string& root)
    {
        TLockGuard guard(Configuration().confLock);
        Configuration().pathRoot = root;
    }
    TConfChannel& A() { return *Configuration().ChannelAt(0); }

    // What was made under the working folder, as relative names.
    std::vector<std::string> Tree()
    {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
            names.push_back(fs::relative(it->path(), dir).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> Log()
    {
        std::lock_guard guard(logMutex);
        return log;
    }

    TPeerSession session{Program()};
    std::mutex logMutex;
    std::vector<std::string> log;
};

// The three commands that set a channel's folder, each with `path`.
std::vector<std::string> FolderCommands(const std::string& path)
{
    return {"set path \"" + path + "\"", "set param \"" + path + "\" \"p\" \"i\"",
            "set param2 \"" + path + "\" \"p\" \"s\" \"i\""};
}

TEST_F(PathRoot, FoldersOutsideTheRootAreRefusedWithoutReplyAndLogged)
{
    SetRoot("rec");
    const std::string pathBefore = A().path;
    const std::vector<std::string> treeBefore = Tree();
    const std::string outside[] = {
        (dir / "outside" / "new").string(), // absolute
        "/tmp",
        "../..",
        "rec/../outside/new",
        "rec/inside/../../outside",
        "rec/out",         // a link in the root that leads out
        "rec/out/new",
        (dir / "rec" / "out" / "new").string(),
        "rec/missing/../out/new", // ".." back out of a folder that would be made, then the link
        "recX",            // a name that only begins like the root
        "",                // the recorder would write at "/"
    };
    for (const std::string& path : outside) {
        for (const std::string& line : FolderCommands(path)) {
            SCOPED_TRACE(line);
            A().addDate = false;
            EXPECT_EQ(session.Say(line + "\r"), "");
            EXPECT_FALSE(session.stopped);
            EXPECT_EQ(A().path, pathBefore);
            EXPECT_EQ(A().prefix, "");
            EXPECT_FALSE(A().addDate);
        }
    }
    EXPECT_EQ(Tree(), treeBefore);
    const std::vector<std::string> lines = Log();
    const auto refusal = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("rec/../outside/new") != std::string::npos;
    });
    ASSERT_NE(refusal, lines.end());
    EXPECT_NE(refusal->find("pathRoot"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("192.0.2.7:40001"), std::string::npos) << *refusal;
}

TEST_F(PathRoot, FoldersInsideTheRootAreTaken)
{
    SetRoot("rec/"); // relative to the working folder, as the channels' folders are
    const std::string inside[] = {
        "rec",
        "rec/inside",
        "rec/new/deeper",       // made later, by the recorder
        "./rec/inside/../other", // ".." that stays inside
        (dir / "rec" / "x").string(),
    };
    for (const std::string& path : inside) {
        for (const std::string& line : FolderCommands(path)) {
            SCOPED_TRACE(line);
            EXPECT_EQ(session.Say(line + "\r"), "OK\r\n");
            EXPECT_EQ(A().path, path);
        }
    }
    // An absolute root, and one reached through a link, hold the same folders.
    fs::create_directory_symlink("rec", dir / "records");
    for (const std::string& root : {(dir / "rec").string(), "records"s}) {
        SCOPED_TRACE(root);
        SetRoot(root);
        EXPECT_EQ(session.Say("set path \"rec/inside\"\r"), "OK\r\n");
        EXPECT_EQ(session.Say("set path \"outside\"\r"), "");
    }
}

TEST_F(PathRoot, WithoutARootAnyFolderIsTakenAsBefore)
{
    for (const std::string& path : {"../.."s, "/tmp"s, "rec/out/new"s, ""s}) {
        EXPECT_EQ(session.Say("set path \"" + path + "\"\r"), "OK\r\n") << path;
        EXPECT_EQ(A().path, path);
    }
}

TEST(FolderInRoot, ResolvesLikeTheFileSystem)
{
    TWorkFolder folder("pathroot");
    const fs::path dir = folder.Path();
    fs::create_directories(dir / "root" / "a");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root" / "away");
    fs::create_directory_symlink(dir / "root" / "a", dir / "root" / "back");
    fs::create_symlink(dir / "root" / "loop", dir / "root" / "loop");
    const struct {
        const char* path;
        const char* root;
        bool inside;
    } cases[] = {
        {"root/a", "root", true},
        {"root/back/x", "root", true},      // a link that stays inside
        {"root/away/x", "root", false},
        {"root/a/../../elsewhere", "root", false},
        {"root/loop/x", "root", false},     // cannot be told: refused
        {"anything", "/", true},
        {"not-yet/x", "not-yet", true},     // a root that is not made yet
        {"not-yet/../root", "not-yet", false},
        {"/x", "", true},                   // no root: anything
    };
    for (const auto& c : cases)
        EXPECT_EQ(FolderInRoot(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

} // namespace
