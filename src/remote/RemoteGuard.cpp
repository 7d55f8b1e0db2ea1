/*
 * Limits connections that have not yet given the access code, per address and in total, and slows
 * down wrong codes. Admit hands out a movable TPlace whose Release gives the place back; LoggedIn
 * returns it without closing. WrongCode moves the socket and its place into held_, where a
 * background thread closes it after a doubling pause. All counts are guarded by mutex_, and log
 * lines are gathered under it and written after it is released. Repeated wrong codes within a log
 * interval are counted and later summed up by the thread.
 */
#include "remote/RemoteGuard.h"

#include "platform/EventLog.h"
#include "remote/ServerSocket.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

std::string WrongCodesLine(int count, const std::string& address)
{
    if (count == 1)
        return "Remote control: wrong access code from " + address;
    return "Remote control: " + std::to_string(count) + " wrong access codes from " + address + " in the last minute";
}

} // namespace

// ---------------------------------------------------------------- TPlace

TRemoteGuard::TPlace::TPlace(TPlace&& other) noexcept
    : guard_(other.guard_), address_(std::move(other.address_))
{
    // The moved-from place loses its guard, so only one of the two can give the place back.
    other.guard_ = nullptr;
}

TRemoteGuard::TPlace& TRemoteGuard::TPlace::operator=(TPlace&& other) noexcept
{
    if (this != &other) {
        // Any place this one held is given back before it takes over the other's.
        Release();
        guard_ = other.guard_;
        address_ = std::move(other.address_);
        other.guard_ = nullptr;
    }
    return *this;
}

void TRemoteGuard::TPlace::Release()
{
    if (guard_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(guard_->mutex_);
        // ReleaseLocked needs mutex_ held. Clearing guard_ afterwards makes a second Release do
        // nothing.
        guard_->ReleaseLocked(address_);
    }
    guard_ = nullptr;
}

// ---------------------------------------------------------------- TRemoteGuard

TRemoteGuard::~TRemoteGuard()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // stopping_ is set under the lock so that Run cannot miss it between its check and its
        // wait.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::vector<std::string> lines;
    // With all set, every counted wrong-code summary is written now, whatever its interval.
    TakeSummaries(Clock::now(), true, lines);
    // Held connections are closed at once, without waiting out their pause.
    for (THeld& held : held_)
        held.socket->Close();
    held_.clear();
    for (const std::string& line : lines)
        LogEvent(TLogLevel::Warning, line);
}

void TRemoteGuard::SetLimits(const TLimits& limits)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // New limits apply from the next call; pauses already held keep their deadlines.
    limits_ = limits;
}

TRemoteGuard::TLimits TRemoteGuard::Limits() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return limits_;
}

std::string TRemoteGuard::ClientAddress(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // An invalid handle or a failed lookup gives "?", and all such peers share one record.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return text;
    }
    if (address.ss_family != AF_INET6)
        return "?";
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    // An IPv4-mapped IPv6 peer is shown as plain IPv4, so both forms of one client share a record.
    if (IN6_IS_ADDR_V4MAPPED(&in6)) {
        in_addr v4{};
        std::memcpy(&v4, in6.s6_addr + 12, sizeof v4);
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    in6_addr network = in6;
    // Other IPv6 peers are reduced to their /64 network by zeroing the low 8 bytes, so every
    // address in one /64 shares one record and its limits.
    std::memset(network.s6_addr + 8, 0, 8);
    ::inet_ntop(AF_INET6, &network, text, sizeof text);
    return std::string(text) + "/64";
}

TRemoteGuard::TAddress& TRemoteGuard::Record(const std::string& address, Clock::time_point now,
                                             std::vector<std::string>& lines)
{
    auto found = addresses_.find(address);
    if (found == addresses_.end()) {
        // When no record is free of strangers, none is evicted and the new one is added anyway, so
        // the map can grow past limits_.addresses.
        if (addresses_.size() >= limits_.addresses) {
            // The record seen least recently goes; one whose connections
            // still wait must stay, or their places would be lost.
            auto oldest = addresses_.end();
            for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
                if (it->second.strangers == 0 && (oldest == addresses_.end() || it->second.lastSeen < oldest->second.lastSeen))
                    oldest = it;
            }
            if (oldest != addresses_.end()) {
                if (oldest->second.unlogged > 0) {
                    // Uncounted wrong codes of the evicted record are logged now rather than
                    // dropped with it.
                    lines.push_back(WrongCodesLine(oldest->second.unlogged, oldest->first));
                    --unloggedAddresses_;
                }
                addresses_.erase(oldest);
            }
        }
        found = addresses_.emplace(address, TAddress{}).first;
    }
    found->second.lastSeen = now;
    return found->second;
}

void TRemoteGuard::ReleaseLocked(const std::string& address)
{
    // The total always drops. A record holding strangers is never evicted, so its find normally
    // succeeds.
    --strangers_;
    const auto found = addresses_.find(address);
    if (found != addresses_.end())
        --found->second.strangers;
}

bool TRemoteGuard::RefusalLogDue(TAddress& record, Clock::time_point now)
{
    // At most one refusal line is written per address per logInterval; the first refusal of an
    // address is always logged.
    if (record.refusalLogged && now - *record.refusalLogged < limits_.logInterval)
        return false;
    record.refusalLogged = now;
    return true;
}

