/*
 * Checks the command-line parser and runner against tables of argument lists. Parsing tests call
 * ParseCommandLine and compare the chosen action, the error text and the parsed fields (working
 * folder, headless flag, trace file). Runner tests go through RunWith, which collects the exit
 * status and both output streams into strings, so nothing reaches the real console. The
 * working-folder test replaces HOME while it runs and restores it at the end. The device-listing
 * test installs a TFakeCaptureLayer through SetCaptureLayer and clears it before the fake goes out
 * of scope.
 */
#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevInfoList.h"
#include "shell/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

using TAction = TCommandLine::TAction;

// Each row pairs arguments with the expected action and error. The rows cover which action wins
// (the first action given, --help over other actions, an error over --help), Qt's own options
// passing through together with their values, and options that are only valid alongside one
// particular action. In the "-qwindowgeometry" row, "--list-devices" is taken as that option's
// value, so the action stays Window.
TEST(CommandLine, Parsing)
{
    const struct {
        std::vector<std::string> args;
        TAction action;
        std::string error;
    } cases[] = {
        {{}, TAction::Window, ""},
        {{"--list-devices"}, TAction::ListDevices, ""},
        {{"--version"}, TAction::Version, ""},
        {{"--help"}, TAction::Help, ""},
        {{"-h"}, TAction::Help, ""},
        {{"--version", "--list-devices"}, TAction::Version, ""}, // the first action counts
        {{"--list-devices", "--help"}, TAction::Help, ""},       // help wins
        // Qt's own options, with one dash or two, and their values.
        {{"-platform", "offscreen"}, TAction::Window, ""},
        {{"--platform", "offscreen", "--list-devices"}, TAction::ListDevices, ""},
        {{"-style=fusion", "-reverse"}, TAction::Window, ""},
        {{"-qwindowgeometry", "--list-devices"}, TAction::Window, ""}, // a value, not an option
        {{"--bogus"}, TAction::Error, "unknown option '--bogus'"},
        {{"--list-devices", "-x"}, TAction::Error, "unknown option '-x'"},
        {{"--list"}, TAction::Error, "unknown option '--list'"},
        {{"--list-devices=all"}, TAction::Error, "unknown option '--list-devices=all'"},
        {{"-reverse=1"}, TAction::Error, "unknown option '-reverse=1'"},
        {{"settings.ini"}, TAction::Error, "unexpected argument 'settings.ini'"},
        {{"-"}, TAction::Error, "unexpected argument '-'"},
        {{"--help", "--bogus"}, TAction::Error, "unknown option '--bogus'"},
        // The call index's actions and their options, in any order.
        {{"--find"}, TAction::Find, ""},
        {{"--channel", "A", "--find", "--format=json"}, TAction::Find, ""},
        {{"--verify", "--from", "2026-03-01 10:00"}, TAction::Verify, ""},
        {{"--reindex"}, TAction::Reindex, ""},
        {{"--find", "--help"}, TAction::Help, ""},
        {{"--verify", "--min-seconds", "3"}, TAction::Error, "option '--min-seconds' is for --find, not --verify"},
        {{"--list-devices", "--channel", "A"}, TAction::Error, "option '--channel' needs --find"},
        {{"--find", "--format"}, TAction::Error, "option '--format' needs a value"},
        {{"--find", "--channel="}, TAction::Error, "option '--channel' needs a channel name"},
        {{"--add-user", "olga", "--role", "admin"}, TAction::AddUser, ""},
        {{"--role=listener", "--add-user=olga"}, TAction::AddUser, ""},
        {{"--del-user", "olga"}, TAction::DelUser, ""},
        {{"--list-users", "--del-user", "olga"}, TAction::ListUsers, ""},
        {{"--add-user", "olga"}, TAction::Error, "option '--add-user' needs '--role listener|operator|admin'"},
        {{"--add-user", "olga", "--role", "Admin"}, TAction::Error,
         "option '--role' takes listener, operator or admin, not 'Admin'"},
        {{"--list-users", "--role", "admin"}, TAction::Error, "option '--role' needs --add-user"},
        {{"--del-user"}, TAction::Error, "option '--del-user' needs a value"},
        {{"--del-user", " olga"}, TAction::Error, "option '--del-user': a user name must not begin or end with a space"},
    };
    // The arguments are joined into each failure message so a failing row can be identified; the
    // trailing space is harmless.
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        const TCommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action) << joined;
        EXPECT_EQ(line.error, c.error) << joined;
    }
}

