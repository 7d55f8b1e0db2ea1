// The opened capture devices, each with a ring of its left and its right
// samples, software gain applied.
#pragma once

#include "capture/SampleRing.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TRecDeviceData {
public:
    std::string name;
    int32_t deviceNumber = -1;
    int32_t sampleRate = 11025;
    double gainFactorL = 1.0;
    double gainFactorR = 1.0;
    int32_t gainL = 0;
    int32_t gainR = 0;
    bool ready = false;
    uint32_t recordHandle = 0;
    TSampleRing rings[2]; // 0 left, 1 right

    // What the watch keeps of the device (main thread only). A device that
    // captured once is watched: when it is lost its stream is closed and it
    // is opened again every TRecDevices::kRetryMs, into the same rings.
    bool watched = false;
    bool lost = false;
    std::string lostReason;
    uint32_t lastWrite = 0; // the left ring's write position at the last look
    int64_t lastMoveMs = 0; // when that position last moved
    int64_t nextRetryMs = 0;
    // The device did not open when the set was made; it is tried like a
    // lost one until it appears. Cleared once it has captured.
    bool missingAtStart = false;

    // Overruns: a recorder of the device fell more than a ring behind (the
    // main thread held up for minutes) and sound it had not read was
    // overwritten. Counted once per episode, which lasts from the first
    // recorder found overrun until one of the device's recorders has caught
    // up again; `overrunning` while it lasts. Written by the recorders on
    // the main thread; the count may be read from any thread.
    std::atomic<uint32_t> overruns{0};
    bool overrunning = false;
};

// A device the watch found lost, or capturing again.
struct TDeviceChange {
    TRecDeviceData* device = nullptr;
    bool lost = false; // false: restored (or there at last)
    std::string reason; // why it was lost
    // For a loss: the device has been missing since the set was made, and
    // this is the first look at it. For a restore: it had never captured.
    bool atStart = false;
};

class TConf;
class TRecDevInfoList;

class TRecDevices {
public:
    // `catalogue` (not owned, may be null) names the devices to open; it
    // must outlive the set.
    explicit TRecDevices(TRecDevInfoList* catalogue = nullptr) : catalogue_(catalogue) {}
    ~TRecDevices(); // stops, selects and frees every device, then the records

    TRecDevices(const TRecDevices&) = delete;
    TRecDevices& operator=(const TRecDevices&) = delete;

    std::vector<std::unique_ptr<TRecDeviceData>> items;

    void BuildFromConf(const TConf& conf);
    void OpenAll(const TConf& conf); // BuildFromConf, then opens each through the catalogue
    int Count() const { return static_cast<int>(items.size()); }
    TRecDeviceData* ItemAt(int position) const { return items[position].get(); }
    int32_t IndexOfName(const std::string& text) const;

    // A device that delivers nothing for this long while it is ready is
    // lost, and a lost one is tried again this often.
    static constexpr int64_t kSilenceLimitMs = 2000;
    static constexpr int64_t kRetryMs = 2000;

    // One look at every device that captured once, at `nowMs` on a
    // monotonic clock: a failed stream or one that stopped delivering
    // samples makes its device lost (its stream stopped and freed, `ready`
    // false); a lost device whose retry time has come is opened again by
    // name, with the same rings and write positions. A device that did not
    // open with the set counts as lost from the start: the first look
    // reports it (atStart) and it is retried the same way, so that a card
    // plugged in or a sound server started later is picked up. Returns what
    // changed, each loss and each restore once. Main thread, under the
    // Configuration lock, so that no recorder reads a device while it is
    // reopened.
    std::vector<TDeviceChange> Watch(int64_t nowMs);

    // Capture callback: `user` is the device's record. The record outlives
    // its handle: the set's teardown stops every handle before it frees
    // the records.
    static bool RecordCallback(uint32_t handle, const void* buffer, uint32_t length, void* user);

    // Stores one block of interleaved stereo frames in `device`'s rings with
    // its gains applied; what RecordCallback does once it has found the device.
    static void StoreFrames(TRecDeviceData& device, const void* buffer, uint32_t length);

    // Shows an error that teardown must report and waits until the user has
    // seen it. The GUI installs a message box; the default writes to stderr.
    std::function<void(const std::string&)> errorReporter;

private:
    // Initialises and starts `device` (deviceNumber set); sets `ready`.
    static bool Start(TRecDeviceData& device);
    // Stops the stream of `device` and frees the device when it was ready;
    // false when the device could not be selected for freeing.
    static bool Close(TRecDeviceData& device);
    // Opens a lost device again: by its name in a fresh catalogue (under
    // its last number when there is no catalogue).
    // `listed` says whether this pass has read the catalogue afresh already.
    bool Reopen(TRecDeviceData& device, bool& listed);
    // The catalogue number of the device a stored name means, -1 when none.
    int32_t CatalogueNumber(const std::string& name) const;

    TRecDevInfoList* catalogue_;
};
