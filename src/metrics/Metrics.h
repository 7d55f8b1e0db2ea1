// The numbers a Prometheus server scrapes from /metrics. The tick hands in
// what it sees (Publish, about once a second) and the length of every tick
// (ObserveTick); recordings and device losses are counted from the
// recording-event hub; a web connection asks for the text (Exposition).
//
// Counters never go back: a channel set that is rebuilt or a device that is
// opened again starts its own counts from zero, and such a fall is taken as
// a fresh object whose counts add to what was seen before.
#pragma once

#include "alarms/Alarm.h"
#include "alarms/FreeSpaceProbe.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TRecordingEventSubscription;
struct TRecordingEvent;

struct TChannelSample { std::string name; int32_t levelDb = -60; bool recording = false, vox = false; uint64_t errors = 0; };
struct TDeviceSample { std::string name; bool up = false; uint64_t overruns = 0; };
struct TMetricsSample { std::vector<TChannelSample> channels; std::vector<TDeviceSample> devices;
  std::vector<TFreeSpaceReading> space; std::vector<TAlarmWatched> alarms; int32_t remoteConnections = 0; uint64_t indexBacklog = 0; };

// The version this program was built as, for kestrova_build_info.
std::string_view KestrovaVersion();

// A tick that starts longer than this after the start of the one before is late.
inline constexpr std::chrono::milliseconds kTickLateAfter{250};

// Whether a tick starting at `now` is late; `lastStart` (none before the
// first tick) becomes `now`.
bool TickStartsLate(std::optional<std::chrono::steady_clock::time_point>& lastStart,
                    std::chrono::steady_clock::time_point now);

class TMetrics {
public:
    // Upper bounds of the tick-duration buckets, in seconds.
    static constexpr std::array<double, 10> kTickBounds{.001, .0025, .005, .01, .025, .05, .1, .25, .5, 1};

    explicit TMetrics(std::string version);       // subscribes to the hub
    ~TMetrics();

    TMetrics(const TMetrics&) = delete;
    TMetrics& operator=(const TMetrics&) = delete;

    void Publish(TMetricsSample sample);          // main thread: a swap under the mutex
    void ObserveTick(double seconds, bool late);  // main thread: atomics only
    std::string Exposition() const;               // any thread: copy under the mutex, format outside it

private:
    // A count read from an object that may be remade: the total so far and
    // the object's own count at the last look.
    struct TRunning {
        uint64_t total = 0;
        uint64_t last = 0;
        void See(uint64_t value);
    };
    struct TState;

    void Heard(const TRecordingEvent& event); // under the hub's mutex

    const std::string version_;
    mutable std::mutex mutex_; // a leaf
    TMetricsSample sample_;
    std::map<std::string, TRunning> errors_;    // by channel
    std::map<std::string, TRunning> overruns_;  // by device
    std::map<std::string, uint64_t> recordings_; // by channel
    std::map<std::string, double> seconds_;      // by channel
    std::map<std::string, uint64_t> losses_;     // by device

    std::array<std::atomic<uint64_t>, kTickBounds.size() + 1> tickCounts_{};
    std::atomic<uint64_t> tickNanos_{0};
    std::atomic<uint64_t> ticksLate_{0};

    // Last: it goes first, so that no event arrives at a half-destroyed registry.
    std::unique_ptr<TRecordingEventSubscription> subscription_;
};
