/*
 * Keeps the counters and the latest tick sample that the /metrics text is built from. Recording
 * events arrive through Heard and the tick's sample through Publish, both under mutex_, while tick
 * durations go to atomics in ObserveTick so the tick never waits for a scrape. Exposition copies
 * everything under the lock, then sorts and formats outside it with TMetricsText, one family at a
 * time in name order. Counts taken from channels and devices that may be remade pass through
 * TRunning so that their totals never fall.
 */
#include "metrics/Metrics.h"

#include "metrics/MetricsText.h"
#include "recording/RecordingEvents.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

std::string_view KestrovaVersion()
{
    return KESTROVA_FILE_VERSION;
}

// Measures from the previous start, not the previous end, so a tick that itself ran long makes the
// next one late. Example: previous start at 0 ms and now at 260 ms is late, while now at 250 ms is
// not, because the test is strictly greater. With no previous start nothing is late.
bool TickStartsLate(std::optional<std::chrono::steady_clock::time_point>& lastStart,
                    std::chrono::steady_clock::time_point now)
{
    const bool late = lastStart && now - *lastStart > kTickLateAfter;
    lastStart = now;
    return late;
}

// Example: last 10 and value 15 adds 5; a value of 3 after a remake then adds all 3, since the new
// object began at zero; seeing 3 again adds nothing.
void TMetrics::TRunning::See(uint64_t value)
{
    // Below the last look: a new object counting from zero.
    total += value >= last ? value - last : value;
    last = value;
}

// subscription_ is made last, so every member the lambda reaches through `this` already exists
// when the first event can arrive.
TMetrics::TMetrics(std::string version)
    : version_(std::move(version)),
      subscription_(std::make_unique<TRecordingEventSubscription>(
          [this](const TRecordingEvent& event) { Heard(event); }))
{
}

// The reset runs in the body, before any member's destructor, so events stop while the maps and
// the mutex are still whole.
TMetrics::~TMetrics()
{
    subscription_.reset();
}

// Other event kinds return before the mutex is taken. Since the hub calls this under its own
// mutex, mutex_ is taken inside that one, which is why it stays a leaf.
void TMetrics::Heard(const TRecordingEvent& event)
{
    if (event.kind != TRecordingEventKind::Finished && event.kind != TRecordingEventKind::DeviceLost)
        return;
    std::lock_guard guard(mutex_);
    if (event.kind == TRecordingEventKind::Finished) {
        // operator[] starts a channel name never seen before at zero.
        ++recordings_[event.channel];
        seconds_[event.channel] += event.seconds;
    } else {
        ++losses_[event.device];
    }
}

// The raw counts are folded into the running totals before the swap. The lock covers a swap, not a
// copy, and the previous sample leaves in the by-value parameter. Names missing from this sample
// keep their entries.
void TMetrics::Publish(TMetricsSample sample)
{
    std::lock_guard guard(mutex_);
    for (const TChannelSample& channel : sample.channels)
        errors_[channel.name].See(channel.errors);
    for (const TDeviceSample& device : sample.devices)
        overruns_[device.name].See(device.overruns);
    std::swap(sample_, sample);
}

