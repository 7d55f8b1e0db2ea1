// The accounts of the web call browser as the index stores them: a name,
// a role and when the account was made. The password hash travels beside a
// user, never inside it, so that a list of users cannot leak it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Each role may do everything the one before it may.
enum class TRole { Listener, Operator, Admin };

// "listener", "operator" or "admin"; nullopt for anything else.
std::optional<TRole> ParseRole(std::string_view text);
const char* RoleName(TRole role);

struct TUser {
    std::string name{};
    TRole role = TRole::Listener;
    std::int64_t createdUtc = 0;  // seconds since 1970, UTC

    bool operator==(const TUser&) const = default;
};

// One line of the audit trail: who did what to which call or channel.
struct TAuditEntry {
    std::int64_t id = 0;      // given by the index
    std::int64_t atUtc = 0;   // seconds since 1970, UTC
    std::string station{};    // the recorder that served the request
    std::string user{};
    std::string address{};    // the client's address
    std::string action{};     // "login", "login-failed", "logout", "play", "download", ...
    std::string subject{};    // the call's id or the channel's name
    std::string detail{};

    bool operator==(const TAuditEntry&) const = default;
};

// A search of the audit trail. Empty texts and zero times match everything;
// `toUtc` is exclusive.
struct TAuditQuery {
    std::string user{};
    std::string action{};
    std::int64_t fromUtc = 0;
    std::int64_t toUtc = 0;
    int limit = 200;
    int offset = 0;
};
