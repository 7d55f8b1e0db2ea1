/*
 * Parses the program's arguments into a TCommandLine and runs the actions that need no window.
 * ParseCommandLine walks the arguments once. It keeps the first action given, collects the values
 * of the search and user options, skips Qt's own options and refuses anything else. After the loop
 * it checks that the options collected fit the action chosen. RunCommandLine switches on the
 * result: the window case returns -1 and a refusal goes to err with status 2. The index and
 * account actions first change into the working folder and then hand over to RunFind, RunVerify,
 * RunReindex or the account functions.
 */
#include "shell/CommandLine.h"

#include "capture/RecDevInfoList.h"
#include "config/Conf.h"
#include "shell/UserCommands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <unistd.h>

namespace {

// Printed as it stands by --help. The statuses it names come from RunCommandLine: 2 for any
// refusal of ParseCommandLine, and 0 for help, version and the device list. Every other action
// returns the status of its own Run function.
constexpr const char* kUsage =
    "Usage: kestrova [--workdir DIR] [--headless] [--tick-trace FILE] | --list-devices | --version | --help\n"
    "       kestrova [--workdir DIR] --find [--channel NAME]... [--from TIME] [--to TIME]\n"
    "                [--min-seconds N] [--text WORDS] [--format table|csv|json]\n"
    "       kestrova [--workdir DIR] --verify [--from TIME] [--to TIME]\n"
    "       kestrova [--workdir DIR] --add-user NAME --role listener|operator|admin\n"
    "       kestrova [--workdir DIR] --del-user NAME | --list-users\n"
    "Records voice radio traffic from sound-card inputs, unattended. The settings\n"
    "(settings.ini) and the recordings are kept in the working folder.\n"
    "\n"
    "  --workdir DIR   keep settings.ini and the default Records folder in DIR\n"
    "                  (made if missing; \"~/\" is the home folder) instead of\n"
    "                  the current folder\n"
    "  --headless      run without a window, even with a display; errors go to\n"
    "                  the log (stderr) only\n"
    "  --tick-trace FILE  write every tick's start and length (steady clock, in\n"
    "                  nanoseconds) to FILE, one tick a line, for benchmarks\n"
    "  --list-devices  print the capture devices, one a line: the name to put into\n"
    "                  the settings, description, default sample rate and host API,\n"
    "                  separated by tabs\n"
    "  --find          print the recorded calls of the call index (calls.db in the\n"
    "                  working folder, or [storage] indexUrl), newest first, with\n"
    "                  every field; works while the program records\n"
    "    --channel NAME    calls of this channel; repeat for several\n"
    "    --from TIME       calls that start at or after TIME, local time\n"
    "                      \"yyyy-MM-dd hh:mm\" (seconds may follow)\n"
    "    --to TIME         calls that start before TIME\n"
    "    --min-seconds N   calls with at least N seconds of sound\n"
    "    --text WORDS      calls whose channel name or file holds WORDS, any case\n"
    "    --format F        table (the default), csv or json\n"
    "  --verify        hash this recorder's files again (optionally --from, --to)\n"
    "                  and print each one that is missing or altered; the exit\n"
    "                  status is 1 when there is one\n"
    "  --reindex       rebuild the call index from the channel folders\n"
    "  --add-user NAME add an account of the web call browser to the call index;\n"
    "                  the password is asked twice at the terminal, or read as one\n"
    "                  line from standard input when that is not a terminal\n"
    "    --role ROLE       listener (search, play, download), operator (also\n"
    "                      legal holds and the channels' VOX and REC) or admin\n"
    "                      (also the audit trail and the users)\n"
    "  --del-user NAME remove an account\n"
    "  --list-users    print the accounts: name, role and when each was made\n"
    "  --version       print the version\n"
    "  -h, --help      print this help\n"
    "\n"
    "Without an option the main window opens; Qt's options (-platform, -style, ...)\n"
    "are passed on to it. Exit status: 0 done, 1 failed (no index, a file missing\n"
    "or altered, a user that exists already or not at all), 2 a wrong option.\n";

// Qt's generic options, as QGuiApplication and QApplication take them (with
// one dash or two); the first group takes a value as the next argument.
const std::vector<std::string> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "display",
    "geometry", "title", "name", "visual", "ncols", "cmap", "qmljsdebugger"};
// Qt options that take no value. Given with "=", as in "--sync=1", they are refused as unknown
// options.
const std::vector<std::string> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

