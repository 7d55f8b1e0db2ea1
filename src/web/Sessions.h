// The logged-in sessions of the web call browser, held in memory: a
// restart logs everybody out. Thread-safe; the caller passes the time in.
#pragma once

#include "web/Accounts.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

using TWebClock = std::chrono::steady_clock;

struct TSession {
    std::string token;  // the cookie's value: 32 random bytes, hex
    std::string csrf;   // the header's value for state-changing requests: 32 random bytes, hex
    std::string user;
    TRole role = TRole::Listener;
    std::string address;
    TWebClock::time_point lastSeen;
};

class TSessionStore {
public:
    explicit TSessionStore(std::chrono::seconds idle = std::chrono::hours(12));

    TSession Create(const std::string& user, TRole role, const std::string& address, TWebClock::time_point now);
    // The session of `token`, seen again at `now`; nullopt (and the session
    // dropped) when it is unknown or was idle longer than the limit.
    std::optional<TSession> Touch(const std::string& token, TWebClock::time_point now);
    void Drop(const std::string& token);
    // Every session of a user, as when the account is deleted.
    void DropUser(const std::string& user);
    // The sessions not idle longer than the limit at `now`; drops none.
    std::size_t Count(TWebClock::time_point now);

private:
    void Sweep(TWebClock::time_point now);

    const std::chrono::seconds idle_;
    std::mutex mutex_;
    std::unordered_map<std::string, TSession> sessions_;
    TWebClock::time_point lastSweep_{};
};