void TMetrics::ObserveTick(double seconds, bool late)
{
    // lower_bound finds the first bound not below `seconds`, so the buckets include their upper
    // bound. Example: 0.005 s lands in the 0.005 bucket and 0.006 s in the 0.01 bucket, while
    // anything over 1 s gets index 10, the extra slot above the last bound.
    const auto bucket = std::lower_bound(kTickBounds.begin(), kTickBounds.end(), seconds) - kTickBounds.begin();
    tickCounts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    // Kept as whole nanoseconds so that it can be a plain atomic add; 0.0123 s adds 12300000, and
    // a negative duration adds nothing.
    tickNanos_.fetch_add(static_cast<uint64_t>(std::llround(std::max(seconds, 0.0) * 1e9)),
                         std::memory_order_relaxed);
    if (late)
        ticksLate_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

template <class T>
void SortByName(std::vector<T>& items)
{
    // The sample comes in the channel set's order; sorting makes the output order stable between
    // scrapes.
    std::sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

// The names of the current sample and of every one counted so far.
template <class Items, class... Maps>
std::set<std::string> NamesOf(const Items& items, const Maps&... maps)
{
    // A std::set gives each name once, in sorted order. A channel or device that has left the
    // sample still appears here, so its counter keeps being reported.
    std::set<std::string> names;
    for (const auto& item : items)
        names.insert(item.name);
    (
        [&names](const auto& map) {
            for (const auto& entry : map)
                names.insert(entry.first);
        }(maps),
        ...);
    return names;
}

// Gives a value-initialised entry (0, or a TRunning with total 0) for a name that is in the sample
// but has not been counted yet, so a new device reports 0 losses.
template <class Map>
auto ValueIn(const Map& map, const std::string& name) -> typename Map::mapped_type
{
    const auto found = map.find(name);
    return found == map.end() ? typename Map::mapped_type{} : found->second;
}

} // namespace

// Everything guarded by the mutex is copied first, so the sorting and formatting below hold no
// lock. The atomics are each read on their own, without it.
std::string TMetrics::Exposition() const
{
    TMetricsSample sample;
    std::map<std::string, TRunning> errors, overruns;
    std::map<std::string, uint64_t> recordings, losses;
    std::map<std::string, double> seconds;
    {
        std::lock_guard guard(mutex_);
        sample = sample_;
        errors = errors_;
        overruns = overruns_;
        recordings = recordings_;
        seconds = seconds_;
        losses = losses_;
    }
    // One more slot than bounds, for the bucket above 1 s.
    std::array<uint64_t, kTickBounds.size() + 1> tickCounts{};
    for (std::size_t i = 0; i < tickCounts.size(); ++i)
        tickCounts[i] = tickCounts_[i].load(std::memory_order_relaxed);
    const double tickSeconds = static_cast<double>(tickNanos_.load(std::memory_order_relaxed)) / 1e9;
    const uint64_t late = ticksLate_.load(std::memory_order_relaxed);

    SortByName(sample.channels);
    SortByName(sample.devices);
    std::sort(sample.space.begin(), sample.space.end(),
              [](const TFreeSpaceReading& a, const TFreeSpaceReading& b) { return a.path < b.path; });
    // Alarms are ordered by their kind's name, then by subject.
    std::sort(sample.alarms.begin(), sample.alarms.end(), [](const TAlarmWatched& a, const TAlarmWatched& b) {
        return std::make_tuple(AlarmKindName(a.kind), std::string_view(a.subject)) <
               std::make_tuple(AlarmKindName(b.kind), std::string_view(b.subject));
    });
    const auto channel = [](const std::string& name) { return TMetricLabels{{"channel", name}}; };
    const auto device = [](const std::string& name) { return TMetricLabels{{"device", name}}; };

    TMetricsText text;
    text.Family("kestrova_alarm_active", "gauge", "Whether an alarm condition is active (1) or not (0).");
    for (const TAlarmWatched& alarm : sample.alarms) {
        TMetricLabels labels{{"kind", std::string(AlarmKindName(alarm.kind))}};
        const std::string_view subject = AlarmSubjectLabel(alarm.kind);
        // An empty subject label name means that this kind of alarm is written with no subject
        // label.
        if (!subject.empty())
            labels.emplace_back(subject, alarm.subject);
        text.Sample("kestrova_alarm_active", labels, uint64_t{alarm.active ? 1u : 0u});
    }
    text.Family("kestrova_build_info", "gauge", "The recorder's version, as a label; the value is always 1.");
    text.Sample("kestrova_build_info", {{"version", version_}}, uint64_t{1});
    text.Family("kestrova_channel_level_db", "gauge",
                "The channel's sound level in dB below full scale, -60 at the floor.");
    for (const TChannelSample& c : sample.channels)
        text.Sample("kestrova_channel_level_db", channel(c.name), static_cast<double>(c.levelDb));
    text.Family("kestrova_channel_recording", "gauge", "Whether the channel is recording (1) or not (0).");
    for (const TChannelSample& c : sample.channels)
        text.Sample("kestrova_channel_recording", channel(c.name), uint64_t{c.recording ? 1u : 0u});
    text.Family("kestrova_channel_vox_enabled", "gauge",
                "Whether the channel's voice-operated switch is on (1) or not (0).");
    for (const TChannelSample& c : sample.channels)
        text.Sample("kestrova_channel_vox_enabled", channel(c.name), uint64_t{c.vox ? 1u : 0u});
    text.Family("kestrova_device_losses_total", "counter", "Times the capture device was lost.");
    // Counters cover current devices and any counted before, from the copies taken under the lock.
    for (const std::string& name : NamesOf(sample.devices, losses))
        text.Sample("kestrova_device_losses_total", device(name), ValueIn(losses, name));
    text.Family("kestrova_device_overruns_total", "counter",
                "Times the capture device's buffer overflowed and sound was lost.");
    for (const std::string& name : NamesOf(sample.devices, overruns))
        text.Sample("kestrova_device_overruns_total", device(name), ValueIn(overruns, name).total);
    text.Family("kestrova_device_up", "gauge", "Whether the capture device is capturing (1) or not (0).");
    for (const TDeviceSample& d : sample.devices)
        text.Sample("kestrova_device_up", device(d.name), uint64_t{d.up ? 1u : 0u});
    text.Family("kestrova_index_queue_length", "gauge", "Recordings waiting to be written to the call index.");
    text.Sample("kestrova_index_queue_length", {}, sample.indexBacklog);
    text.Family("kestrova_recorded_seconds_total", "counter", "Seconds of sound in the recordings kept.");
    for (const std::string& name : NamesOf(sample.channels, seconds))
        text.Sample("kestrova_recorded_seconds_total", channel(name), ValueIn(seconds, name));
    text.Family("kestrova_recording_errors_total", "counter", "Failures of the channel's recorder.");
    for (const std::string& name : NamesOf(sample.channels, errors))
        text.Sample("kestrova_recording_errors_total", channel(name), ValueIn(errors, name).total);
    text.Family("kestrova_recordings_total", "counter", "Recordings finished and kept.");
    for (const std::string& name : NamesOf(sample.channels, recordings))
        text.Sample("kestrova_recordings_total", channel(name), ValueIn(recordings, name));
    text.Family("kestrova_remote_connections", "gauge", "Remote-control clients logged in.");
    // Cast because an int32 would be ambiguous between the double and uint64 overloads of Sample.
    text.Sample("kestrova_remote_connections", {}, static_cast<double>(sample.remoteConnections));
    text.Family("kestrova_storage_free_bytes", "gauge",
                "Free space on the file system of a channel folder, by its first folder.");
    for (const TFreeSpaceReading& reading : sample.space)
        text.Sample("kestrova_storage_free_bytes", {{"path", reading.path}}, reading.freeBytes);
    text.Family("kestrova_tick_duration_seconds", "histogram", "Time the recording heartbeat's ticks take.");
    // The per-bucket counts go in uncumulated, and Histogram sums them; tickSeconds becomes _sum.
    text.Histogram("kestrova_tick_duration_seconds", {}, kTickBounds, tickCounts, tickSeconds);
    text.Family("kestrova_tick_late_total", "counter",
                "Ticks that started more than 250 ms after the one before.");
    text.Sample("kestrova_tick_late_total", {}, late);
    return text.Text();
}