bool Contains(const std::vector<std::string>& list, const std::string& word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// An empty field prints as "-", so every device line keeps its four tab-separated columns.
std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

// Every refusal of the parser returns through here. The other fields keep their defaults, since
// RunCommandLine reads only the message of an Error result.
TCommandLine Refused(std::string error)
{
    TCommandLine result;
    result.action = TCommandLine::TAction::Error;
    result.error = std::move(error);
    return result;
}

// The value of an option that takes one, as the next argument or after
// "="; std::nullopt when `arg` is not `option`. An empty value is "".
std::optional<std::string> OptionValue(const std::vector<std::string>& args, size_t& i, const std::string& option)
{
    // Taking the next argument moves the caller's `i` past it, so the loop does not see it again.
    // With no next argument the value is "", which each caller refuses. A next argument that
    // starts with "--" is still taken: "--workdir --headless" uses "--headless" as the folder.
    const std::string& arg = args[i];
    if (arg == option)
        return i + 1 < args.size() ? args[++i] : std::string();
    // A prefix test, since rfind only looks at position 0: "--workdir=/tmp" gives "/tmp".
    if (arg.rfind(option + "=", 0) == 0)
        return arg.substr(option.size() + 1);
    return std::nullopt;
}

// The options of --find and --verify, each with a value (as the next
// argument or after "=").
const std::vector<std::string> kSearchOptions = {"channel", "from", "to", "min-seconds", "text", "format"};
// The options of the user commands, each with a value.
const std::vector<std::string> kUserOptions = {"add-user", "del-user", "role"};

// Takes one search option's value into `line`; the error text otherwise.
std::string TakeSearchOption(TCommandLine& line, const std::string& name, const std::string& value)
{
    // The option as it appears in the messages, for example '--from'.
    const std::string option = "'--" + name + "'";
    if (name == "channel") {
        if (value.empty())
            return "option " + option + " needs a channel name";
        // Repeated --channel options add to the list, while --from, --to, --text and --format
        // overwrite, so the last of each wins.
        line.query.channels.push_back(value);
    } else if (name == "from" || name == "to") {
        // The text is read as local time and kept as UTC seconds. A text ParseLocalTime cannot
        // read is refused, and the message shows the form expected.
        const std::optional<std::int64_t> time = ParseLocalTime(value);
        if (!time)
            return "option " + option + " needs a local time as \"yyyy-MM-dd hh:mm\", not '" + value + "'";
        (name == "from" ? line.query.fromUtc : line.query.toUtc) = time;
    } else if (name == "min-seconds") {
        // Starts below zero, so a value that from_chars leaves unset cannot pass the "at least
        // zero" test.
        double seconds = -1;
        const char* end = value.data() + value.size();
        const auto result = std::from_chars(value.data(), end, seconds);
        // Refused: an empty value, trailing text such as "5s", a leading "+", a negative number,
        // NaN (which fails the negated >= test), and anything above 1e9, "inf" included. "2.5"
        // passes as 2.5 seconds.
        if (value.empty() || result.ec != std::errc() || result.ptr != end || !(seconds >= 0) ||
            seconds > 1e9)
            return "option " + option + " needs a number of seconds, not '" + value + "'";
        line.query.minSeconds = seconds;
    } else if (name == "text") {
        line.query.text = value;
    } else if (name == "format") {
        if (value == "table")
            line.format = TCallFormat::Table;
        else if (value == "csv")
            line.format = TCallFormat::Csv;
        else if (value == "json")
            line.format = TCallFormat::Json;
        else
            return "option " + option + " takes table, csv or json, not '" + value + "'";
    }
    // An empty text means the value was taken. Names outside the list fall through unchanged, but
    // the caller passes only names from kSearchOptions.
    return {};
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    TCommandLine result;
    bool help = false;
    std::vector<std::string> searchOptions; // the ones given, for the check at the end
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Window here means "this argument sets no action". The end of the loop body keeps only
        // the first action given.
        TCommandLine::TAction action = TCommandLine::TAction::Window;
        // The word after "--" and before any "=": "--text=abc" gives "text" and "--find" gives
        // "find". With no "=" the length wraps to a huge number, so substr runs to the end. An
        // argument without "--" gives "", which is in neither option list.
        const std::string searchWord = arg.rfind("--", 0) == 0 ? arg.substr(2, arg.find('=') - 2) : std::string();
        if (arg == "--list-devices") {
            action = TCommandLine::TAction::ListDevices;
        } else if (arg == "--find") {
            action = TCommandLine::TAction::Find;
        } else if (arg == "--verify") {
            action = TCommandLine::TAction::Verify;
        } else if (arg == "--reindex") {
            action = TCommandLine::TAction::Reindex;
        } else if (arg == "--list-users") {
            action = TCommandLine::TAction::ListUsers;
        } else if (Contains(kUserOptions, searchWord)) {
            std::string value;
            if (arg.find('=') != std::string::npos) {
                value = arg.substr(arg.find('=') + 1);
            } else {
                // Unlike the search options, a following argument that starts with "--" is not
                // taken as the value: "--del-user --list-users" is refused.
                if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                    return Refused("option '--" + searchWord + "' needs a value");
                value = args[++i];
            }
            // The role is kept on its own. Whether it goes with --add-user is checked after the
            // loop.
            if (searchWord == "role") {
                result.role = ParseRole(value);
                if (!result.role)
                    return Refused("option '--role' takes listener, operator or admin, not '" + value + "'");
                continue;
            }
            // The name is checked even when an earlier action wins and this option is then
            // ignored.
            if (std::string error = CheckUserName(value); !error.empty())
                return Refused("option '--" + searchWord + "': " + error);
            // Only the first action counts: "--del-user a --add-user b" deletes a and ignores b,
            // though b's name was still checked.
            if (result.action == TCommandLine::TAction::Window) {
                result.action = searchWord == "add-user" ? TCommandLine::TAction::AddUser
                                                         : TCommandLine::TAction::DelUser;
                result.userName = value;
            }
            continue;
        } else if (Contains(kSearchOptions, searchWord)) {
            std::string value;
            if (arg.find('=') != std::string::npos) {
                value = arg.substr(arg.find('=') + 1);
            } else {
                // Here a following argument that starts with "--" is taken as the value, so
                // "--text --find" searches for the words "--find".
                if (i + 1 >= args.size())
                    return Refused("option '--" + searchWord + "' needs a value");
                value = args[++i];
            }
            if (std::string error = TakeSearchOption(result, searchWord, value); !error.empty())
                return Refused(error);
            // Kept by name, so the checks after the loop can refuse options that the final action
            // does not take.
            searchOptions.push_back(searchWord);
            continue;
        } else if (arg == "--version") {
            action = TCommandLine::TAction::Version;
        } else if (arg == "--help" || arg == "-h") {
            // Only noted here and applied after the loop, so help wins over every action. A
            // refusal met anywhere in the loop still wins over it: "--help --bogus" exits with 2.
            help = true;
            continue;
        } else if (arg == "--headless") {
            result.headless = true;
            continue;
        } else if (const auto file = OptionValue(args, i, "--tick-trace")) {
            if (file->empty())
                return Refused("option '--tick-trace' needs a file");
            result.tickTrace = *file;
            continue;
        } else if (auto folder = OptionValue(args, i, "--workdir")) {
            std::string dir = std::move(*folder);
            if (dir.empty())
                return Refused("option '--workdir' needs a folder");
            // Only "~" alone or a leading "~/" is expanded. With HOME=/home/u, "~/rec" gives
            // "/home/u/rec"; with HOME unset it gives "/rec". "~user" is kept as it stands.
            if (dir == "~" || dir.rfind("~/", 0) == 0) {
                const char* home = std::getenv("HOME");
                dir = std::string(home ? home : "") + dir.substr(1);
            }
            result.workdir = dir;
            continue;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Every other dashed word is taken as a Qt option, with one dash or two, or else
            // refused.
            std::string word = arg.substr(arg.compare(0, 2, "--") == 0 ? 2 : 1);
            const bool valueAttached = word.find('=') != std::string::npos;
            word = word.substr(0, word.find('='));
            // A value-taking Qt option without "=" skips the next argument as its value. When
            // there is none, the loop simply ends.
            if (Contains(kQtOptionsWithValue, word)) {
                if (!valueAttached)
                    ++i;
                continue;
            }
            if (Contains(kQtFlags, word) && !valueAttached)
                continue;
            return Refused("unknown option '" + arg + "'");
        } else {
            // Bare words are refused; none of them are passed on.
            return Refused("unexpected argument '" + arg + "'");
        }
        if (result.action == TCommandLine::TAction::Window)
            result.action = action;
    }
    if (help) {
        result.action = TCommandLine::TAction::Help;
        return result;
    }
    // Find takes every search option, Verify takes only --from and --to, and any other action
    // takes none. For example, "--from X" given alone is refused as needing --find.
    for (const std::string& name : searchOptions) {
        const std::string option = "'--" + name + "'";
        if (result.action == TCommandLine::TAction::Find)
            continue;
        if (result.action == TCommandLine::TAction::Verify) {
            if (name != "from" && name != "to")
                return Refused("option " + option + " is for --find, not --verify");
            continue;
        }
        return Refused("option " + option + " needs --find");
    }
    // The two checks together tie --role and --add-user to each other in both directions.
    if (result.action == TCommandLine::TAction::AddUser && !result.role)
        return Refused("option '--add-user' needs '--role listener|operator|admin'");
    if (result.action != TCommandLine::TAction::AddUser && result.role)
        return Refused("option '--role' needs --add-user");
    // Checked after the loop, so the order of --from and --to does not matter. Equal times are
    // refused too.
    if (result.query.fromUtc && result.query.toUtc && *result.query.toUtc <= *result.query.fromUtc)
        return Refused("'--to' must be later than '--from'");
    return result;
}

