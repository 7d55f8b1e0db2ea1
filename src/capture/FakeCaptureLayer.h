// A capture layer for tests: no sound hardware, every call recorded, and
// captured blocks pushed in by the test itself.
//
// Use:
//   TFakeCaptureLayer fake;
//   fake.deviceNames = {"Line In", "Mic"};   // device 0, 1, ...
//   fake.failStart.insert(1);                 // RecordStart on device 1 gives 0
//   SetCaptureLayer(&fake);                   // ... and SetCaptureLayer(nullptr) after
//   ... code under test ...
//   fake.Fire(fake.HandleOf(0), frames, 4);   // runs the stored callback now
//   EXPECT_EQ(fake.calls, (std::vector<std::string>{"RecordInit(0)", ...}));
//
// Calls are recorded as text, in order:
//   "GetVersion", "RecordGetDeviceInfo(<n>)", "RecordInit(<n>)",
//   "RecordStart(<freq>,<chans>,<flags>)", "ChannelStop(<handle>)",
//   "RecordSetDevice(<n>)", "RecordFree", "Stop".
// RecordFree also appends the device it freed (the current one) to `freed`.
//
// Handles are 1, 2, 3, ... in the order of successful starts. Fire is not a
// library call and is not recorded, and neither is StreamFailed, which the
// main thread polls. RecordGetDeviceDetails records the RecordGetDeviceInfo
// it is built on. All members may be read by the test at
// any time the code under test is not running on another thread; Fire may be
// called from any thread.
#pragma once

#include "capture/CaptureLayer.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class TFakeCaptureLayer : public TCaptureLayer {
public:
    // ---- set by the test before use ----
    std::vector<std::string> deviceNames; // reported as devices 0, 1, 2, ...
    uint32_t version = 0x02040000;
    std::set<int32_t> failInit;      // RecordInit(n) fails for these devices
    std::set<int32_t> failStart;     // RecordStart on these devices returns 0
    std::set<int32_t> failSetDevice; // RecordSetDevice(n) fails for these
    // Details beyond the name, by device; the name comes from deviceNames.
    std::map<int32_t, TCaptureDeviceDetails> deviceDetails;
    std::set<uint32_t> failedStreams; // StreamFailed(handle) is true for these while not stopped

    // ---- what happened ----
    struct TStream {
        uint32_t handle = 0;
        int32_t device = -1;
        uint32_t freq = 0;
        uint32_t chans = 0;
        uint32_t flags = 0;
        TRecordProc proc = nullptr;
        void* user = nullptr;
        bool stopped = false; // ChannelStop, Stop or RecordFree ended it
    };
    std::vector<std::string> calls;  // every layer call, see above
    std::vector<TStream> streams;    // every successful start
    std::vector<int32_t> freed;      // device freed by each RecordFree (-1: none current)
    std::set<int32_t> initialised;   // devices initialised and not yet freed
    int32_t currentDevice = -1;

    // Calls whose text begins with `prefix` ("RecordInit" counts every init).
    int CountCalls(const std::string& prefix) const;
    // The handle of the last stream started on `device`, 0 if none.
    uint32_t HandleOf(int32_t device) const;
    // Hands `frameCount` interleaved stereo frames (left, right, left, ...) to
    // the callback of `handle`, synchronously on the calling thread. Returns
    // false without calling anything when the handle is unknown or stopped.
    bool Fire(uint32_t handle, const int16_t* frames, uint32_t frameCount);
    // Forgets the recorded calls (to check only what follows).
    void ClearCalls() { calls.clear(); }

    uint32_t GetVersion() override;
    bool RecordGetDeviceInfo(uint32_t device, std::string& name) override;
    bool RecordInit(int32_t device) override;
    uint32_t RecordStart(uint32_t freq, uint32_t chans, uint32_t flags, TRecordProc proc,
                         void* user) override;
    bool ChannelStop(uint32_t handle) override;
    bool RecordSetDevice(uint32_t device) override;
    bool RecordFree() override;
    bool Stop() override;
    bool RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details) override;
    bool StreamFailed(uint32_t handle) override;

private:
    // Held while a callback runs, so that a stop returns only after it.
    mutable std::recursive_mutex fireLock;
    TStream* Find(uint32_t handle);
};
