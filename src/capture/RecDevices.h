// The opened capture devices, each with a ring of its left and its right
// samples, software gain applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kRingSamples = 2048000;

// One side of one device. Single writer (the capture callback), readers on
// the main thread.
struct TSampleRing {
    std::unique_ptr<int16_t[]> samples;
    // The slot the next sample goes to. The writer stores the sample first
    // and then publishes the new index with a release store; a reader loads
    // it with acquire and reads only slots behind it. The index wraps before
    // it is published, so it is always below kRingSamples; a reader treats
    // kRingSamples as slot 0 all the same.
    std::atomic<uint32_t> writeIndex{0};
};

class TRecDeviceData {
public:
    TRecDeviceData();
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
};

class TRecDevices {
public:
    ~TRecDevices(); // stops, selects and frees every device, then the records
    std::vector<std::unique_ptr<TRecDeviceData>> items;

    void BuildFromConf(); // from the global Conf
    void OpenAll();       // BuildFromConf, then opens each through RecDevInfoList
    int Count() const { return static_cast<int>(items.size()); }
    TRecDeviceData* ItemAt(int position) const { return items[position].get(); }
    int32_t IndexOfName(const std::string& text) const;

    // Capture callback: `user` is the device's record. The record outlives
    // its handle: the set's teardown stops every handle before it frees
    // the records.
    static bool RecordCallback(uint32_t handle, const void* buffer, uint32_t length, void* user);

    // Stores one block of interleaved stereo frames in `device`'s rings with
    // its gains applied; what RecordCallback does once it has found the device.
    static void StoreFrames(TRecDeviceData& device, const void* buffer, uint32_t length);

    // Shows an error that teardown must report and waits until the user has
    // seen it. The GUI installs a message box; the default writes to stderr.
    static std::function<void(const std::string&)> errorReporter;
};

// The open capture set: a view of the one TProgram (src/app/Program.h)
// owns, set while it exists, for the recorders that bind to its devices.
// Not owned here.
extern TRecDevices* RecDevices;
