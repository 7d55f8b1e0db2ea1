// The command run for each finished recording: its words, its environment,
// and how many run, for how long.
#include "StorageFixture.h"

#include "storage/CallFields.h"
#include "storage/CommandWords.h"
#include "storage/FinishedCommand.h"

#include <algorithm>
#include <csignal>
#include <iterator>

#include <sys/wait.h>
#include <map>
#include <sstream>

namespace {

using namespace std::chrono_literals;

TEST(CommandWords, SplitTable)
{
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"/usr/bin/upload", {"/usr/bin/upload"}},
        {"  a   b\tc  ", {"a", "b", "c"}},
        {"cp '$KESTROVA_FILE' \"/mnt/my archive\"", {"cp", "$KESTROVA_FILE", "/mnt/my archive"}},
        {R"(say "a \"quoted\" \\ word" 'it''s')", {"say", "a \"quoted\" \\ word", "its"}},
        {R"("keep \n and \x")", {R"(keep \n and \x)"}},
        {R"(a\ b \'c)", {"a b", "'c"}},
        {R"(x"y z"w '' "")", {"xy zw", "", ""}},
        {"a;b|c&&d>e $(f) `g`", {"a;b|c&&d>e", "$(f)", "`g`"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(SplitCommandLine(c.line, words, error)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
    for (const std::string bad : {"a 'b", "a \"b", "a \"b\\\"", "a\\"}) {
        std::vector<std::string> words = {"left over"};
        std::string error;
        EXPECT_FALSE(SplitCommandLine(bad, words, error)) << bad;
        EXPECT_TRUE(words.empty());
        EXPECT_FALSE(error.empty());
    }
}

class FinishedCommandRuns : public StorageFixture {
protected:
    // An executable shell script in the work folder.
    fs::path Script(const std::string& name, const std::string& body)
    {
        const fs::path path = Dir() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    static TRecordingEvent Finished(const std::string& channel, const std::string& file)
    {
        TRecordingEvent e;
        e.kind = TRecordingEventKind::Finished;
        e.channel = channel;
        e.file = file;
        e.start = 1797137420;
        e.end = e.start + 7;
        e.seconds = 7.25;
        e.peakDb = -11;
        return e;
    }

    static std::map<std::string, std::string> ReadEnv(const fs::path& path)
    {
        std::map<std::string, std::string> env;
        std::ifstream in(path, std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0'))
            if (const size_t eq = entry.find('='); eq != std::string::npos)
                env[entry.substr(0, eq)] = entry.substr(eq + 1);
        return env;
    }

    bool Logged(const std::string& text)
    {
        for (const auto& line : LogLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// The recording reaches the command through its environment only; a file
// name full of shell syntax stays a name.
TEST_F(FinishedCommandRuns, EnvironmentArrivesAndNothingIsInterpreted)
{
    ::setenv("KESTROVA_CHANNEL", "stale", 1);
    const fs::path script = Script("hook", "env -0 > \"$1\"\n");
    const fs::path out = Dir() / "env out";
    const std::string file = (Dir() / "rec/a $(touch pwned); `touch pwned2` 'q\".wav").string();
    TFinishedCommand command([&] { return "'" + script.string() + "' \"" + out.string() + "\""; });
    TRecordingEvent shortOne = Finished("short", "/x.wav");
    shortOne.kind = TRecordingEventKind::DeletedShort;
    command.Add(shortOne); // runs nothing
    command.Add(Finished("Tower, north", file));
    ASSERT_TRUE(command.WaitIdle(10s));
    ::unsetenv("KESTROVA_CHANNEL");

    const auto env = ReadEnv(out);
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.at("KESTROVA_FILE"), file);
    EXPECT_EQ(env.at("KESTROVA_CHANNEL"), "Tower, north");
    EXPECT_EQ(env.at("KESTROVA_START"), IsoLocalTime(1797137420));
    EXPECT_EQ(env.at("KESTROVA_END"), IsoLocalTime(1797137427));
    EXPECT_EQ(env.at("KESTROVA_SECONDS"), "7.2");
    EXPECT_EQ(env.at("KESTROVA_PEAK_DB"), "-11");
    EXPECT_TRUE(env.count("PATH"));
    EXPECT_FALSE(fs::exists(Dir() / "pwned"));
    EXPECT_FALSE(fs::exists(Dir() / "pwned2"));
    EXPECT_FALSE(Logged("Command for finished recording"));
}

// A command that never ends is killed with everything it started, and the
// others run meanwhile.
TEST_F(FinishedCommandRuns, HungCommandIsKilledWithItsGroup)
{
    const fs::path hang = Script("hang", "sleep 1000 &\necho $! > \"$KESTROVA_CHANNEL.child\"\n"
                                         "echo $$ > \"$KESTROVA_CHANNEL.pid\"\nwait\n");
    TCommandLimits limits;
    limits.timeLimit = 1500ms;
    TFinishedCommand command([&] { return hang.string(); }, limits);
    const auto started = std::chrono::steady_clock::now();
    command.Add(Finished((Dir() / "hung").string(), "/a.wav"));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Dir() / "hung.child") && fs::file_size(Dir() / "hung.child") > 0; }));
    command.Add(Finished((Dir() / "quick").string(), "/b.wav"));
    // The second one ran while the first hung: it is not held up.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Dir() / "quick.pid"); }, 1s));
    ASSERT_TRUE(command.WaitIdle(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(Logged("Command for finished recording killed after 1.5 s: " + hang.string()));

    // Both the script and the sleep it left in the background are gone (or
    // only zombies waiting for a reaper that is not ours). The sleep is not
    // our child, so nothing waited for it: on a busy machine it may still be
    // on its way out, killed but not yet a zombie, for a moment.
    for (const char* name : {"hung.pid", "hung.child"}) {
        pid_t pid = 0;
        std::ifstream(Dir() / name) >> pid;
        ASSERT_GT(pid, 0);
        std::string text;
        const auto gone = [&] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            text.clear();
            std::getline(stat, text);
            return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
        };
        EXPECT_TRUE(WaitFor(gone, 2s)) << name << ": " << text;
    }
}

// Four run at once; the rest wait for a free place and all run.
TEST_F(FinishedCommandRuns, AtMostFourAtOnce)
{
    const fs::path wait = Script("wait", "touch \"$KESTROVA_CHANNEL.started\"\n"
                                         "while [ ! -e \"$KESTROVA_FILE\" ]; do sleep 0.02; done\n");
    const fs::path release = Dir() / "release";
    TFinishedCommand command([&] { return wait.string(); });
    for (int i = 0; i < 7; ++i)
        command.Add(Finished((Dir() / ("c" + std::to_string(i))).string(), release.string()));
    const auto startedCount = [&] {
        int n = 0;
        for (int i = 0; i < 7; ++i)
            n += fs::exists(Dir() / ("c" + std::to_string(i) + ".started"));
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return startedCount() == 4; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(startedCount(), 4);
    EXPECT_EQ(command.Running(), 4);
    MakeFile(release);
    ASSERT_TRUE(command.WaitIdle(10s));
    EXPECT_EQ(startedCount(), 7);
}

TEST_F(FinishedCommandRuns, FailuresAreLoggedWithoutTheLine)
{
    const fs::path fail = Script("fail", "exit 3\n");
    const fs::path killed = Script("killed", "kill -TERM $$\n");
    struct Case {
        std::string line;
        std::string logged;
    };
    const Case cases[] = {
        {fail.string() + " secret-token", "failed with exit status 3: " + fail.string()},
        {killed.string(), "ended by signal 15: " + killed.string()},
        {"no-such-program-kestrova secret-token", "could not start: no-such-program-kestrova: No such file"},
        {(Dir() / "missing").string(), "could not start: " + (Dir() / "missing").string()},
        {"upload 'secret-token", "not run: a ' without its closing '"},
    };
    for (const Case& c : cases) {
        TFinishedCommand command([&] { return c.line; });
        command.Add(Finished("A", "/a.wav"));
        ASSERT_TRUE(command.WaitIdle(10s));
        command.Stop();
        EXPECT_TRUE(Logged(c.logged)) << c.line;
    }
    EXPECT_FALSE(Logged("secret-token"));
}

// At shut-down what runs gets a grace; what is left after it runs on its own.
TEST_F(FinishedCommandRuns, StopWaitsOnlyForTheGrace)
{
    const fs::path slow = Script("slow", "echo $$ >> \"$KESTROVA_FILE\"\nexec sleep 30\n");
    const fs::path pids = Dir() / "pids";
    TCommandLimits limits;
    limits.stopGrace = 300ms;
    TFinishedCommand command([&] { return slow.string(); }, limits);
    for (int i = 0; i < 5; ++i)
        command.Add(Finished("A", pids.string()));
    ASSERT_TRUE(WaitFor([&] { return command.Running() == 4; }));
    const auto before = std::chrono::steady_clock::now();
    command.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(Logged("1 commands for finished recordings not run: shutting down"));
    EXPECT_TRUE(Logged("4 commands for finished recordings left running at shut-down"));
    // Not the test's to leave behind.
    ASSERT_TRUE(WaitFor([&] {
        std::ifstream in(pids);
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n') == 4;
    }));
    std::ifstream in(pids);
    for (pid_t pid = 0; in >> pid;) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The alarm runner: one run per edge, one at a time, so that the clear of
// an alarm always runs after its raise, however long the raise's run takes.
TEST_F(FinishedCommandRuns, AlarmEdgesRunInOrderWithTheirEnvironment)
{
    const fs::path runs = Dir() / "runs";
    fs::create_directories(runs);
    // The first run is slow: the second must still come after it.
    const fs::path script = Script("on-alarm", "n=$(ls \"$1\" | wc -l)\n"
                                               "[ \"$KESTROVA_ALARM_STATE\" = raised ] && sleep 0.3\n"
                                               "env -0 > \"$1/run$n\"\n"
                                               "exit 3\n");
    TCommandLimits limits;
    limits.maxRunning = 1;
    TFinishedCommand command([&] { return "'" + script.string() + "' '" + runs.string() + "'"; }, limits, AlarmJob,
                             AlarmCommandTexts());
    TRecordingEvent edge;
    edge.kind = TRecordingEventKind::AlarmRaised;
    edge.alarmKind = "silence";
    edge.subject = "Башня \"1\"";
    edge.text = "Нет передач 5 мин";
    edge.start = 1797137420;
    command.Add(Finished("Tower", "/x.wav")); // not an alarm's: runs nothing
    command.Add(edge);
    edge.kind = TRecordingEventKind::AlarmCleared;
    command.Add(edge);
    ASSERT_TRUE(command.WaitIdle(10s));

    const auto raised = ReadEnv(runs / "run0");
    const auto cleared = ReadEnv(runs / "run1");
    ASSERT_FALSE(raised.empty());
    ASSERT_FALSE(cleared.empty());
    EXPECT_FALSE(fs::exists(runs / "run2"));
    EXPECT_EQ(raised.at("KESTROVA_ALARM_STATE"), "raised");
    EXPECT_EQ(cleared.at("KESTROVA_ALARM_STATE"), "cleared");
    for (const auto& env : {raised, cleared}) {
        EXPECT_EQ(env.at("KESTROVA_ALARM_KIND"), "silence");
        EXPECT_EQ(env.at("KESTROVA_ALARM_SUBJECT"), "Башня \"1\"");
        EXPECT_EQ(env.at("KESTROVA_ALARM_TEXT"), "Нет передач 5 мин");
        EXPECT_EQ(env.at("KESTROVA_ALARM_SINCE"), IsoLocalTime(1797137420));
        EXPECT_EQ(env.count("KESTROVA_FILE"), 0u);
        EXPECT_EQ(env.count("KESTROVA_CHANNEL"), 0u);
    }
    EXPECT_TRUE(Logged("Alarm command failed with exit status 3: " + script.string()));
    EXPECT_FALSE(Logged("Command for finished recording"));
}

} // namespace
