#include "capture/CombinedCaptureLayer.h"

#include "capture/PortAudioCaptureLayer.h"
#include "capture/PulseCaptureLayer.h"

namespace {

// A layer's device count: its numbers are 0, 1, ... up to the first it
// refuses. Layers keep their device lists in tables (a number means the
// same device until a layer connects to its server afresh), so this is a
// walk through a table, cheap enough to do for every call.
uint32_t DeviceCount(TCaptureLayer& layer)
{
    std::string name;
    uint32_t n = 0;
    while (layer.RecordGetDeviceInfo(n, name))
        ++n;
    return n;
}

} // namespace

TCombinedCaptureLayer& TCombinedCaptureLayer::Instance()
{
    // The layers are made before this one, so they are destroyed after it.
    static TCombinedCaptureLayer instance([] {
        TPortAudioCaptureLayer& portAudio = TPortAudioCaptureLayer::Instance();
        TPulseCaptureLayer& pulse = TPulseCaptureLayer::Instance();
        portAudio.pulseServerSilent = [&pulse] { return pulse.ServerSilent(); };
        portAudio.pulseSourceGone = [&pulse](const std::string& name) { return pulse.SourceGone(name); };
        return std::vector<TCaptureLayer*>{&portAudio, &pulse};
    }());
    return instance;
}

TCombinedCaptureLayer::TCombinedCaptureLayer(std::vector<TCaptureLayer*> layers_)
    : layers(std::move(layers_)), numbered(layers.size(), 0)
{
}

TCombinedCaptureLayer::~TCombinedCaptureLayer()
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto& entry : routes)
        entry.second->layer->ChannelStop(entry.second->layerHandle);
    routes.clear();
}

bool TCombinedCaptureLayer::Forward(uint32_t /*layerHandle*/, const void* buffer, uint32_t length,
                                    void* route)
{
    // On the capture thread; the route does not change while its stream runs.
    const auto* r = static_cast<const TRoute*>(route);
    return r->proc(r->handle, buffer, length, r->user);
}

void TCombinedCaptureLayer::Grow()
{
    for (size_t i = 0; i < layers.size(); ++i) {
        const uint32_t count = DeviceCount(*layers[i]);
        for (; numbered[i] < count; ++numbered[i]) {
            numbers.push_back({layers[i], numbered[i]});
            std::string name;
            layers[i]->RecordGetDeviceInfo(numbered[i], name);
            names.push_back(std::move(name));
        }
    }
}

bool TCombinedCaptureLayer::Locate(uint32_t device, TPlace& place)
{
    Grow();
    if (device >= numbers.size())
        return false;
    place = numbers[device];
    return true;
}

uint32_t TCombinedCaptureLayer::GetVersion()
{
    std::lock_guard<std::mutex> guard(lock);
    uint32_t first = 0x02040000u;
    for (size_t i = 0; i < layers.size(); ++i) {
        const uint32_t version = layers[i]->GetVersion();
        if ((version >> 16) != 0x0204)
            return version;
        if (i == 0)
            first = version;
    }
    return first;
}

// A number whose layer no longer lists the device (its server listed its
// sources afresh, and fewer) stays, under the name last seen, not present.
bool TCombinedCaptureLayer::RecordGetDeviceInfo(uint32_t device, std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    TPlace place;
    if (!Locate(device, place))
        return false;
    if (place.layer->RecordGetDeviceInfo(place.device, name))
        names[device] = name;
    else
        name = names[device];
    return true;
}

bool TCombinedCaptureLayer::RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details)
{
    std::lock_guard<std::mutex> guard(lock);
    TPlace place;
    if (!Locate(device, place))
        return false;
    if (place.layer->RecordGetDeviceDetails(place.device, details)) {
        names[device] = details.name;
        return true;
    }
    details = TCaptureDeviceDetails{};
    details.name = names[device];
    details.present = false;
    return true;
}

bool TCombinedCaptureLayer::RecordInit(int32_t device)
{
    std::lock_guard<std::mutex> guard(lock);
    TPlace place;
    if (device < 0 || !Locate(static_cast<uint32_t>(device), place) ||
        !place.layer->RecordInit(static_cast<int32_t>(place.device)))
        return false;
    current = device;
    return true;
}

uint32_t TCombinedCaptureLayer::RecordStart(uint32_t freq, uint32_t chans, uint32_t flags,
                                            TRecordProc proc, void* user)
{
    std::lock_guard<std::mutex> guard(lock);
    TPlace place;
    if (current < 0 || proc == nullptr || !Locate(static_cast<uint32_t>(current), place))
        return 0;
    while (routes.count(nextHandle) != 0 || nextHandle == 0)
        ++nextHandle;
    // Complete before the stream starts: its first block may come at once.
    auto route = std::make_unique<TRoute>();
    route->handle = nextHandle;
    route->proc = proc;
    route->user = user;
    route->layer = place.layer;
    route->device = static_cast<uint32_t>(current);
    route->layerHandle = place.layer->RecordStart(freq, chans, flags, &Forward, route.get());
    if (route->layerHandle == 0)
        return 0;
    const uint32_t handle = nextHandle++;
    routes[handle] = std::move(route);
    return handle;
}

bool TCombinedCaptureLayer::ChannelStop(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = routes.find(handle);
    if (it == routes.end())
        return false;
    const bool stopped = it->second->layer->ChannelStop(it->second->layerHandle);
    routes.erase(it);
    return stopped;
}

bool TCombinedCaptureLayer::RecordSetDevice(uint32_t device)
{
    std::lock_guard<std::mutex> guard(lock);
    TPlace place;
    if (!Locate(device, place) || !place.layer->RecordSetDevice(place.device))
        return false;
    current = device;
    return true;
}

bool TCombinedCaptureLayer::RecordFree()
{
    std::lock_guard<std::mutex> guard(lock);
    TPlace place;
    if (current < 0 || !Locate(static_cast<uint32_t>(current), place) || !place.layer->RecordFree())
        return false;
    // The layer has closed the device's streams.
    for (auto it = routes.begin(); it != routes.end();) {
        if (it->second->device == current)
            it = routes.erase(it);
        else
            ++it;
    }
    current = -1;
    return true;
}

bool TCombinedCaptureLayer::Stop()
{
    std::lock_guard<std::mutex> guard(lock);
    bool all = true;
    for (TCaptureLayer* layer : layers)
        all = layer->Stop() && all;
    return all;
}

bool TCombinedCaptureLayer::StreamFailed(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = routes.find(handle);
    return it != routes.end() && it->second->layer->StreamFailed(it->second->layerHandle);
}

void TCombinedCaptureLayer::Refresh()
{
    std::lock_guard<std::mutex> guard(lock);
    for (TCaptureLayer* layer : layers)
        layer->Refresh();
}
