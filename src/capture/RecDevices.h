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
