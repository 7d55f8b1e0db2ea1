#include "capture/CaptureLayer.h"

#include "capture/PortAudioCaptureLayer.h"

#include <atomic>

namespace {
std::atomic<TCaptureLayer*> installedLayer{nullptr};
}

TCaptureLayer& CaptureLayer()
{
    TCaptureLayer* layer = installedLayer.load(std::memory_order_acquire);
    if (layer != nullptr)
        return *layer;
    return TPortAudioCaptureLayer::Instance();
}

void SetCaptureLayer(TCaptureLayer* layer)
{
    installedLayer.store(layer, std::memory_order_release);
}
