// The product capture layer, on PortAudio.
//
// Devices are the PortAudio devices that have at least one input channel,
// numbered from 0 in PortAudio's order. PortAudio is initialised on first
// use and terminated when the process ends. PortAudio reads its device list
// only when it starts, so Refresh starts it again when ALSA's cards or
// configuration files have changed since (a USB card plugged in after the
// start, a PCM defined in ~/.asoundrc), but only while no
// stream is open, since stopping PortAudio closes every stream. A device
// keeps its number by name; one that went away is kept, not present, and
// new ones are numbered after the last.
//
// An ALSA PCM of the pulse plugin records from a PulseAudio source; when
// that source goes away the plugin's stream moves to another one instead of
// failing. The layer finds the source in ALSA's configuration, and such a
// stream counts as failed once the source is gone (pulseSourceGone). What it writes to stderr while
// it starts (JACK and ALSA probing for what is not there) is shown only if
// the start fails. Before initialising, the layer
// sets PA_ALSA_PLUGHW=1 (unless the user set it) so that ALSA hardware
// opens through its plug layer and converts to any rate, 11025 Hz included.
//
// Each started stream has its own handle. Its PortAudio callback only hands
// the block on to the TRecordProc. A device with a single input channel is
// opened mono and its samples are given to the proc as both left and right.
// Layer calls are meant for one thread at a time (the main thread); they are
// serialised by a mutex all the same. Callbacks never take it.
#pragma once

#include "capture/CaptureLayer.h"
#include "capture/CaptureStreams.h"

#include <portaudio.h>

#include <atomic>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TPortAudioCaptureLayer : public TCaptureLayer {
public:
    // The one instance, made on first use.
    static TPortAudioCaptureLayer& Instance();

    TPortAudioCaptureLayer() = default;
    ~TPortAudioCaptureLayer() override;
    TPortAudioCaptureLayer(const TPortAudioCaptureLayer&) = delete;
    TPortAudioCaptureLayer& operator=(const TPortAudioCaptureLayer&) = delete;

    uint32_t GetVersion() override;
    bool RecordGetDeviceInfo(uint32_t device, std::string& name) override;
    // PortAudio has no description; the host API is PortAudio's name for it.
    bool RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details) override;
    // Initialising a device twice is not an error: there is nothing held for
    // an initialised device but the mark, and a device whose start failed
    // (never freed by its owner) must be usable again after a rebuild.
    bool RecordInit(int32_t device) override;
    // `chans` 1 or 2; `flags` 0 (16-bit) is the only format.
    uint32_t RecordStart(uint32_t freq, uint32_t chans, uint32_t flags, TRecordProc proc,
                         void* user) override;
    // Stops and closes the stream; no callback runs after it returns.
    bool ChannelStop(uint32_t handle) override;
    bool RecordSetDevice(uint32_t device) override;
    // Closes the current device's streams and forgets the device.
    bool RecordFree() override;
    // Stops every stream; their handles stay valid for ChannelStop.
    bool Stop() override;
    // True once PortAudio ended the stream by itself (the driver gave up on
    // the device) while we had not stopped it.
    bool StreamFailed(uint32_t handle) override;
    void Refresh() override;

    // Asked once, just before PortAudio starts: is there a PulseAudio server
    // that takes connections but does not answer? PortAudio probes ALSA's
    // "pulse" and "default" PCMs, and ALSA's pulse plugin behind them would
    // wait 30 s for each; for that probe the plugin is pointed at no server.
    std::function<bool()> pulseServerSilent;
    // Whether the PulseAudio source of this name is known to be gone (false
    // when that cannot be told). It may be called with the layer's lock
    // held, and must not call this layer.
    std::function<bool(const std::string&)> pulseSourceGone;

    // The PulseAudio source that an ALSA PCM of the pulse plugin records
    // from, by ALSA's configuration; "" for any other PCM and for one that
    // takes the server's default.
    static std::string PulsePluginSource(const std::string& pcm);

    // Frames a mono device's block is expanded in at a time; bigger blocks
    // go to the proc in pieces.
    static constexpr unsigned long kMonoChunkFrames = 4096;

    // One started stream. Everything the capture thread reads is set before
    // the stream starts and not changed while it runs.
    struct TStream {
        uint32_t handle = 0;
        int32_t device = -1;
        PaStream* pa = nullptr;
        TRecordProc proc = nullptr;
        void* user = nullptr;
        int deviceChannels = 2; // channels opened on the device
        int wantedChannels = 2; // channels per frame the proc expects
        std::unique_ptr<int16_t[]> expanded; // kMonoChunkFrames stereo frames, for mono devices
        std::string pulseSource; // see PulsePluginSource
        std::atomic<bool> finished{false}; // PortAudio's finished callback ran
        std::atomic<bool> sourceGone{false}; // its pulse source went away
        bool stopped = false;              // by us; under the layer's lock
    };

    // The PortAudio callback of every stream; `userData` is its TStream.
    // Runs on the capture thread: it hands the block on and nothing else.
    static int ForwardBlock(const void* input, void* output, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo* timeInfo,
                            PaStreamCallbackFlags statusFlags, void* userData);

private:
    static void OnFinished(void* userData);
    bool EnsureInitialised();
    // Starts PortAudio and reads its input devices into `inputs`.
    bool Initialise();
    // The PortAudio device of our number; null when it is not present.
    const PaDeviceInfo* InputDevice(uint32_t device);
    static void CloseStream(TStream& stream);

    // One of our devices: its name, and its PortAudio index while present.
    struct TInput {
        std::string name;
        int index = -1;
    };

    std::mutex lock;
    bool paTried = false;
    bool paReady = false;
    std::vector<TInput> inputs; // by our number
    std::string cards;          // ALSA's cards and configuration when PortAudio last started
    TCaptureStreams<TStream> streams;
};
