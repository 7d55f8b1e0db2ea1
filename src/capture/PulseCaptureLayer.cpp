#include "capture/PulseCaptureLayer.h"

#include <algorithm>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace {

// A deadline on the main loop's clock, for one wait.
struct TAlarm {
    pa_threaded_mainloop* loop = nullptr;
    bool rang = false; // under the main loop's lock
};

void OnAlarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* alarm = static_cast<TAlarm*>(userdata);
    alarm->rang = true;
    pa_threaded_mainloop_signal(alarm->loop, 0);
}

bool Settled(pa_context_state_t state)
{
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

} // namespace

TPulseCaptureLayer& TPulseCaptureLayer::Instance()
{
    static TPulseCaptureLayer instance;
    return instance;
}

TPulseCaptureLayer::~TPulseCaptureLayer()
{
    std::lock_guard<std::mutex> guard(lock);
    streams.ForEach([this](TStream& s) { CloseStream(s); });
    streams.Clear();
    Disconnect();
}

// ---- main loop callbacks: they run on the main loop's thread with its lock
// held, and take no lock of ours.

void TPulseCaptureLayer::OnContextState(pa_context* c, void* userdata)
{
    auto* self = static_cast<TPulseCaptureLayer*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
        self->contextDead.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(self->mainloop, 0);
}

void TPulseCaptureLayer::OnStreamState(pa_stream* s, void* userdata)
{
    auto* stream = static_cast<TStream*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        stream->failed.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(stream->owner->mainloop, 0);
}

void TPulseCaptureLayer::OnRead(pa_stream* s, size_t /*bytes*/, void* userdata)
{
    // The capture path: no allocation, no lock of ours, no logging.
    auto* stream = static_cast<TStream*>(userdata);
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_peek(s, &data, &length) == 0 && length > 0) {
        // No data with a length is a hole in the stream: nothing to record.
        if (data != nullptr)
            stream->proc(stream->handle, data, static_cast<uint32_t>(length), stream->user);
        pa_stream_drop(s);
    }
}

void TPulseCaptureLayer::OnSourceEvent(pa_context* c, bool removed, uint32_t index)
{
    if (removed) {
        std::lock_guard<std::mutex> guard(sourcesLock);
        for (TSource& source : sources)
            if (source.present && source.serverIndex == index)
                source.present = false;
        return;
    }
    // The event carries only the server's number; the rest comes in a reply,
    // which the server sends after any it owes us already.
    if (pa_operation* op = pa_context_get_source_info_by_index(c, index, &OnSourceInfo, this))
        pa_operation_unref(op);
}

void TPulseCaptureLayer::OnSourceInfo(pa_context*, const pa_source_info* info, int eol,
                                      void* userdata)
{
    // A source that went before the server answered has no info: nothing to keep.
    if (eol == 0 && info != nullptr)
        static_cast<TPulseCaptureLayer*>(userdata)->KeepSource(*info);
}

void TPulseCaptureLayer::KeepSource(const pa_source_info& info)
{
    TSource found{info.name != nullptr ? info.name : "",
                  info.description != nullptr ? info.description : "", info.sample_spec.rate,
                  info.index, true};
    std::lock_guard<std::mutex> guard(sourcesLock);
    for (TSource& source : sources) {
        if (source.name == found.name) {
            source = std::move(found);
            return;
        }
    }
    sources.push_back(std::move(found));
}

bool TPulseCaptureLayer::PresentSource(int32_t device, TSource& source)
{
    std::lock_guard<std::mutex> guard(sourcesLock);
    if (device < 0 || static_cast<size_t>(device) >= sources.size() || !sources[device].present)
        return false;
    source = sources[device];
    return true;
}

// ---- connection

template <typename Done>
bool TPulseCaptureLayer::WaitUntil(Done done, uint64_t deadline)
{
    TAlarm alarm{mainloop};
    pa_time_event* timer = pa_context_rttime_new(context, deadline, &OnAlarm, &alarm);
    if (timer == nullptr)
        return done();
    while (!done() && !alarm.rang)
        pa_threaded_mainloop_wait(mainloop);
    pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
    return done();
}

bool TPulseCaptureLayer::Connected() const
{
    return context != nullptr && !contextDead.load(std::memory_order_acquire);
}

