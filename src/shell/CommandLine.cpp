#include "shell/CommandLine.h"

#include "capture/RecDevInfoList.h"
#include "config/Conf.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace {

constexpr const char* kUsage =
    "Usage: kestrova [--workdir DIR] [--headless] | --list-devices | --version | --help\n"
    "Records voice radio traffic from sound-card inputs, unattended. The settings\n"
    "(settings.ini) and the recordings are kept in the working folder.\n"
    "\n"
    "  --workdir DIR   keep settings.ini and the default Records folder in DIR\n"
    "                  (made if missing; \"~/\" is the home folder) instead of\n"
    "                  the current folder\n"
    "  --headless      run without a window, even with a display; errors go to\n"
    "                  the log (stderr) only\n"
    "  --list-devices  print the capture devices, one a line: the name to put into\n"
    "                  the settings, description, default sample rate and host API,\n"
    "                  separated by tabs\n"
    "  --version       print the version\n"
    "  -h, --help      print this help\n"
    "\n"
    "Without an option the main window opens; Qt's options (-platform, -style, ...)\n"
    "are passed on to it.\n";

// Qt's generic options, as QGuiApplication and QApplication take them (with
// one dash or two); the first group takes a value as the next argument.
const std::vector<std::string> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "display",
    "geometry", "title", "name", "visual", "ncols", "cmap", "qmljsdebugger"};
const std::vector<std::string> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

bool Contains(const std::vector<std::string>& list, const std::string& word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

TCommandLine Refused(std::string error)
{
    TCommandLine result;
    result.action = TCommandLine::TAction::Error;
    result.error = std::move(error);
    return result;
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    TCommandLine result;
    bool help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        TCommandLine::TAction action = TCommandLine::TAction::Window;
        if (arg == "--list-devices") {
            action = TCommandLine::TAction::ListDevices;
        } else if (arg == "--version") {
            action = TCommandLine::TAction::Version;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        } else if (arg == "--headless") {
            result.headless = true;
            continue;
        } else if (arg == "--workdir" || arg.rfind("--workdir=", 0) == 0) {
            std::string dir;
            if (arg == "--workdir") {
                if (i + 1 >= args.size())
                    return Refused("option '--workdir' needs a folder");
                dir = args[++i];
            } else {
                dir = arg.substr(10);
            }
            if (dir.empty())
                return Refused("option '--workdir' needs a folder");
            if (dir == "~" || dir.rfind("~/", 0) == 0) {
                const char* home = std::getenv("HOME");
                dir = std::string(home ? home : "") + dir.substr(1);
            }
            result.workdir = dir;
            continue;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::string word = arg.substr(arg.compare(0, 2, "--") == 0 ? 2 : 1);
            const bool valueAttached = word.find('=') != std::string::npos;
            word = word.substr(0, word.find('='));
            if (Contains(kQtOptionsWithValue, word)) {
                if (!valueAttached)
                    ++i;
                continue;
            }
            if (Contains(kQtFlags, word) && !valueAttached)
                continue;
            return Refused("unknown option '" + arg + "'");
        } else {
            return Refused("unexpected argument '" + arg + "'");
        }
        if (result.action == TCommandLine::TAction::Window)
            result.action = action;
    }
    if (help)
        result.action = TCommandLine::TAction::Help;
    return result;
}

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
        return -1;
    case TCommandLine::TAction::Error:
        err << "kestrova: " << line.error << "\nTry 'kestrova --help'.\n";
        return 2;
    case TCommandLine::TAction::Help:
        out << kUsage;
        return 0;
    case TCommandLine::TAction::Version: {
        const std::string version = ReadFileVersion("/proc/self/exe");
        out << "Kestrova " << (version.empty() ? "(version unknown)" : version) << '\n';
        return 0;
    }
    case TCommandLine::TAction::ListDevices: {
        TRecDevInfoList list;
        list.Enumerate();
        PrintDeviceList(list, out);
        if (list.Count() == 0)
            err << "No capture devices found.\n";
        return 0;
    }
    }
    return -1;
}

int RunCommandLine(int argc, char** argv, TCommandLine& parsed)
{
    std::vector<std::string> args;
    if (argc > 1)
        args.assign(argv + 1, argv + argc);
    parsed = ParseCommandLine(args);
    const int status = RunCommandLine(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
