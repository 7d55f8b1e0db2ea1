/*
 * Keeps sessions in a map from token to session under one mutex. Create and Touch call Sweep while
 * holding that lock, so idle sessions of clients that never return are removed only as a side
 * effect of traffic. Touch also drops an expired session the moment it is looked up.
 */
#include "web/Sessions.h"

#include "web/Random.h"

#include <algorithm>

namespace {

// 32 bytes become 64 hex characters, for both the session token and the CSRF token.
constexpr std::size_t kTokenBytes = 32;
// How often at most the store looks for idle sessions of clients that never came back.
constexpr auto kSweepEvery = std::chrono::minutes(1);

}  // namespace

TSessionStore::TSessionStore(std::chrono::seconds idle) : idle_(idle) {}

// Called only with mutex_ held. lastSweep_ starts at the clock's epoch, so the first call always
// sweeps; after that, a call within a minute of the last sweep returns at once.
void TSessionStore::Sweep(TWebClock::time_point now)
{
    if (now - lastSweep_ < kSweepEvery)
        return;
    lastSweep_ = now;
    std::erase_if(sessions_, [&](const auto& item) { return now - item.second.lastSeen > idle_; });
}

TSession TSessionStore::Create(const std::string& user, TRole role, const std::string& address,
                               TWebClock::time_point now)
{
    TSession session{RandomHex(kTokenBytes), RandomHex(kTokenBytes), user, role, address, now};
    const std::lock_guard lock(mutex_);
    Sweep(now);
    sessions_[session.token] = session;
    return session;
}

std::optional<TSession> TSessionStore::Touch(const std::string& token, TWebClock::time_point now)
{
    const std::lock_guard lock(mutex_);
    Sweep(now);
    const auto found = sessions_.find(token);
    if (found == sessions_.end())
        return std::nullopt;
    if (now - found->second.lastSeen > idle_) {
        sessions_.erase(found);
        return std::nullopt;
    }
    // max keeps lastSeen from moving backwards when a caller passes an earlier time than one
    // already stored, as two threads that read the clock before racing for the lock could.
    found->second.lastSeen = std::max(found->second.lastSeen, now);
    return found->second;
}

void TSessionStore::Drop(const std::string& token)
{
    const std::lock_guard lock(mutex_);
    sessions_.erase(token);
}

void TSessionStore::DropUser(const std::string& user)
{
    const std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& item) { return item.second.user == user; });
}

// Uses the same idle test as Touch but erases nothing, so counting never changes the map.
std::size_t TSessionStore::Count(TWebClock::time_point now)
{
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& item) { return now - item.second.lastSeen <= idle_; }));
}