bool TPulseCaptureLayer::EnsureConnected()
{
    if (tried && !(hadServer && contextDead.load(std::memory_order_acquire)) &&
        !(hadServer && context == nullptr))
        return context != nullptr;
    // A server that stays away is asked again at most this often, since
    // every listing of the devices comes here.
    if (context == nullptr && pa_rtclock_now() < nextConnectUs)
        return false;
    if (tried) {
        // The server we had went away (or did not take us back last time):
        // its streams are dead, and this use connects afresh and lists the
        // sources as they are now. The handles stay valid for ChannelStop.
        streams.ForEach([this](TStream& s) {
            // Closed here, but failed to their owners until they stop them.
            const bool stopped = s.stopped;
            CloseStream(s);
            s.stopped = stopped;
            s.failed.store(true, std::memory_order_release);
        });
        Disconnect();
        {
            std::lock_guard<std::mutex> guard(sourcesLock);
            sources.clear();
        }
        contextDead.store(false, std::memory_order_release);
    }
    tried = true;
    mainloop = pa_threaded_mainloop_new();
    if (mainloop == nullptr)
        return false;
    pa_threaded_mainloop_set_name(mainloop, "pulse-capture");
    context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Kestrova");
    if (context == nullptr || pa_threaded_mainloop_start(mainloop) < 0) {
        Disconnect();
        return false;
    }
    const uint64_t deadline = pa_rtclock_now() + kConnectTimeoutUs;
    pa_threaded_mainloop_lock(mainloop);
    pa_context_set_state_callback(context, &OnContextState, this);
    // Never start a server: a program that records unattended must not
    // depend on one that came up by accident.
    bool ready = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                 WaitUntil([this] { return Settled(pa_context_get_state(context)); }, deadline) &&
                 pa_context_get_state(context) == PA_CONTEXT_READY;
    if (ready) {
        hadServer = true;
        // Events first, then the list: a source that comes in between is in
        // one or the other, and one in both is kept once, by its name.
        pa_context_set_subscribe_callback(
            context,
            [](pa_context* c, pa_subscription_event_type_t event, uint32_t index, void* self) {
                if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE)
                    return;
                const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                static_cast<TPulseCaptureLayer*>(self)->OnSourceEvent(
                    c, type == PA_SUBSCRIPTION_EVENT_REMOVE, index);
            },
            this);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
            pa_operation_unref(op);
        ListSources(deadline);
    }
    else
        silent = PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    pa_threaded_mainloop_unlock(mainloop);
    if (!ready) {
        Disconnect();
        nextConnectUs = pa_rtclock_now() + kReconnectPauseUs;
    }
    return ready;
}

void TPulseCaptureLayer::ListSources(uint64_t deadline)
{
    struct TListing {
        TPulseCaptureLayer* self;
        bool complete = false;
    } listing{this};
    const auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* l = static_cast<TListing*>(userdata);
        if (eol != 0) {
            l->complete = true;
            pa_threaded_mainloop_signal(l->self->mainloop, 0);
            return;
        }
        l->self->KeepSource(*info);
    };
    pa_operation* op = pa_context_get_source_info_list(context, onSource, &listing);
    if (op == nullptr)
        return;
    // A server that stops answering half-way leaves no list rather than
    // half of one.
    if (!WaitUntil([&listing] { return listing.complete; }, deadline)) {
        pa_operation_cancel(op);
        std::lock_guard<std::mutex> guard(sourcesLock);
        sources.clear();
    }
    pa_operation_unref(op);
}

void TPulseCaptureLayer::Disconnect()
{
    if (mainloop == nullptr)
        return;
    if (context != nullptr) {
        pa_threaded_mainloop_lock(mainloop);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        pa_threaded_mainloop_unlock(mainloop);
    }
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
}

// ---- streams

void TPulseCaptureLayer::CloseStream(TStream& stream)
{
    stream.stopped = true;
    if (stream.pa == nullptr)
        return;
    // With the lock held no callback runs, and with the callbacks cleared
    // none will run again.
    pa_threaded_mainloop_lock(mainloop);
    pa_stream_set_read_callback(stream.pa, nullptr, nullptr);
    pa_stream_set_state_callback(stream.pa, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream.pa)))
        pa_stream_disconnect(stream.pa);
    pa_stream_unref(stream.pa);
    stream.pa = nullptr;
    pa_threaded_mainloop_unlock(mainloop);
}

uint32_t TPulseCaptureLayer::GetVersion()
{
    return 0x02040000u;
}

