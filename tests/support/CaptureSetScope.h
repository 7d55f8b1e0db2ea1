// A capture set for the suites below the channel set, made and freed
// through the same piece the program owns it with, and devices that a test
// fills by hand instead of a capture layer.
#pragma once

#include "capture/RecDevices.h"

#include <cstdint>
#include <memory>
#include <string>

// Adds a device that is ready for a recorder to bind to but was never
// started: its rings are the test's to fill.
inline TRecDeviceData& AddIdleDevice(TRecDevices& set, const std::string& name, int32_t sampleRate)
{
    auto device = std::make_unique<TRecDeviceData>();
    device->name = name;
    device->sampleRate = sampleRate;
    device->ready = true;
    TRecDeviceData& added = *device;
    set.items.push_back(std::move(device));
    return added;
}

// Takes out the devices that are ready but were never started, before the
// set is freed: there is nothing to stop or free for them, and the capture
// layer, never asked for them, must not be told to.
inline void DropIdleDevices(TRecDevices& set)
{
    std::erase_if(set.items, [](const std::unique_ptr<TRecDeviceData>& device) {
        return device->ready && device->recordHandle == 0;
    });
}

// An empty capture set for recorders to bind in while the scope lives.
class TCaptureSetScope {
public:
    TCaptureSetScope() = default;
    ~TCaptureSetScope() { DropIdleDevices(set_); }

    TCaptureSetScope(const TCaptureSetScope&) = delete;
    TCaptureSetScope& operator=(const TCaptureSetScope&) = delete;

    TRecDevices& Set() { return set_; }
    TRecDeviceData& AddIdle(const std::string& name, int32_t sampleRate)
    {
        return AddIdleDevice(set_, name, sampleRate);
    }

private:
    TRecDevices set_;
};
