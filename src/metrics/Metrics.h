// The program's metrics for Prometheus. The tick hands over a sample about
// once a second and the time of every tick; the recording events are counted
// as they happen; a scrape from any thread formats the lot. The registry's
// mutex is a leaf (it is taken under the event hub's by the counting).
#pragma once

#include "alarms/Alarm.h"
#include "alarms/FreeSpaceProbe.h"
#include "recording/RecordingEvents.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct TChannelSample {
    std::string name;
    int32_t levelDb = -60;
    bool recording = false;
    bool vox = false;
    uint64_t errors = 0; // the recorder's failures, as counted by its object
};

struct TDeviceSample {
    std::string name;
    bool up = false;
    uint64_t overruns = 0; // as counted by the device's object
};

struct TMetricsSample {
    std::vector<TChannelSample> channels;
    std::vector<TDeviceSample> devices;
    std::vector<TFreeSpaceReading> space;
    std::vector<TAlarmWatched> alarms;
    int32_t remoteConnections = 0;
    uint64_t indexBacklog = 0;
};

class TMetrics {
public:
    explicit TMetrics(std::string version); // subscribes to the recording events
    ~TMetrics();
    TMetrics(const TMetrics&) = delete;
    TMetrics& operator=(const TMetrics&) = delete;

    // Main thread.
    void Publish(TMetricsSample sample);
    // Main thread, every tick: how long it took, and whether it came late.
    void ObserveTick(double seconds, bool late);
    // Any thread: the text format, version 0.0.4.
    std::string Exposition() const;

private:
    std::string version_;
    mutable std::mutex mutex_;
    TMetricsSample sample_;
};
