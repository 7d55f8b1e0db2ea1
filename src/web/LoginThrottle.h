// Throttling of failed logins per client address: `failures` failed
// attempts within `window` block the address for one whole window from the
// failure that reached the limit. Thread-safe.
#pragma once

#include "web/Sessions.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

class TLoginThrottle {
public:
    TLoginThrottle(int failures = 5, std::chrono::seconds window = std::chrono::minutes(15));

    // True: answer "too many requests" without checking the password.
    bool Blocked(const std::string& address, TWebClock::time_point now) const;
    // Counts a failed login; true when this failure starts a block, so that
    // the block is logged once per address and window.
    bool Failure(const std::string& address, TWebClock::time_point now);
    // A good login clears the address's count.
    void Success(const std::string& address);

private:
    struct TRecord {
        TWebClock::time_point windowStart;  // the first failure counted
        int failures = 0;
        TWebClock::time_point blockedUntil;
    };
    void Sweep(TWebClock::time_point now);

    const int limit_;
    const std::chrono::seconds window_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, TRecord> records_;
};
