/*
 * Keeps the installed layer in an atomic pointer: SetCaptureLayer publishes it with release order,
 * and CaptureLayer reads it with acquire order and falls back to the combined layer when none is
 * set.
 */
#include "capture/CaptureLayer.h"

#include "capture/CombinedCaptureLayer.h"

#include <atomic>

namespace {
std::atomic<TCaptureLayer*> installedLayer{nullptr};
}

bool TCaptureLayer::RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details)
{
    std::string name;
    if (!RecordGetDeviceInfo(device, name))
        return false;
    // Resets every field first, so details from an earlier call do not survive; only the name is
    // filled.
    details = TCaptureDeviceDetails{};
    details.name = std::move(name);
    return true;
}

TCaptureLayer& CaptureLayer()
{
    TCaptureLayer* layer = installedLayer.load(std::memory_order_acquire);
    if (layer != nullptr)
        return *layer;
    return TCombinedCaptureLayer::Instance();
}

void SetCaptureLayer(TCaptureLayer* layer)
{
    installedLayer.store(layer, std::memory_order_release);
}
