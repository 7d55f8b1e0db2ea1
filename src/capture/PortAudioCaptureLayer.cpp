#include "capture/PortAudioCaptureLayer.h"

#include "capture/StderrHold.h"

#include <alsa/asoundlib.h>
#include <sys/stat.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// Every period wakes PortAudio's thread, ALSA's plugin behind it and, for
// the pulse plugin, the sound server. A buffer of this length with callbacks
// of kCallbackSeconds each gives periods of 125 ms, arecord's default; a
// 100 ms buffer (25 ms periods) cost four to five times as much. Left to
// choose the callback's length, PortAudio woke its thread about nine times
// a second a source (32 idle sources through the pulse plugin cost 1.1
// times what 32 arecords cost); with 125 ms callbacks about five times
// (0.8 times arecord's). A period is how late a sample reaches the ring at
// worst, and 125 ms is half a recorder block. Longer periods through the
// pulse plugin lost the start of a sound on a sink's monitor, as long
// fragments do in the PulseAudio layer.
constexpr double kMinLatencySeconds = 0.5;
constexpr double kCallbackSeconds = 0.125;

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Pa_Initialize with libpulse clients in this process (ALSA's pulse plugin)
// sent to an address that refuses at once. Start-up runs before any thread
// of ours that reads the environment.
PaError InitialiseWithoutPulseServer()
{
    const char* set = std::getenv("PULSE_SERVER");
    const std::string previous = set != nullptr ? set : "";
    setenv("PULSE_SERVER", "unix:/dev/null", 1);
    const PaError result = Pa_Initialize();
    if (set != nullptr)
        setenv("PULSE_SERVER", previous.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    return result;
}

// ALSA's cards as they are now, one "number name" a line, and the times of
// the user's and the system's ALSA configuration files: cheap to read (a
// look at the control devices and two stats), and it changes when a card
// comes or goes or a PCM is defined.
std::string AlsaCards()
{
    std::string list;
    const char* home = std::getenv("HOME");
    for (const std::string& file : {std::string(home != nullptr ? home : "") + "/.asoundrc", std::string("/etc/asound.conf")}) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0)
            list += file + ' ' + std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec) + ' ' +
                    std::to_string(info.st_size) + '\n';
    }
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        char* name = nullptr;
        list += std::to_string(card);
        if (snd_card_get_name(card, &name) == 0 && name != nullptr) {
            list += ' ';
            list += name;
            std::free(name);
        }
        list += '\n';
    }
    return list;
}

} // namespace

std::string TPortAudioCaptureLayer::PulsePluginSource(const std::string& pcm)
{
    snd_config_t* top = nullptr;
    if (pcm.empty() || snd_config_update_ref(&top) < 0 || top == nullptr)
        return {};
    std::string source;
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(top, "pcm", pcm.c_str(), &definition) >= 0) {
        snd_config_t* node = nullptr;
        const char* text = nullptr;
        if (snd_config_search(definition, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0 &&
            text != nullptr && std::string(text) == "pulse" && snd_config_search(definition, "device", &node) >= 0 &&
            snd_config_get_string(node, &text) >= 0 && text != nullptr)
            source = text;
        snd_config_delete(definition);
    }
    snd_config_unref(top);
    return source;
}

int TPortAudioCaptureLayer::ForwardBlock(const void* input, void* /*output*/,
                                         unsigned long frameCount,
                                         const PaStreamCallbackTimeInfo* /*timeInfo*/,
                                         PaStreamCallbackFlags /*statusFlags*/, void* userData)
{
    // No allocation, no lock, no logging here.
    auto* s = static_cast<TStream*>(userData);
    if (input == nullptr)
        return paContinue;
    if (s->deviceChannels == s->wantedChannels) {
        const auto bytes = static_cast<uint32_t>(frameCount * 2 * s->wantedChannels);
        s->proc(s->handle, input, bytes, s->user);
        return paContinue;
    }
    // Mono device, stereo frames wanted: duplicate each sample.
    const auto* in = static_cast<const int16_t*>(input);
    while (frameCount > 0) {
        const unsigned long n = std::min(frameCount, kMonoChunkFrames);
        for (unsigned long i = 0; i < n; ++i) {
            s->expanded[2 * i] = in[i];
            s->expanded[2 * i + 1] = in[i];
        }
        s->proc(s->handle, s->expanded.get(), static_cast<uint32_t>(n * 4), s->user);
        in += n;
        frameCount -= n;
    }
    return paContinue;
}

