#include "capture/RecDevices.h"

#include "capture/CaptureLayer.h"
#include "capture/RecDevInfoList.h"
#include "config/Conf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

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
    // Each side goes into its ring as one block, published once. The loops
    // are kept plain (a copy when there is no gain): they run for every
    // sample of every device.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const uint32_t frames = length / 4;
    const auto store = [&](TSampleRing& ring, size_t offset, int32_t gainDb, double factor) {
        const unsigned char* from = bytes + offset;
        ring.AppendInPlace(frames, [&](std::span<int16_t> span) {
            int16_t* to = span.data();
            const size_t n = span.size();
            if (gainDb == 0) {
                for (size_t k = 0; k < n; ++k)
                    std::memcpy(to + k, from + 4 * k, sizeof(int16_t));
            } else {
                for (size_t k = 0; k < n; ++k) {
                    int16_t sample;
                    std::memcpy(&sample, from + 4 * k, sizeof sample);
                    to[k] = ApplyGain(sample, gainDb, factor);
                }
            }
            from += 4 * n;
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

void TRecDevices::BuildFromConf(const TConf& conf)
{
    for (const auto& confDevice : conf.devices) {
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

bool TRecDevices::Start(TRecDeviceData& device)
{
    TCaptureLayer& layer = CaptureLayer();
    device.recordHandle = 0;
    device.ready = false;
    if (device.deviceNumber == -1 || !layer.RecordInit(device.deviceNumber))
        return false;
    device.recordHandle = layer.RecordStart(static_cast<uint32_t>(device.sampleRate), 2, 0,
                                            &TRecDevices::RecordCallback, &device);
    device.ready = device.recordHandle != 0;
    return device.ready;
}

bool TRecDevices::Close(TRecDeviceData& device)
{
    TCaptureLayer& layer = CaptureLayer();
    bool selected = true;
    if (device.recordHandle != 0)
        layer.ChannelStop(device.recordHandle);
    if (device.ready) {
        selected = layer.RecordSetDevice(static_cast<uint32_t>(device.deviceNumber));
        layer.RecordFree();
    }
    device.recordHandle = 0;
    device.ready = false;
    return selected;
}

int32_t TRecDevices::CatalogueNumber(const std::string& name) const
{
    const int32_t position = catalogue_ != nullptr ? catalogue_->FindByStoredName(name) : -1;
    return position < 0 ? -1 : catalogue_->ItemAt(position)->deviceNumber;
}

void TRecDevices::OpenAll(const TConf& conf)
{
    BuildFromConf(conf);
    for (const auto& item : items) {
        TRecDeviceData& device = *item;
        device.rings[0].Reset();
        device.rings[1].Reset();
        device.deviceNumber = CatalogueNumber(device.name);
        if (Start(device))
            continue;
        // Not there yet (a USB card still on its way, a sound server not up):
        // the watch reports it at its first look and keeps trying. A device
        // that opened but did not start stays initialised, as it always
        // has; the layers take a second initialisation.
        device.lost = true;
        device.missingAtStart = true;
        device.lostReason = device.deviceNumber == -1 ? "not found" : "did not start";
        device.nextRetryMs = -1; // set at the first look
    }
}

bool TRecDevices::Reopen(TRecDeviceData& device, bool& listed)
{
    // The system's list may have changed while the device was away (a
    // sound server that came back lists its sources afresh, in its order),
    // and a device it does not list is not there: its old number may be
    // another device's now.
    if (catalogue_ != nullptr) {
        // Once per pass, however many devices are retried in it.
        if (!listed)
            catalogue_->Enumerate();
        listed = true;
        device.deviceNumber = CatalogueNumber(device.name);
    }
    // The old stream is stopped, so nothing writes the rings now; the new
    // one goes on from the same write positions, and the recorders that
    // are bound again start reading there.
    if (Start(device))
        return true;
    // A device that opened but did not start is freed again, so that the
    // next try starts from nothing.
    if (device.deviceNumber != -1 &&
        CaptureLayer().RecordSetDevice(static_cast<uint32_t>(device.deviceNumber)))
        CaptureLayer().RecordFree();
    return false;
}

std::vector<TDeviceChange> TRecDevices::Watch(int64_t nowMs)
{
    std::vector<TDeviceChange> changes;
    TCaptureLayer& layer = CaptureLayer();
    bool listed = false;
    for (const auto& item : items) {
        TRecDeviceData& device = *item;
        if (device.lost) {
            if (device.nextRetryMs < 0) {
                device.nextRetryMs = nowMs + kRetryMs;
                changes.push_back({&device, true, device.lostReason, true});
                continue;
            }
            if (nowMs < device.nextRetryMs)
                continue;
            device.nextRetryMs = nowMs + kRetryMs;
            if (!Reopen(device, listed))
                continue;
            const bool first = device.missingAtStart;
            device.missingAtStart = false;
            device.lost = false;
            device.lostReason.clear();
            device.lastWrite = device.rings[0].WritePosition();
            device.lastMoveMs = nowMs;
            changes.push_back({&device, false, {}, first});
            continue;
        }
        // A device that never opened is for the devices dialog, and one with
        // no stream of the layer's has nothing to watch.
        if (!device.ready || device.recordHandle == 0)
            continue;
        const uint32_t position = device.rings[0].WritePosition();
        if (!device.watched || position != device.lastWrite) {
            device.watched = true;
            device.lastWrite = position;
            device.lastMoveMs = nowMs;
        }
        std::string reason;
        if (layer.StreamFailed(device.recordHandle))
            reason = "capture stream ended";
        else if (nowMs - device.lastMoveMs >= kSilenceLimitMs)
            reason = "no samples for " + std::to_string(kSilenceLimitMs / 1000) + " s";
        if (reason.empty())
            continue;
        Close(device);
        device.lost = true;
        device.lostReason = reason;
        device.nextRetryMs = nowMs + kRetryMs;
        changes.push_back({&device, true, reason});
    }
    return changes;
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
    for (const auto& device : items) {
        const bool wasReady = device->ready;
        if (Close(*device) || !wasReady)
            continue;
        const std::string message = "Error BASS_RecordSetDevice() for " + device->name;
        if (errorReporter)
            errorReporter(message);
        else
            std::cerr << message << std::endl;
    }
    items.clear();
}
