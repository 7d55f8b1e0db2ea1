// The accounts of the web call browser from the command line: --add-user,
// --del-user and --list-users, on the index that the working folder's
// settings name (migrated first, so they work on a new folder too).
#pragma once

#include "web/Accounts.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

// Reads the new password; nullopt after a message to `err` when there is
// none to be had (end of input, or two different answers).
using TPasswordSource = std::function<std::optional<std::string>(const std::string& user, std::ostream& err)>;

// From the terminal without echo, asked twice, when standard input is one;
// otherwise one line of standard input.
std::optional<std::string> ReadNewPassword(const std::string& user, std::ostream& err);

// A name the accounts take: 1 to 64 bytes, no control characters, no
// space at either end. The reason it is refused otherwise, or "".
std::string CheckUserName(const std::string& name);

// Exit statuses: 0 done, 1 refused or failed (the reason goes to `err`).
int RunAddUser(const std::string& name, TRole role, const TPasswordSource& password, std::ostream& out,
               std::ostream& err);
int RunDelUser(const std::string& name, std::ostream& out, std::ostream& err);
// One line per user: name, role and when it was made (local time), by tabs.
int RunListUsers(std::ostream& out, std::ostream& err);