void TPortAudioCaptureLayer::OnFinished(void* userData)
{
    static_cast<TStream*>(userData)->finished.store(true, std::memory_order_release);
}

TPortAudioCaptureLayer& TPortAudioCaptureLayer::Instance()
{
    static TPortAudioCaptureLayer instance;
    return instance;
}

TPortAudioCaptureLayer::~TPortAudioCaptureLayer()
{
    std::lock_guard<std::mutex> guard(lock);
    streams.ForEach([](TStream& s) { CloseStream(s); });
    streams.Clear();
    if (paReady)
        Pa_Terminate();
    paReady = false;
}

bool TPortAudioCaptureLayer::EnsureInitialised()
{
    if (paTried)
        return paReady;
    paTried = true;
    return Initialise();
}

bool TPortAudioCaptureLayer::Initialise()
{
    // Without the plug layer ALSA hardware opens only at its native rates;
    // a value the user set is left alone.
    setenv("PA_ALSA_PLUGHW", "1", 0);
    cards = AlsaCards();
    // PortAudio probes every PCM that ALSA's configuration names, and ALSA
    // reports each one that has no card behind it on stderr. Those are not
    // errors of ours; later ones (opening a device) are left audible.
    // JACK's client library writes to stderr directly, and so may other
    // backends: that is held back unless the start fails.
    const bool pulseSilent = pulseServerSilent && pulseServerSilent();
    TStderrHold probing;
    snd_lib_error_set_handler(&IgnoreAlsaError);
    const PaError initError = pulseSilent ? InitialiseWithoutPulseServer() : Pa_Initialize();
    snd_lib_error_set_handler(nullptr);
    for (TInput& input : inputs)
        input.index = -1;
    if (initError != paNoError) {
        probing.Replay();
        return false;
    }
    probing.Discard();
    paReady = true;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->maxInputChannels <= 0)
            continue;
        const std::string name = info->name != nullptr ? info->name : "";
        // The first of its name that is not taken yet keeps its number.
        auto known = std::find_if(inputs.begin(), inputs.end(),
                                  [&name](const TInput& input) { return input.index < 0 && input.name == name; });
        if (known != inputs.end())
            known->index = i;
        else
            inputs.push_back({name, i});
    }
    return true;
}

void TPortAudioCaptureLayer::Refresh()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!paTried || !streams.Empty() || AlsaCards() == cards)
        return;
    if (paReady)
        Pa_Terminate();
    paReady = false;
    // ALSA keeps its configuration once read; a changed file is read again
    // here, so that PortAudio lists what it now defines.
    snd_config_update();
    Initialise();
}

void TPortAudioCaptureLayer::CloseStream(TStream& stream)
{
    stream.stopped = true;
    if (stream.pa == nullptr)
        return;
    // Both return only once the callback has finished for good. A stream
    // whose source went away holds nothing of ours: aborting it does not
    // wait for the pulse plugin to hand over what it still has.
    if (Pa_IsStreamStopped(stream.pa) == 0) {
        if (stream.sourceGone.load(std::memory_order_relaxed))
            Pa_AbortStream(stream.pa);
        else
            Pa_StopStream(stream.pa);
    }
    Pa_CloseStream(stream.pa);
    stream.pa = nullptr;
}

uint32_t TPortAudioCaptureLayer::GetVersion()
{
    // High word: the interface version; low word: PortAudio's own minor and
    // patch numbers, for the curious.
    return 0x02040000u | (static_cast<uint32_t>(Pa_GetVersion()) & 0xFFFFu);
}

const PaDeviceInfo* TPortAudioCaptureLayer::InputDevice(uint32_t device)
{
    if (!paReady || device >= inputs.size() || inputs[device].index < 0)
        return nullptr;
    return Pa_GetDeviceInfo(inputs[device].index);
}

bool TPortAudioCaptureLayer::RecordGetDeviceInfo(uint32_t device, std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!EnsureInitialised() && inputs.empty())
        return false;
    if (device >= inputs.size())
        return false;
    name = inputs[device].name;
    return true;
}

bool TPortAudioCaptureLayer::RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!EnsureInitialised() && inputs.empty())
        return false;
    if (device >= inputs.size())
        return false;
    details = TCaptureDeviceDetails{};
    details.name = inputs[device].name;
    const PaDeviceInfo* info = InputDevice(device);
    if (info == nullptr) {
        details.present = false;
        return true;
    }
    details.defaultSampleRate =
        info->defaultSampleRate > 0 ? static_cast<uint32_t>(info->defaultSampleRate + 0.5) : 0;
    const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
    if (host != nullptr && host->name != nullptr)
        details.hostApi = host->name;
    return true;
}

