// The active alarms. The monitor raises and clears them on the main thread;
// the window, remote clients and the metrics read them from any thread.
// Every edge is logged and published on the recording event hub (for watch
// clients and the alarm command), outside the book's mutex, which is a leaf:
// it is held only to change or copy the list.
#pragma once

#include "alarms/Alarm.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TAlarmBook {
public:
    // Main thread. Raising an alarm that is active already changes nothing.
    void Raise(TAlarm alarm);
    // Main thread. Clearing one that is not active changes nothing.
    void Clear(TAlarmKind kind, const std::string& subject);
    // Main thread, at every step of the monitor: every condition it looks at.
    void SetWatched(std::vector<TAlarmWatched> watched);
    // Main thread (the window). False when no such alarm is active or it was
    // acknowledged already. `who` goes to the log.
    bool Acknowledge(TAlarmKind kind, const std::string& subject, const std::string& who);

    // Any thread: the active alarms, oldest first.
    std::vector<TAlarm> Active() const;
    // Any thread: the active alarms whose subject is this channel.
    std::vector<TAlarm> ActiveForChannel(const std::string& channel) const;
    std::vector<TAlarmWatched> Watched() const;
    // Any thread: bumped at every raise, clear and acknowledgement, so that
    // a view redraws only when something changed.
    uint64_t Generation() const { return generation_.load(); }

private:
    mutable std::mutex mutex_;
    std::vector<TAlarm> active_;
    std::vector<TAlarmWatched> watched_;
    std::atomic<uint64_t> generation_{0};
};
