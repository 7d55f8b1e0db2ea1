/*
 * Keeps the active alarms in a vector, with at most one per kind and subject, together with the
 * list of watched conditions and a generation counter. Raise and Clear change the list and bump
 * the generation under the mutex, then log the edge and publish it after the lock is released.
 * Acknowledge marks an alarm in place and logs it without publishing anything. Readers get copies.
 */
#include "alarms/AlarmBook.h"

#include "platform/EventLog.h"
#include "recording/RecordingEvents.h"

#include <algorithm>

namespace {

// Kind name followed by the quoted subject; for example, the index alarm's empty subject gives
// index_down "".
std::string Named(TAlarmKind kind, const std::string& subject)
{
    return std::string(AlarmKindName(kind)) + " \"" + subject + "\"";
}

// Start and end both carry the raise time, so a cleared event is stamped with when the alarm
// began.
void PublishEdge(TRecordingEventKind edge, const TAlarm& alarm)
{
    TRecordingEvent event;
    event.kind = edge;
    event.alarmKind = std::string(AlarmKindName(alarm.kind));
    event.subject = alarm.subject;
    event.text = alarm.text;
    event.start = alarm.since;
    event.end = alarm.since;
    RecordingEvents().Publish(event);
}

} // namespace

void TAlarmBook::Raise(TAlarm alarm)
{
    {
        std::lock_guard lock(mutex_);
        // A second raise of the same kind and subject returns before logging or publishing, so
        // each edge is told once.
        for (const TAlarm& active : active_)
            if (active.kind == alarm.kind && active.subject == alarm.subject)
                return;
        // A new alarm always starts unacknowledged, whatever the caller passed in.
        alarm.acknowledged = false;
        active_.push_back(alarm);
        ++generation_;
    }
    LogEvent(TLogLevel::Warning, "Alarm raised: " + Named(alarm.kind, alarm.subject) + ": " + alarm.text);
    PublishEdge(TRecordingEventKind::AlarmRaised, alarm);
}

void TAlarmBook::Clear(TAlarmKind kind, const std::string& subject)
{
    TAlarm cleared;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(active_.begin(), active_.end(), [&](const TAlarm& active) {
            return active.kind == kind && active.subject == subject;
        });
        if (it == active_.end())
            return;
        // Moved out before the erase so the published clear keeps the raised text and time.
        cleared = std::move(*it);
        active_.erase(it);
        ++generation_;
    }
    LogEvent(TLogLevel::Notice, "Alarm cleared: " + Named(kind, subject));
    PublishEdge(TRecordingEventKind::AlarmCleared, cleared);
}

void TAlarmBook::SetWatched(std::vector<TAlarmWatched> watched)
{
    std::lock_guard lock(mutex_);
    // Replaced whole at every step; Watched hands out copies for the metrics.
    watched_ = std::move(watched);
}

bool TAlarmBook::Acknowledge(TAlarmKind kind, const std::string& subject, const std::string& who)
{
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(active_.begin(), active_.end(), [&](const TAlarm& active) {
            return active.kind == kind && active.subject == subject;
        });
        // A repeat acknowledgement leaves the generation alone, so views do not redraw for it.
        if (it == active_.end() || it->acknowledged)
            return false;
        it->acknowledged = true;
        ++generation_;
    }
    LogEvent(TLogLevel::Info, "Alarm acknowledged: " + Named(kind, subject) + " (" + who + ")");
    return true;
}

std::vector<TAlarm> TAlarmBook::Active() const
{
    std::lock_guard lock(mutex_);
    // Appending in Raise keeps this copy oldest first.
    return active_;
}

std::vector<TAlarm> TAlarmBook::ActiveForChannel(const std::string& channel) const
{
    std::vector<TAlarm> found;
    std::lock_guard lock(mutex_);
    for (const TAlarm& alarm : active_)
        if (alarm.subject == channel && AlarmSubjectLabel(alarm.kind) == "channel")
            found.push_back(alarm);
    return found;
}

std::vector<TAlarmWatched> TAlarmBook::Watched() const
{
    std::lock_guard lock(mutex_);
    return watched_;
}
