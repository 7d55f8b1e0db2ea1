// The command line: the actions that need no window (--list-devices,
// --help, --version, the call index's --find, --verify and --reindex, and
// the web accounts' --add-user, --del-user and --list-users),
// and a refusal of anything the program does not know.
// Qt's own options (-platform, -style, ...) are left to the application
// object.
#pragma once

#include "index/CallRow.h"
#include "shell/CallSearch.h"
#include "web/Accounts.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

class TRecDevInfoList;

struct TCommandLine {
    enum class TAction { Window, ListDevices, Help, Version, Find, Verify, Reindex, AddUser, DelUser, ListUsers, Error };
    TAction action = TAction::Window;
    std::string error; // for Error: the message, without the program name
    // For the window: the working folder ("" for the current one), with a
    // leading "~/" standing for $HOME, and whether to run without a window.
    std::string workdir;
    bool headless = false;
    // For the window: where to write the tick trace ("" for none).
    std::string tickTrace;
    // For Find: the filters (times as UTC seconds) and the output format;
    // Verify takes the time range only.
    TCallQuery query;
    TCallFormat format = TCallFormat::Table;
    // For AddUser and DelUser: the account's name; AddUser's role.
    std::string userName;
    std::optional<TRole> role;
};

// `args` without the program name. --help wins over every other option;
// otherwise the first action given counts.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// One line per device: the name to put into the settings, its description,
// default sample rate and host API, separated by tabs; "-" where unknown.
void PrintDeviceList(const TRecDevInfoList& list, std::ostream& out);

// Runs the actions that need no window. Returns the exit status, or -1 when
// the program should go on and open its window.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same on main's arguments; `parsed` receives the command line.
int RunCommandLine(int argc, char** argv, TCommandLine& parsed);
