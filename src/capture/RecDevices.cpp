#include "capture/RecDevices.h"

#include "capture/CaptureLayer.h"
#include "capture/RecDevInfoList.h"
#include "config/Conf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

TRecDevices* RecDevices = nullptr;

std::function<void(const std::string&)> TRecDevices::errorReporter =
    [](const std::string& message) { std::cerr << message << std::endl; };

namespace {

// The dB test is on the configured whole number, so 0 dB is an exact copy
// (-32768 included) whatever the factor holds.
inline int16_t ApplyGain(int16_t sample, int32_t gainDb, double factor)
{
    if (gainDb == 0)
        return sample;
    // nearbyint rounds halves to even in the default rounding mode, which
    // capture threads never change.
    double v = std::nearbyint(static_cast<double>(sample) * factor);
    if (v > 32767.0)
        v = 32767.0;
    else if (v < -32767.0)
        v = -32767.0;
    return static_cast<int16_t>(v);
}

// 10^(dB/20), kept finite: a gain in a hand-edited settings file can be so
// large that the power overflows, and an infinite factor times a silent
// sample is no number. A factor this large clips every sample but 0 anyway.
double GainFactor(int32_t gainDb)
{
    return std::min(std::pow(10.0, gainDb / 20.0), 65536.0);
}

} // namespace

void TRecDevices::StoreFrames(TRecDeviceData& device, const void* buffer, uint32_t length)
{
    // Each side goes into its ring as one block, published once.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const uint32_t frames = length / 4;
    const auto store = [&](TSampleRing& ring, size_t offset, int32_t gainDb, double factor) {
        ring.AppendEach(frames, [&](uint32_t i) {
            int16_t sample;
            std::memcpy(&sample, bytes + 4 * static_cast<size_t>(i) + offset, sizeof sample);
            return ApplyGain(sample, gainDb, factor);
        });
    };
    store(device.rings[0], 0, device.gainL, device.gainFactorL);
    store(device.rings[1], 2, device.gainR, device.gainFactorR);
}

bool TRecDevices::RecordCallback(uint32_t /*handle*/, const void* buffer, uint32_t length,
                                 void* user)
{
    // Real-time path: no allocation, no lock, no logging.
    auto* device = static_cast<TRecDeviceData*>(user);
    if (device == nullptr || buffer == nullptr)
        return true;
    StoreFrames(*device, buffer, length);
    return true;
}

void TRecDevices::BuildFromConf()
{
    for (const auto& confDevice : Conf->devices) {
        auto device = std::make_unique<TRecDeviceData>();
        device->name = confDevice->name;
        device->sampleRate = confDevice->sampleRate;
        device->gainL = confDevice->gainL;
        device->gainR = confDevice->gainR;
        device->gainFactorL = GainFactor(device->gainL);
        device->gainFactorR = GainFactor(device->gainR);
        device->ready = false;
        items.push_back(std::move(device));
    }
}

void TRecDevices::OpenAll()
{
    BuildFromConf();
    TCaptureLayer& layer = CaptureLayer();
    for (size_t i = 0; i < items.size(); ++i) {
        TRecDeviceData& device = *items[i];
        device.rings[0].writeIndex.store(0, std::memory_order_relaxed);
        device.rings[1].writeIndex.store(0, std::memory_order_relaxed);
        device.recordHandle = 0;
        device.ready = false;

        const int32_t position =
            RecDevInfoList != nullptr ? RecDevInfoList->FindByStoredName(device.name) : -1;
        device.deviceNumber = position < 0 ? -1 : RecDevInfoList->ItemAt(position)->deviceNumber;
        if (device.deviceNumber == -1)
            continue;
        if (!layer.RecordInit(device.deviceNumber))
            continue;
        device.recordHandle = layer.RecordStart(static_cast<uint32_t>(device.sampleRate), 2, 0,
                                                &TRecDevices::RecordCallback, &device);
        device.ready = device.recordHandle != 0;
    }
}

int32_t TRecDevices::IndexOfName(const std::string& text) const
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i]->name == text)
            return static_cast<int32_t>(i);
    return -1;
}

TRecDevices::~TRecDevices()
{
    TCaptureLayer& layer = CaptureLayer();
    for (const auto& device : items) {
        if (device->recordHandle != 0)
            layer.ChannelStop(device->recordHandle);
        if (device->ready) {
            if (!layer.RecordSetDevice(static_cast<uint32_t>(device->deviceNumber)) &&
                errorReporter)
                errorReporter("Error BASS_RecordSetDevice() for " + device->name);
            layer.RecordFree();
        }
    }
    items.clear();
}