bool TPortAudioCaptureLayer::RecordInit(int32_t device)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!EnsureInitialised() || device < 0 || InputDevice(static_cast<uint32_t>(device)) == nullptr)
        return false;
    streams.Init(device);
    return true;
}

uint32_t TPortAudioCaptureLayer::RecordStart(uint32_t freq, uint32_t chans, uint32_t flags,
                                             TRecordProc proc, void* user)
{
    std::lock_guard<std::mutex> guard(lock);
    const int32_t current = streams.Current();
    if (!paReady || current < 0 || proc == nullptr || flags != 0 || (chans != 1 && chans != 2) ||
        freq == 0)
        return 0;
    const PaDeviceInfo* info = InputDevice(static_cast<uint32_t>(current));
    if (info == nullptr || info->maxInputChannels < 1)
        return 0;
    const PaDeviceIndex index = inputs[current].index;
    // A pulse plugin PCM whose source is gone would record another source.
    std::string pulseSource = PulsePluginSource(inputs[current].name);
    if (!pulseSource.empty() && pulseSourceGone && pulseSourceGone(pulseSource))
        return 0;

    auto stream = std::make_unique<TStream>();
    stream->handle = streams.NextHandle();
    stream->device = current;
    stream->proc = proc;
    stream->user = user;
    stream->pulseSource = std::move(pulseSource);
    stream->wantedChannels = static_cast<int>(chans);
    stream->deviceChannels = std::min(static_cast<int>(chans), info->maxInputChannels);
    if (stream->deviceChannels != stream->wantedChannels)
        stream->expanded = std::make_unique<int16_t[]>(kMonoChunkFrames * 2);

    PaStreamParameters input{};
    input.device = index;
    input.channelCount = stream->deviceChannels;
    input.sampleFormat = paInt16;
    // Nothing here needs low latency; long buffers cost the least and ride
    // out a busy machine without overruns.
    input.suggestedLatency = std::max(info->defaultHighInputLatency, kMinLatencySeconds);
    input.hostApiSpecificStreamInfo = nullptr;

    PaStream* pa = nullptr;
    if (Pa_OpenStream(&pa, &input, nullptr, static_cast<double>(freq),
                      static_cast<unsigned long>(freq * kCallbackSeconds), paNoFlag, &ForwardBlock,
                      stream.get()) != paNoError)
        return 0;
    stream->pa = pa;
    Pa_SetStreamFinishedCallback(pa, &OnFinished);
    if (Pa_StartStream(pa) != paNoError) {
        Pa_CloseStream(pa);
        return 0;
    }
    return streams.Add(std::move(stream));
}

bool TPortAudioCaptureLayer::ChannelStop(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    return streams.Remove(handle, &CloseStream);
}

bool TPortAudioCaptureLayer::RecordSetDevice(uint32_t device)
{
    std::lock_guard<std::mutex> guard(lock);
    return streams.Select(device);
}

bool TPortAudioCaptureLayer::RecordFree()
{
    std::lock_guard<std::mutex> guard(lock);
    return streams.FreeCurrent(&CloseStream);
}

bool TPortAudioCaptureLayer::Stop()
{
    std::lock_guard<std::mutex> guard(lock);
    streams.ForEach([](TStream& s) {
        s.stopped = true;
        if (s.pa != nullptr && Pa_IsStreamStopped(s.pa) == 0)
            Pa_StopStream(s.pa);
    });
    return true;
}

bool TPortAudioCaptureLayer::StreamFailed(uint32_t handle)
{
    std::string pulseSource;
    {
        std::lock_guard<std::mutex> guard(lock);
        const TStream* s = streams.Running(handle);
        if (s == nullptr || s->pa == nullptr)
            return false;
        if (s->finished.load(std::memory_order_acquire) || Pa_IsStreamActive(s->pa) != 1)
            return true;
        pulseSource = s->pulseSource;
    }
    if (pulseSource.empty() || !pulseSourceGone || !pulseSourceGone(pulseSource))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    if (TStream* s = streams.Running(handle))
        s->sourceGone.store(true, std::memory_order_relaxed);
    return true;
}
