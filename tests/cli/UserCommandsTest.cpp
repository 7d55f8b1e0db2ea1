// `kestrova --add-user`, `--del-user` and `--list-users`: the real program,
// run with --workdir from another folder, the password on standard input
// (a file, or a pseudo-terminal for the hidden prompt), on the SQLite index
// of a fresh working folder and on a PostgreSQL one that the settings name.
#include "index/CallIndex.h"
#include "web/Password.h"

#include "index/PostgresServer.h"
#include "ProgramRun.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// Gives each test a new temporary base folder with an empty working folder inside it. The program
// always starts in the base folder, so it can reach the working folder only through --workdir.
class UserCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so the name must be a writable array,
        // and each test gets a folder of its own.
        char folder[] = "/tmp/kestrova-users-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        base = folder;
        work = base / "work";
        fs::create_directories(work);
    }

    // Removes the base folder with everything the program and RunProgram wrote there, including
    // in.txt, out.txt and err.txt.
    void TearDown() override { fs::remove_all(base); }

    // The program with `args` and `input` as its standard input (none: an
    // empty one), started in the base folder.
    TRun Kestrova(std::vector<std::string> args, const std::string& input = "")
    {
        // --workdir goes first, so a --workdir passed by a test comes later on the line; the
        // unusable-index test shows that the later one is the folder used.
        args.insert(args.begin(), {"--workdir", work.string()});
        return RunProgram(base, args, input);
    }

    // Opens the same index the program used: calls.db in the working folder, or the database in
    // target once a test has set it. Migrate is called before the caller runs FindUser or Users.
    std::unique_ptr<TCallIndex> Index()
    {
        auto index = OpenCallIndex(target.empty() ? (work / "calls.db").string() : target);
        index->Migrate();
        return index;
    }

    fs::path base;
    fs::path work;
    std::string target;  // the index; empty for calls.db in the working folder
};