// HOME is fixed for the duration of the test so that a leading tilde expands to a known folder.
// Only a leading "~" expands: "a~/b" is kept as written.
TEST(CommandLine, WorkingFolderAndHeadless)
{
    // getenv returns null when HOME is unset, so that case is saved as an empty string.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/op", 1);
    const struct {
        std::vector<std::string> args;
        std::string workdir;
        bool headless;
        std::string error;
    } cases[] = {
        {{}, "", false, ""},
        {{"--headless"}, "", true, ""},
        {{"--workdir", "/var/lib/kestrova", "--headless"}, "/var/lib/kestrova", true, ""},
        {{"--workdir=rec"}, "rec", false, ""},
        {{"--workdir", "~/Kestrova"}, "/home/op/Kestrova", false, ""},
        {{"--workdir", "~"}, "/home/op", false, ""},
        {{"--workdir", "a~/b"}, "a~/b", false, ""},
        {{"--workdir"}, "", false, "option '--workdir' needs a folder"},
        {{"--workdir="}, "", false, "option '--workdir' needs a folder"},
        {{"--headless=1"}, "", false, "unknown option '--headless=1'"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        const TCommandLine line = ParseCommandLine(c.args);
        // --workdir and --headless are not actions in their own right, so any row that parses
        // cleanly still expects Window. The workdir and headless values are checked only when
        // there is no error.
        EXPECT_EQ(line.action, c.error.empty() ? TAction::Window : TAction::Error) << joined;
        EXPECT_EQ(line.error, c.error) << joined;
        if (c.error.empty()) {
            EXPECT_EQ(line.workdir, c.workdir) << joined;
            EXPECT_EQ(line.headless, c.headless) << joined;
        }
    }
    ::setenv("HOME", home.c_str(), 1);
}

TEST(CommandLine, TickTraceNeedsAFile)
{
    const struct {
        std::vector<std::string> args;
        std::string trace;
        std::string error;
    } cases[] = {
        {{"--headless", "--tick-trace", "/tmp/ticks.txt"}, "/tmp/ticks.txt", ""},
        {{"--tick-trace=ticks.txt"}, "ticks.txt", ""},
        {{"--tick-trace"}, "", "option '--tick-trace' needs a file"},
        {{"--tick-trace="}, "", "option '--tick-trace' needs a file"},
    };
    // c.args.back() labels each failure; it is valid because every row here has at least one
    // argument.
    for (const auto& c : cases) {
        const TCommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.action, c.error.empty() ? TAction::Window : TAction::Error) << c.args.back();
        EXPECT_EQ(line.error, c.error) << c.args.back();
        EXPECT_EQ(line.tickTrace, c.trace) << c.args.back();
    }
}

// Holds what one RunCommandLine call returned and wrote to each stream.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome RunWith(const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    // Passing string streams keeps the output in memory where the tests can compare it exactly.
    const int status = RunCommandLine(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(CommandLine, WindowOptionsGoOnToTheWindow)
{
    const Outcome run = RunWith({"-platform", "offscreen"});
    // A window-only option returns -1 with both streams empty, which the test name ties to going
    // on to open the window instead of exiting.
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(CommandLine, UnknownOptionsEndWithStatusTwoAndAHint)
{
    const Outcome run = RunWith({"--bogus"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // On a parse error, nothing goes to out; err gets the message prefixed with the program name,
    // then a hint line, and the status is 2.
    EXPECT_EQ(run.err, "kestrova: unknown option '--bogus'\nTry 'kestrova --help'.\n");
}

TEST(CommandLine, HelpNamesEveryOption)
{
    const Outcome run = RunWith({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // rfind with position 0 returns 0 only when the text starts with the usage line, so it serves
    // as a starts-with check.
    EXPECT_EQ(run.out.rfind("Usage: kestrova", 0), 0u) << run.out;
    for (const char* option : {"--list-devices", "--version", "--help", "--find", "--verify", "--reindex", "--channel",
                               "--from", "--to", "--min-seconds", "--text", "--format", "--add-user", "--role",
                               "--del-user", "--list-users"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST(CommandLine, ListDevicesPrintsTheCatalogue)
{
    TFakeCaptureLayer fake;
    // The second name trims to the same text as the third, so the third is shown with " (2)"
    // added. It has no details entry and prints "-" in every other column, while an empty
    // description prints "-" on its own.
    fake.deviceNames = {"pulse", " radio1.monitor", "radio1.monitor"};
    fake.deviceDetails[0] = {"", "", 44100, "ALSA"};
    fake.deviceDetails[1] = {"", "Monitor of Null Output", 22050, "PulseAudio"};
    SetCaptureLayer(&fake);
    const Outcome run = RunWith({"--list-devices"});
    // The lambda runs at once with the fake still installed, clearing its names through the
    // captured reference to reproduce an empty device list.
    const Outcome none = [&fake] {
        fake.deviceNames.clear();
        return RunWith({"--list-devices"});
    }();
    // The capture layer is cleared before the checks, because the fake is a local that dies when
    // the test returns.
    SetCaptureLayer(nullptr);

    EXPECT_EQ(run.status, 0);
    // Names as the settings take them: trimmed and made unique.
    EXPECT_EQ(run.out, "pulse\t-\t44100\tALSA\n"
                       "radio1.monitor\tMonitor of Null Output\t22050\tPulseAudio\n"
                       "radio1.monitor (2)\t-\t-\t-\n");
    EXPECT_EQ(run.err, "");
    // With no devices the run still succeeds: status 0, nothing on out, and a notice on err.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "No capture devices found.\n");
}

} // namespace
