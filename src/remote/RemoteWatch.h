// What a remote client that asked to "watch" is sent besides its replies:
// one line per recording or device event, formatted here, and the bounded
// queue that carries those lines from the thread where the event happened
// to the connection's own thread, which alone writes on the connection.
#pragma once

#include "recording/RecordingEvents.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

// A text as one quoted field of a line the program sends: between double
// quotes, with "\" sent as "\\" and every double quote and control byte
// (below 0x20, and 0x7f) as "\x" and two upper-case hex digits. So a field
// never holds a double quote, CR or LF: a name cannot end its line early or
// forge another one, and a client that merely cuts fields at the quotes
// still gets every field whole.
std::string QuoteField(std::string_view text);

// The line for `event`, with its CR LF:
//   started "<channel>" "<file>"
//   finished "<channel>" "<file>" <seconds, one decimal>
//   deleted "<channel>" "<file>"
//   lost "<device>"
//   restored "<device>"
//   alarm "<kind>" "<subject>" "<text>"
//   cleared "<kind>" "<subject>"
std::string WatchLine(const TRecordingEvent& event);

// Lines waiting for a watching connection. Push never blocks (it runs on
// the channel set's tick, under the event hub's lock); a client that stops
// reading costs at most `limit` lines: once they are waiting, later lines
// are dropped and the client gets one "overflow" line where they were.
class TWatchQueue {
public:
    static constexpr size_t kLimit = 256;
    static constexpr std::string_view kOverflowLine = "overflow\r\n";

    explicit TWatchQueue(size_t limit = kLimit);
    ~TWatchQueue();

    TWatchQueue(const TWatchQueue&) = delete;
    TWatchQueue& operator=(const TWatchQueue&) = delete;

    // Any thread that publishes, under the event hub's lock.
    void Push(std::string line);
    // Every waiting line in order, "overflow" after them if any were
    // dropped; empty when nothing waits. The connection's own thread.
    std::string Take();
    // Readable (poll) while lines wait; -1 if the system gave no handle,
    // in which case the owner finds the lines only when it looks.
    int WakeHandle() const { return wakeFd_; }

private:
    const size_t limit_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool overflowed_ = false;
    int wakeFd_ = -1;
};

// A queue subscribed to the program's events for as long as it lives.
class TEventWatch {
public:
    explicit TEventWatch(size_t limit = TWatchQueue::kLimit);

    TWatchQueue queue;

private:
    // Declared after the queue, so it is gone before the queue is.
    TRecordingEventSubscription subscription_;
};
