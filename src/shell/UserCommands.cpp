/*
 * Command-line handling of the web users stored in the call index: reading a new password,
 * checking a user name, and adding, deleting and listing users. Each Run function goes through
 * WithIndex, which loads the settings, opens the index for writing and migrates it before the body
 * runs. The result is a process status, 0 on success and 1 with a message on err otherwise.
 * Passwords come from a hidden terminal prompt asked twice, or as a single line when standard
 * input is not a terminal, and the buffers are wiped when done.
 */
#include "shell/UserCommands.h"

#include "config/Conf.h"
#include "index/CallIndex.h"
#include "index/LocalTime.h"
#include "platform/EventLog.h"
#include "web/Password.h"

#include <sodium.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Measured in bytes, so a name in a multi-byte encoding holds fewer characters.
constexpr std::size_t kMaxNameBytes = 64;

// Clears a password's bytes when it goes out of scope.
struct TWipe {
    // Clears only the bytes the string currently holds, when the guard leaves scope.
    std::string& text;
    ~TWipe() { sodium_memzero(text.data(), text.size()); }
};

// One line of standard input without its end; nullopt at the end of input.
std::optional<std::string> ReadLine()
{
    std::string line;
    // Only a read that fails with nothing read counts as end of input; a last line without a
    // newline is still returned.
    if (!std::getline(std::cin, line) && line.empty())
        return std::nullopt;
    // Drops the carriage return of a line that ends in CR LF.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The terminal's mode while the echo is off, for a signal that ends the
// program meanwhile: it puts the echo back before it goes on.
termios savedMode{};

// Puts the saved terminal mode back, restores the default action and raises the signal again, so
// the program still ends by that signal but with echo on.
void RestoreAndRaise(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedMode);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// One answer typed at the terminal with the echo off.
std::optional<std::string> AskHidden(const std::string& prompt, std::ostream& err)
{
    err << prompt << std::flush;
    // Also fills savedMode, which the signal handler uses; when stdin is not a terminal nothing is
    // changed and the line is read as it is.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &savedMode) == 0;
    struct sigaction restore{};
    struct sigaction previous[3]{};
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    if (terminal) {
        restore.sa_handler = RestoreAndRaise;
        sigemptyset(&restore.sa_mask);
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals[i], &restore, &previous[i]);
        termios quiet = savedMode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With echo off, the Enter key still echoes a newline, so the next prompt starts on a line
        // of its own.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<std::string> line = ReadLine();
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedMode);
        // Handlers are restored after the terminal mode, so a signal arriving in between still
        // finds echo on.
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals[i], &previous[i], nullptr);
    }
    return line;
}

// The settings' index, opened for writing and brought to this program's
// schema; `body` runs on it. Index errors become a message and status 1.
int WithIndex(std::ostream& err, const std::function<int(TCallIndex&)>& body)
{
    // The same settings file the program uses decides which index is opened.
    TConf conf;
    conf.LoadSettings();
    try {
        std::unique_ptr<TCallIndex> index = OpenCallIndex(CallIndexTarget(conf.storage), TIndexAccess::ReadWrite);
        // Brings an older index up to this program's schema before it is read or written.
        index->Migrate();
        return body(*index);
    } catch (const std::exception& error) {
        err << "kestrova: " << error.what() << '\n';
        return 1;
    }
}

std::string Quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

}  // namespace

std::optional<std::string> ReadNewPassword(const std::string& user, std::ostream& err)
{
    // Without a terminal, one line is taken as the password with no second entry; end of input
    // gives nullopt.
    if (!::isatty(STDIN_FILENO)) {
        std::optional<std::string> line = ReadLine();
        if (!line)
            err << "kestrova: no password on standard input\n";
        return line;
    }
    std::optional<std::string> first = AskHidden("Password for " + Quoted(user) + ": ", err);
    if (!first)
        return std::nullopt;
    TWipe wipeFirst{*first};
    std::optional<std::string> second = AskHidden("The same again: ", err);
    if (!second)
        return std::nullopt;
    TWipe wipeSecond{*second};
    // On a mismatch, or when either prompt reaches end of input, nullopt is returned and both
    // entries are wiped.
    if (*first != *second) {
        err << "kestrova: the two passwords differ\n";
        return std::nullopt;
    }
    // The returned copy is made before the TWipe guards clear first and second.
    return *first;
}

std::string CheckUserName(const std::string& name)
{
    // An empty result means the name is acceptable; any other text is the reason it was rejected.
    if (name.empty())
        return "a user name must not be empty";
    if (name.size() > kMaxNameBytes)
        return "a user name has at most " + std::to_string(kMaxNameBytes) + " bytes";
    // The cast keeps bytes of 0x80 and above, such as UTF-8, from being taken as control
    // characters.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "a user name must not hold control characters";
    if (name.front() == ' ' || name.back() == ' ')
        return "a user name must not begin or end with a space";
    return {};
}

int RunAddUser(const std::string& name, TRole role, const TPasswordSource& password, std::ostream& out,
               std::ostream& err)
{
    return WithIndex(err, [&](TCallIndex& index) {
        // Asked only once the index is known to be there and the name free,
        // so that nobody types a password for nothing.
        if (index.FindUser(name)) {
            err << "kestrova: the user " << Quoted(name) << " exists already; --del-user it first to replace it\n";
            return 1;
        }
        std::optional<std::string> given = password(name, err);
        if (!given)
            return 1;
        TWipe wipe{*given};
        // Refused after reading, and the text is still wiped by the guard above.
        if (given->empty()) {
            err << "kestrova: an empty password is not allowed\n";
            return 1;
        }
        std::string hash = HashPassword(*given);
        // A false result from AddUser is reported the same way as a name found by FindUser.
        if (!index.AddUser(name, role, hash)) {
            err << "kestrova: the user " << Quoted(name) << " exists already\n";
            return 1;
        }
        LogEvent(TLogLevel::Info, "Web user " + Quoted(name) + " added with role " + RoleName(role));
        out << "User " << Quoted(name) << " added (" << RoleName(role) << ")\n";
        return 0;
    });
}

int RunDelUser(const std::string& name, std::ostream& out, std::ostream& err)
{
    return WithIndex(err, [&](TCallIndex& index) {
        // Looked up first so the log can name the deleted user's role.
        const auto user = index.FindUser(name);
        if (!user || !index.DeleteUser(name)) {
            err << "kestrova: there is no user " << Quoted(name) << '\n';
            return 1;
        }
        LogEvent(TLogLevel::Info,
                 "Web user " + Quoted(name) + " deleted (role " + RoleName(user->first.role) + ")");
        out << "User " << Quoted(name) << " deleted\n";
        return 0;
    });
}

int RunListUsers(std::ostream& out, std::ostream& err)
{
    return WithIndex(err, [&](TCallIndex& index) {
        for (const TUser& user : index.Users()) {
            const std::time_t t = static_cast<std::time_t>(user.createdUtc);
            std::tm local{};
            // Each row uses the UTC offset in force at the user's creation time, in minutes
            // (tm_gmtoff 10800 gives 180), so rows made under daylight saving show that offset.
            localtime_r(&t, &local);
            out << user.name << '\t' << RoleName(user.role) << '\t'
                << FormatLocalTime(user.createdUtc, static_cast<int>(local.tm_gmtoff / 60)) << '\n';
        }
        return 0;
    });
}