TRemoteGuard::TPlace TRemoteGuard::Admit(const std::string& address)
{
    std::vector<std::string> lines;
    TPlace place;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const Clock::time_point now = Clock::now();
        TAddress& record = Record(address, now, lines);
        // The per-address limit is checked first, so its line names that cause when both limits
        // are reached.
        if (record.strangers >= limits_.strangersPerAddress) {
            if (RefusalLogDue(record, now))
                lines.push_back("Remote control: refused " + address + ", " + std::to_string(record.strangers) +
                                " connections from it wait for the access code");
        } else if (strangers_ >= limits_.strangers) {
            if (RefusalLogDue(record, now))
                lines.push_back("Remote control: refused " + address + ", " + std::to_string(strangers_) +
                                " connections wait for the access code");
        } else {
            ++record.strangers;
            ++strangers_;
            // The place is made under the lock after both counts rise, so each outstanding place
            // matches one count.
            place = TPlace(this, address);
        }
    }
    // Logging happens after the mutex is released, so LogEvent never runs under it.
    for (const std::string& line : lines)
        LogEvent(TLogLevel::Warning, line);
    return place;
}

void TRemoteGuard::LogRefusal(const std::string& address, const std::string& text)
{
    std::vector<std::string> lines;
    bool due = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The address is recorded as seen even when no line is due, which can evict another
        // record.
        due = RefusalLogDue(Record(address, Clock::now(), lines), Clock::now());
    }
    if (due)
        lines.push_back(text);
    for (const std::string& line : lines)
        LogEvent(TLogLevel::Warning, line);
}

void TRemoteGuard::LoggedIn(TPlace& place)
{
    if (!place)
        return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = addresses_.find(place.address_);
        if (found != addresses_.end())
            found->second.failures = 0;
        ReleaseLocked(place.address_);
    }
    // guard_ is cleared directly because the place was already given back under the lock.
    place.guard_ = nullptr;
}

TRemoteGuard::Clock::duration TRemoteGuard::WrongCode(TPlace place, std::shared_ptr<TClientSocket> socket)
{
    std::vector<std::string> lines;
    Clock::duration pause{};
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const Clock::time_point now = Clock::now();
        TAddress& record = Record(place.address_, now, lines);
        // Failures older than forgetAfter are forgotten before this one is counted.
        if (record.failures > 0 && now - record.lastFailure >= limits_.forgetAfter)
            record.failures = 0;
        ++record.failures;
        record.lastFailure = now;
        std::chrono::milliseconds step = limits_.firstPause;
        // The pause doubles per earlier failure up to the cap. With firstPause 1 s and
        // longestPause 8 s, failures 1 to 5 pause for 1, 2, 4, 8 and 8 s.
        for (int i = 1; i < record.failures && step < limits_.longestPause; ++i)
            step *= 2;
        pause = std::min(step, limits_.longestPause);
        // The first wrong code of an interval is logged at once; the rest
        // are counted and summed up by the thread when the interval is over.
        if (!record.failuresLogged || now - *record.failuresLogged >= limits_.logInterval) {
            // The logged count covers this code plus any counted since the address's last line.
            lines.push_back(WrongCodesLine(record.unlogged + 1, place.address_));
            if (record.unlogged > 0)
                --unloggedAddresses_;
            record.unlogged = 0;
            record.failuresLogged = now;
        } else if (record.unlogged++ == 0) {
            ++unloggedAddresses_;
        }
        // The place goes with the connection and is given back when the
        // connection is closed.
        held_.push_back({now + pause, std::move(socket), place.address_, static_cast<bool>(place)});
        place.guard_ = nullptr;
        // The thread starts on the first wrong code and runs until the destructor stops it.
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
    }
    // Waking Run lets it take the new entry's deadline into its next wait.
    wake_.notify_all();
    for (const std::string& line : lines)
        LogEvent(TLogLevel::Warning, line);
    return pause;
}

std::optional<TRemoteGuard::Clock::time_point> TRemoteGuard::TakeSummaries(Clock::time_point now, bool all,
                                                                           std::vector<std::string>& lines)
{
    std::optional<Clock::time_point> next;
    // There is nothing to scan while no record holds uncounted codes.
    if (unloggedAddresses_ == 0)
        return next;
    for (auto& [address, record] : addresses_) {
        if (record.unlogged == 0)
            continue;
        const Clock::time_point due = record.failuresLogged.value_or(now) + limits_.logInterval;
        if (all || due <= now) {
            lines.push_back(WrongCodesLine(record.unlogged, address));
            record.unlogged = 0;
            record.failuresLogged = now;
            --unloggedAddresses_;
        } else if (!next || due < *next) {
            next = due;
        }
    }
    // The earliest summary still pending is returned, and Run wakes for it.
    return next;
}

void TRemoteGuard::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        std::vector<std::string> lines;
        std::optional<Clock::time_point> next = TakeSummaries(now, false, lines);
        // Closed under the lock: until it is closed a connection holds its
        // place, so a guesser cannot have a new one accepted first.
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->until <= now) {
                it->socket->Close();
                // Only entries that brought a place give one back, keeping strangers_ equal to the
                // places outstanding.
                if (it->placed)
                    ReleaseLocked(it->address);
                it = held_.erase(it);
            } else {
                if (!next || it->until < *next)
                    next = it->until;
                ++it;
            }
        }
        if (!lines.empty()) {
            // Unlocking while logging keeps LogEvent from blocking Admit and WrongCode.
            lock.unlock();
            for (const std::string& line : lines)
                LogEvent(TLogLevel::Warning, line);
            lock.lock();
            continue; // the state may have changed meanwhile
        }
        // Run sleeps until the next summary or close is due, or with nothing pending until
        // WrongCode or the destructor notifies it.
        if (next)
            wake_.wait_until(lock, *next);
        else
            wake_.wait(lock);
    }
}

int TRemoteGuard::Strangers() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Each of these counters takes the lock, so it reads a value consistent with the other fields.
    return strangers_;
}

size_t TRemoteGuard::Held() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return held_.size();
}

size_t TRemoteGuard::Addresses() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return addresses_.size();
}
