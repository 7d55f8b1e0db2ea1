#include "web/LoginThrottle.h"

#include <algorithm>

namespace {

// Past this many addresses the records of finished windows are cleared,
// so that a scan from many addresses cannot grow the table without end.
constexpr std::size_t kSweepAbove = 4096;

}  // namespace

TLoginThrottle::TLoginThrottle(int failures, std::chrono::seconds window)
    : limit_(std::max(failures, 1)), window_(window)
{
}

bool TLoginThrottle::Blocked(const std::string& address, TWebClock::time_point now) const
{
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(address);
    return found != records_.end() && found->second.failures >= limit_ && now < found->second.blockedUntil;
}

void TLoginThrottle::Sweep(TWebClock::time_point now)
{
    if (records_.size() < kSweepAbove)
        return;
    std::erase_if(records_, [&](const auto& item) {
        const TRecord& record = item.second;
        return now - record.windowStart >= window_ && !(record.failures >= limit_ && now < record.blockedUntil);
    });
}

bool TLoginThrottle::Failure(const std::string& address, TWebClock::time_point now)
{
    const std::lock_guard lock(mutex_);
    Sweep(now);
    TRecord& record = records_[address];
    if (record.failures >= limit_) {
        if (now < record.blockedUntil)
            return false;  // blocked already; the block was reported when it began
        record = {now, 0, {}};
    } else if (record.failures == 0 || now - record.windowStart >= window_) {
        record = {now, 0, {}};
    }
    if (++record.failures == limit_) {
        record.blockedUntil = now + window_;
        return true;
    }
    return false;
}

void TLoginThrottle::Success(const std::string& address)
{
    const std::lock_guard lock(mutex_);
    records_.erase(address);
}