bool TPulseCaptureLayer::RecordGetDeviceInfo(uint32_t device, std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!EnsureConnected())
        return false;
    std::lock_guard<std::mutex> listGuard(sourcesLock);
    if (device >= sources.size())
        return false;
    name = sources[device].name;
    return true;
}

bool TPulseCaptureLayer::RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!EnsureConnected())
        return false;
    std::lock_guard<std::mutex> listGuard(sourcesLock);
    if (device >= sources.size())
        return false;
    const TSource& source = sources[device];
    details.name = source.name;
    details.description = source.description;
    details.defaultSampleRate = source.rate;
    details.hostApi = "PulseAudio";
    details.present = source.present;
    return true;
}

bool TPulseCaptureLayer::RecordInit(int32_t device)
{
    std::lock_guard<std::mutex> guard(lock);
    TSource source;
    if (!EnsureConnected() || !PresentSource(device, source))
        return false;
    streams.Init(device);
    return true;
}

uint32_t TPulseCaptureLayer::RecordStart(uint32_t freq, uint32_t chans, uint32_t flags,
                                         TRecordProc proc, void* user)
{
    std::lock_guard<std::mutex> guard(lock);
    const int32_t current = streams.Current();
    TSource source;
    if (!Connected() || !PresentSource(current, source) || proc == nullptr || flags != 0 ||
        (chans != 1 && chans != 2))
        return 0;
    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_S16LE;
    sampleFormat.rate = freq;
    sampleFormat.channels = static_cast<uint8_t>(chans);
    if (!pa_sample_spec_valid(&sampleFormat))
        return 0;
    pa_channel_map map{};
    pa_channel_map_init_auto(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);

    auto stream = std::make_unique<TStream>();
    stream->owner = this;
    stream->handle = streams.NextHandle();
    stream->device = current;
    stream->proc = proc;
    stream->user = user;

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t{kFragmentMs} * 1000, &sampleFormat));

    const uint64_t deadline = pa_rtclock_now() + kStartTimeoutUs;
    pa_threaded_mainloop_lock(mainloop);
    pa_stream* pa = pa_stream_new(context, "Kestrova capture", &sampleFormat, &map);
    bool ready = false;
    if (pa != nullptr) {
        stream->pa = pa;
        pa_stream_set_state_callback(pa, &OnStreamState, stream.get());
        pa_stream_set_read_callback(pa, &OnRead, stream.get());
        // DONT_MOVE: a source that goes away fails the stream instead of
        // quietly handing us another one. ADJUST_LATENCY: the fragment size
        // sets the source's latency, so the server wakes up only that often.
        const auto streamFlags =
            static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        ready = pa_stream_connect_record(pa, source.name.c_str(), &attr, streamFlags) >= 0 &&
                WaitUntil([pa] { return pa_stream_get_state(pa) != PA_STREAM_CREATING; }, deadline) &&
                pa_stream_get_state(pa) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(mainloop);
    if (!ready) {
        CloseStream(*stream);
        return 0;
    }
    return streams.Add(std::move(stream));
}

bool TPulseCaptureLayer::ChannelStop(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    return streams.Remove(handle, [this](TStream& s) { CloseStream(s); });
}

bool TPulseCaptureLayer::RecordSetDevice(uint32_t device)
{
    std::lock_guard<std::mutex> guard(lock);
    return streams.Select(device);
}

bool TPulseCaptureLayer::RecordFree()
{
    std::lock_guard<std::mutex> guard(lock);
    return streams.FreeCurrent([this](TStream& s) { CloseStream(s); });
}

bool TPulseCaptureLayer::Stop()
{
    std::lock_guard<std::mutex> guard(lock);
    streams.ForEach([this](TStream& s) { CloseStream(s); });
    return true;
}

bool TPulseCaptureLayer::ServerSilent()
{
    std::lock_guard<std::mutex> guard(lock);
    EnsureConnected();
    return silent;
}

bool TPulseCaptureLayer::SourceGone(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!EnsureConnected())
        return false;
    std::lock_guard<std::mutex> listGuard(sourcesLock);
    return std::none_of(sources.begin(), sources.end(),
                        [&name](const TSource& source) { return source.present && source.name == name; });
}

bool TPulseCaptureLayer::StreamFailed(uint32_t handle)
{
    std::lock_guard<std::mutex> guard(lock);
    const TStream* s = streams.Running(handle);
    return s != nullptr && (s->failed.load(std::memory_order_acquire) ||
                            contextDead.load(std::memory_order_acquire));
}