TEST_F(UserCommands, UsersAreAddedListedAndDeletedWithTheirPasswordsOnlyAsHashes)
{
    // The password has non-ASCII letters and inner blanks, so trimming or re-encoding it anywhere
    // on the way would fail the VerifyPassword checks below.
    const std::string password = "Снег идёт 2026 !";
    TRun run = Kestrova({"--add-user", "olga", "--role", "admin"}, password + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\"olga\" added (admin)"));
    // The event log says who and which role, and nothing of the password.
    EXPECT_THAT(run.err, HasSubstr("Web user \"olga\" added with role admin"));
    EXPECT_THAT(run.err, AllOf(Not(HasSubstr(password)), Not(HasSubstr("argon2"))));

    // A line ended by CR LF, or by nothing, is the same password.
    EXPECT_EQ(Kestrova({"--add-user", "boris", "--role=operator"}, "pw-boris\r\n").status, 0);
    // Options come in either order and in --opt=value form; the name keeps its blank and Cyrillic
    // letters, and the input has no line end at all.
    EXPECT_EQ(Kestrova({"--role", "listener", "--add-user=Диспетчер 2"}, "pw-d").status, 0);

    run = Kestrova({"--list-users"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string when = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    // One tab-separated line per user, holding the name, the role and a time stamp, sorted by name
    // rather than by the order the users were added.
    EXPECT_THAT(run.out, MatchesRegex("boris\toperator\t" + when + "\nolga\tadmin\t" + when +
                                      "\nДиспетчер 2\tlistener\t" + when + "\n"));
    // Neither the listing nor its log may show the text argon2 or either password beginning with
    // pw-.
    EXPECT_THAT(run.out + run.err, AllOf(Not(HasSubstr("argon2")), Not(HasSubstr("pw-"))));

    // What the index holds verifies against exactly the line given.
    {
        auto index = Index();
        const auto olga = index->FindUser("olga");
        ASSERT_TRUE(olga);
        EXPECT_EQ(olga->first.role, TRole::Admin);
        EXPECT_TRUE(VerifyPassword(olga->second, password));
        // The line end was removed before the password was stored, so the same text with its
        // newline must not verify.
        EXPECT_FALSE(VerifyPassword(olga->second, password + "\n"));
        EXPECT_TRUE(VerifyPassword(index->FindUser("boris")->second, "pw-boris"));
        EXPECT_TRUE(VerifyPassword(index->FindUser("Диспетчер 2")->second, "pw-d"));
    }

    run = Kestrova({"--del-user", "olga"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Web user \"olga\" deleted (role admin)"));
    run = Kestrova({"--list-users"});
    EXPECT_THAT(run.out, Not(HasSubstr("olga")));
    EXPECT_THAT(run.out, HasSubstr("boris"));
}

TEST_F(UserCommands, WrongUseExitsWithTwoAndRefusalsWithOneChangingNothing)
{
    // One existing user gives the existing-name case something to collide with and gives the final
    // check a known state to compare.
    ASSERT_EQ(Kestrova({"--add-user", "olga", "--role", "admin"}, "first\n").status, 0);
    struct TCase {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        const char* message;
    };
    // Status 2 marks wrong use of the options, and status 1 a well-formed request that is refused:
    // a taken name, an empty or absent password, or an unknown user.
    const std::vector<TCase> cases = {
        {"existing name", {"--add-user", "olga", "--role", "listener"}, "second\n", 1, "exists already"},
        {"unknown role", {"--add-user", "eve", "--role", "root"}, "pw\n", 2, "listener, operator or admin"},
        {"no role", {"--add-user", "eve"}, "pw\n", 2, "needs '--role"},
        {"role alone", {"--role", "admin"}, "", 2, "needs --add-user"},
        {"no name", {"--add-user", "--role", "admin"}, "pw\n", 2, "needs a value"},
        {"empty name", {"--add-user=", "--role", "admin"}, "pw\n", 2, "must not be empty"},
        {"control character", {"--add-user", "ev\te", "--role", "admin"}, "pw\n", 2, "control characters"},
        {"empty password", {"--add-user", "eve", "--role", "admin"}, "\n", 1, "empty password"},
        {"no password at all", {"--add-user", "eve", "--role", "admin"}, "", 1, "no password"},
        {"deleting nobody", {"--del-user", "eve"}, "", 1, "no user \"eve\""},
    };
    // Each case must give its status and message on standard error and print nothing on standard
    // output.
    for (const TCase& c : cases) {
        const TRun run = Kestrova(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(run.out, IsEmpty()) << c.name;
    }
    // After all the failures the index still holds only the first user, with its first role and
    // password.
    auto index = Index();
    const auto users = index->Users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].role, TRole::Admin);
    EXPECT_TRUE(VerifyPassword(index->FindUser("olga")->second, "first"));

    // A further add after all the refusals still goes through, so none of them left the index
    // blocked.
    const TRun run = Kestrova({"--add-user", "eve", "--role", "admin"}, "pw\n");
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(UserCommands, AnUnusableIndexIsAClearErrorWithStatusOne)
{
    // A text file stands where the SQLite index is expected; listing must give status 1 and name
    // the file.
    std::ofstream(work / "calls.db") << "this is not a database, but it is long enough to look like one at first";
    TRun run = Kestrova({"--list-users"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("calls.db"));

    fs::remove(work / "calls.db");
    // This --workdir comes after the fixture's own, and its folder does not exist. With calls.db
    // removed, the working folder alone would succeed, so the failure shows the later option is
    // used.
    run = Kestrova({"--workdir", (base / "no such folder").string(), "--list-users"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("cannot work in"));
}

// What a run at a pseudo-terminal gives back. Unlike TRun, it keeps the ending signal and whether
// echo was on again afterwards, which the Ctrl-C case needs.
struct TTerminalRun {
    int status = -1;         // the exit status; -1 when ended by a signal
    int signal = 0;          // the signal that ended it
    std::string screen;      // what the terminal showed
    bool echoAfter = false;  // whether the terminal echoes again afterwards
};

TEST_F(UserCommands, AtATerminalThePasswordIsAskedTwiceWithoutEcho)
{
    // Each answer is typed once its prompt is shown and the echo is off; an
    // answer of "\x03" is Ctrl-C.
    const auto addAtTerminal = [&](const std::string& name, const std::vector<std::string>& answers) {
        int master = -1;
        // forkpty makes a new pseudo-terminal the child's controlling terminal and standard
        // streams, so the program sees a terminal and asks for the password there; master is the
        // test's end of it.
        const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (child == 0) {
            if (::chdir(base.c_str()) != 0)
                ::_exit(127);
            ExecProgram({"--workdir", work.string(), "--add-user", name, "--role", "operator"});
        }
        TTerminalRun run;
        std::size_t answered = 0;
        char buffer[512];
        for (;;) {
            // With no output for 20 seconds the loop stops reading.
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;  // EIO: the child has gone
            run.screen.append(buffer, static_cast<std::size_t>(n));
            // Counts the prompts seen so far, from 0 to 2, over everything read, since a prompt
            // may arrive split across reads.
            const std::size_t prompts = (run.screen.find("Password for") != std::string::npos) +
                                        (run.screen.find("The same again") != std::string::npos);
            // Each prompt gets at most one answer, in order; when the answers run out, later
            // prompts are only read.
            while (answered < prompts && answered < answers.size()) {
                termios mode{};
                // Waits up to 200 × 10 ms = 2 s, through the master end, for the program to switch
                // echo off, so no answer is typed while it could still be shown. The wait also
                // ends early if tcgetattr fails.
                for (int i = 0; i < 200 && ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO); ++i)
                    ::usleep(10000);
                const std::string& answer = answers[answered++];
                // Ctrl-C is written as the bare byte, which the terminal turns into SIGINT for the
                // program rather than input; every other answer ends with a newline, like a typed
                // line.
                const std::string typed = answer == "\x03" ? answer : answer + "\n";
                EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A process either exits or is killed by a signal, so one of status and signal always
        // keeps its value for none.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        termios mode{};
        // Read after the child has gone, the terminal mode shows whether the program turned echo
        // back on, even when Ctrl-C ended it.
        run.echoAfter = ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO);
        ::close(master);
        return run;
    };

    TTerminalRun run = addAtTerminal("boris", {"tty secret", "tty secret"});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_THAT(run.screen, AllOf(HasSubstr("Password for \"boris\""), HasSubstr("The same again")));
    // Neither answer appears on the screen, so echo was off for both of them.
    EXPECT_THAT(run.screen, Not(HasSubstr("tty secret")));
    EXPECT_TRUE(run.echoAfter);
    EXPECT_TRUE(VerifyPassword(Index()->FindUser("boris")->second, "tty secret"));

    // Two different answers make the program refuse with status 1 and add nobody.
    run = addAtTerminal("eve", {"one", "two"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.screen, HasSubstr("the two passwords differ"));
    EXPECT_FALSE(Index()->FindUser("eve"));

    // Ctrl-C at the second prompt ends the program and gives the echo back.
    run = addAtTerminal("eve", {"one", "\x03"});
    // The signal is SIGINT only if the program ended by the signal itself rather than by exiting
    // with a status.
    EXPECT_EQ(run.signal, SIGINT) << run.screen;
    EXPECT_TRUE(run.echoAfter);
    EXPECT_FALSE(Index()->FindUser("eve"));
}

TEST_F(UserCommands, TheSettingsIndexUrlTakesTheUsersToPostgreSQL)
{
    std::string whyNot;
    // Shared returns null together with a reason when no PostgreSQL server is available, and the
    // test is then skipped rather than failed.
    TPostgresServer* server = TPostgresServer::Shared(whyNot);
    if (!server)
        GTEST_SKIP() << whyNot;
    // Setting target makes Index() open this database too, so the checks below see what the
    // program wrote there.
    target = server->CreateDatabase();
    std::ofstream(work / "settings.ini") << "[storage]\nindexUrl=" << target << "\n";

    TRun run = Kestrova({"--add-user", "olga", "--role", "listener"}, "pg secret\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // Nothing went to SQLite: no calls.db appeared in the working folder.
    EXPECT_FALSE(fs::exists(work / "calls.db"));
    // The name is already taken in this database, so a second add is refused with status 1.
    EXPECT_EQ(Kestrova({"--add-user", "olga", "--role", "admin"}, "x\n").status, 1);
    run = Kestrova({"--list-users"});
    EXPECT_THAT(run.out, MatchesRegex("olga\tlistener\t.*\n"));
    EXPECT_TRUE(VerifyPassword(Index()->FindUser("olga")->second, "pg secret"));
    EXPECT_EQ(Kestrova({"--del-user", "olga"}).status, 0);
    EXPECT_TRUE(Index()->Users().empty());
}

}  // namespace
