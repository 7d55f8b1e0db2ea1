// Several capture layers behind one: the product's PortAudio devices and
// PulseAudio sources in one catalogue.
//
// Device numbers run through the layers in order: the first layer's devices
// keep their own numbers, the next layer's follow after the last of them,
// and so on. A number once given is kept: a device that a layer adds later
// (a PulseAudio source loaded, an ALSA card found on a refresh) is numbered
// after the last device of all layers, so that no layer's growth moves
// another's numbers. Every call goes to the layer that owns the device in question,
// or, for RecordStart and RecordFree, the current one. Each layer numbers
// its handles itself, so the combined layer hands out handles of its own and
// passes them to the TRecordProc in place of the layer's.
//
// Layer calls are serialised by a mutex; the capture callbacks never take
// it.
#pragma once

#include "capture/CaptureLayer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TCombinedCaptureLayer : public TCaptureLayer {
public:
    // The product layer: PortAudio first (so that device numbers stay as
    // they were before PulseAudio sources were listed), then PulseAudio,
    // whose list grows while it runs and so must be last: a source added at
    // its end moves no other device's number.
    static TCombinedCaptureLayer& Instance();

    // `layers` are not owned and must outlive this object.
    explicit TCombinedCaptureLayer(std::vector<TCaptureLayer*> layers);
    // Stops every stream still running, so that no callback can reach a
    // forgotten route.
    ~TCombinedCaptureLayer() override;
    TCombinedCaptureLayer(const TCombinedCaptureLayer&) = delete;
    TCombinedCaptureLayer& operator=(const TCombinedCaptureLayer&) = delete;

    // 2.4 when every layer says 2.4 (the first layer's low word), otherwise
    // the first version that is not.
    uint32_t GetVersion() override;
    bool RecordGetDeviceInfo(uint32_t device, std::string& name) override;
    bool RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details) override;
    bool RecordInit(int32_t device) override;
    uint32_t RecordStart(uint32_t freq, uint32_t chans, uint32_t flags, TRecordProc proc,
                         void* user) override;
    bool ChannelStop(uint32_t handle) override;
    bool RecordSetDevice(uint32_t device) override;
    bool RecordFree() override;
    // Every layer's Stop; true when all of them succeed.
    bool Stop() override;
    bool StreamFailed(uint32_t handle) override;
    void Refresh() override; // every layer's

private:
    // Where a combined device number lives.
    struct TPlace {
        TCaptureLayer* layer = nullptr;
        uint32_t device = 0; // the layer's own number
    };
    // One started stream: what the callback needs to call the caller's proc
    // with our handle, and where the stream lives.
    struct TRoute {
        uint32_t handle = 0;
        TRecordProc proc = nullptr;
        void* user = nullptr;
        TCaptureLayer* layer = nullptr;
        uint32_t layerHandle = 0;
        uint32_t device = 0; // combined number
    };

    static bool Forward(uint32_t layerHandle, const void* buffer, uint32_t length, void* route);
    // Numbers the devices the layers have added since the last look.
    void Grow();
    bool Locate(uint32_t device, TPlace& place);

    std::mutex lock;
    std::vector<TCaptureLayer*> layers;
    std::vector<TPlace> numbers;       // by combined number
    std::vector<std::string> names;    // by combined number: the name last seen
    std::vector<uint32_t> numbered;    // by layer: how many of its devices have a number
    int64_t current = -1; // combined number of the current device
    uint32_t nextHandle = 1;
    std::map<uint32_t, std::unique_ptr<TRoute>> routes;
};
