#include "remote/RemoteWatch.h"

#include <charconv>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

std::string QuoteField(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '"' || byte < 0x20 || byte == 0x7f) {
            quoted += "\\x";
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0x0f];
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

namespace {

// Fixed-point with one decimal whatever the process's locale: a client must
// not have to guess whether "12,5" is one field or two.
std::string Tenths(double seconds)
{
    if (!(seconds >= 0))
        seconds = 0; // NaN too
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
}

} // namespace

std::string WatchLine(const TRecordingEvent& event)
{
    std::string line;
    switch (event.kind) {
    case TRecordingEventKind::Started:
        line = "started " + QuoteField(event.channel) + " " + QuoteField(event.file);
        break;
    case TRecordingEventKind::Finished:
        line = "finished " + QuoteField(event.channel) + " " + QuoteField(event.file) + " " +
               Tenths(event.seconds);
        break;
    case TRecordingEventKind::DeletedShort:
    case TRecordingEventKind::Deleted:
        line = "deleted " + QuoteField(event.channel) + " " + QuoteField(event.file);
        break;
    case TRecordingEventKind::DeviceLost:
        line = "lost " + QuoteField(event.device);
        break;
    case TRecordingEventKind::DeviceRestored:
        line = "restored " + QuoteField(event.device);
        break;
    case TRecordingEventKind::AlarmRaised:
    case TRecordingEventKind::AlarmCleared:
        return {}; // the alarm lines come with the alarm rules
    default:
        return {};
    }
    return line + "\r\n";
}

// ---------------------------------------------------------------- TWatchQueue

TWatchQueue::TWatchQueue(size_t limit)
    : limit_(limit), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

TWatchQueue::~TWatchQueue()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void TWatchQueue::Push(std::string line)
{
    if (line.empty())
        return;
    std::lock_guard guard(mutex_);
    if (overflowed_)
        return; // dropped until the client has taken what waits
    if (lines_.size() >= limit_) {
        overflowed_ = true;
        return;
    }
    lines_.push_back(std::move(line));
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        // Never blocks: the counter is far from full, and a full one wakes as well.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

std::string TWatchQueue::Take()
{
    std::deque<std::string> lines;
    bool overflowed = false;
    {
        // The wake-up is consumed under the lock, so that a line pushed
        // after the swap always leaves a wake-up behind.
        std::lock_guard guard(mutex_);
        if (wakeFd_ >= 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
        }
        lines.swap(lines_);
        overflowed = overflowed_;
        overflowed_ = false;
    }
    std::string text;
    for (const std::string& line : lines)
        text += line;
    if (overflowed)
        text += kOverflowLine;
    return text;
}

// ---------------------------------------------------------------- TEventWatch

TEventWatch::TEventWatch(size_t limit)
    : queue(limit), subscription_([this](const TRecordingEvent& event) { queue.Push(WatchLine(event)); })
{
}