// The list is walked by index from 0 to Count(). A sample rate of zero or below prints as "-".
void PrintDeviceList(const TRecDevInfoList& list, std::ostream& out)
{
    for (int i = 0; i < list.Count(); ++i) {
        const TRecDevInfo& d = *list.ItemAt(i);
        out << d.name << '\t' << OrDash(d.description) << '\t'
            << (d.defaultSampleRate > 0 ? std::to_string(d.defaultSampleRate) : "-") << '\t'
            << OrDash(d.hostApi) << '\n';
    }
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const TCommandLine line = ParseCommandLine(args);
    switch (line.action) {
    case TCommandLine::TAction::Window:
        // -1 is not an exit status: it tells the caller to go on and open the window.
        return -1;
    case TCommandLine::TAction::Error:
        err << "kestrova: " << line.error << "\nTry 'kestrova --help'.\n";
        return 2;
    case TCommandLine::TAction::Help:
        out << kUsage;
        return 0;
    case TCommandLine::TAction::Version: {
        // The version is read from the running executable through /proc/self/exe. An empty result
        // prints "(version unknown)" and the status is still 0.
        const std::string version = ReadFileVersion("/proc/self/exe");
        out << "Kestrova " << (version.empty() ? "(version unknown)" : version) << '\n';
        return 0;
    }
    case TCommandLine::TAction::Find:
    case TCommandLine::TAction::Verify:
    case TCommandLine::TAction::Reindex:
    case TCommandLine::TAction::AddUser:
    case TCommandLine::TAction::DelUser:
    case TCommandLine::TAction::ListUsers:
        // The index and its files are the working folder's; the folder is
        // not made here.
        if (!line.workdir.empty() && ::chdir(line.workdir.c_str()) != 0) {
            // A failed chdir ends with status 1 before any of the Run functions starts.
            err << "kestrova: cannot work in " << line.workdir << ": " << std::strerror(errno) << '\n';
            return 1;
        }
        if (line.action == TCommandLine::TAction::Find)
            return RunFind(line.query, line.format, out, err);
        if (line.action == TCommandLine::TAction::Verify)
            return RunVerify(line.query.fromUtc, line.query.toUtc, out, err);
        if (line.action == TCommandLine::TAction::AddUser)
            return RunAddUser(line.userName, *line.role, ReadNewPassword, out, err);
        if (line.action == TCommandLine::TAction::DelUser)
            return RunDelUser(line.userName, out, err);
        if (line.action == TCommandLine::TAction::ListUsers)
            return RunListUsers(out, err);
        // Reindex is the only action left that reaches this line.
        return RunReindex(out, err);
    // Runs in the current folder even with --workdir, since only the actions above change folder.
    // Finding no devices still gives status 0, with a note on err.
    case TCommandLine::TAction::ListDevices: {
        TRecDevInfoList list;
        list.Enumerate();
        PrintDeviceList(list, out);
        if (list.Count() == 0)
            err << "No capture devices found.\n";
        return 0;
    }
    }
    // Reached only for a value outside the enumeration; -1 then opens the window.
    return -1;
}

// argv[0] is dropped. The arguments are parsed once here for `parsed`, and again inside the other
// overload, which reports and runs the action.
int RunCommandLine(int argc, char** argv, TCommandLine& parsed)
{
    std::vector<std::string> args;
    if (argc > 1)
        args.assign(argv + 1, argv + argc);
    parsed = ParseCommandLine(args);
    const int status = RunCommandLine(args, std::cout, std::cerr);
    // Flushed so that what the action printed is written before control goes back to the caller.
    std::cout.flush();
    return status;
}
