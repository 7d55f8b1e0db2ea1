// A capture layer on PulseAudio (and PipeWire through pipewire-pulse):
// every source the server has, monitors included, under its source name.
//
// The layer talks to the server through libpulse's asynchronous API on a
// threaded main loop of its own; that loop's thread is the capture thread.
// It connects on first use, without spawning a server and within
// kConnectTimeoutUs; when no server answers in that time the layer simply
// has no devices. The source list is read at that connection and kept
// current from the server's source events: a source that appears (a card
// plugged in, a null sink loaded) is added at the end, and one that goes
// away keeps its number, marked not present, so that no number ever means
// another source while the connection lasts; a source that comes back under
// its old name gets its old number again. When a server it had dies, the
// next call that needs it connects again (its old streams closed, the
// sources listed afresh), so that a restarted server's sources can be
// opened again.
//
// Streams are 16-bit little-endian at the rate and channel count asked for;
// the server converts. They never move to another source: when theirs goes
// away, or the server does, they fail, and StreamFailed says so.
//
// Layer calls are meant for one thread at a time (the main thread); they are
// serialised by a mutex all the same. The main loop's callbacks never take
// that mutex. The source list has a mutex of its own, which the main loop's
// thread takes with the main loop locked; so no thread locks the main loop
// while it holds the list's mutex.
#pragma once

#include "capture/CaptureLayer.h"
#include "capture/CaptureStreams.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct pa_context;
struct pa_source_info;
struct pa_stream;
struct pa_threaded_mainloop;

class TPulseCaptureLayer : public TCaptureLayer {
public:
    // The one instance, made on first use.
    static TPulseCaptureLayer& Instance();

    TPulseCaptureLayer() = default;
    ~TPulseCaptureLayer() override;
    TPulseCaptureLayer(const TPulseCaptureLayer&) = delete;
    TPulseCaptureLayer& operator=(const TPulseCaptureLayer&) = delete;

    uint32_t GetVersion() override;
    // A source that went away still has its number and name; its details say
    // it is not present.
    bool RecordGetDeviceInfo(uint32_t device, std::string& name) override;
    bool RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details) override;
    // Like the PortAudio layer, initialising a listed device twice is fine;
    // a source that is not present does not initialise.
    bool RecordInit(int32_t device) override;
    // `chans` 1 or 2; `flags` 0 (16-bit) is the only format. Waits until the
    // server has set the stream up (kStartTimeoutUs at most).
    uint32_t RecordStart(uint32_t freq, uint32_t chans, uint32_t flags, TRecordProc proc,
                         void* user) override;
    // Disconnects the stream; no callback runs after it returns.
    bool ChannelStop(uint32_t handle) override;
    bool RecordSetDevice(uint32_t device) override;
    bool RecordFree() override;
    // Disconnects every stream; their handles stay valid for ChannelStop.
    bool Stop() override;
    // True once the stream failed or was ended by the server, or the
    // connection to the server died, unless we stopped the stream first.
    bool StreamFailed(uint32_t handle) override;

    // True when a server took the connection but did not answer within
    // kConnectTimeoutUs (connects first if that was not tried yet).
    bool ServerSilent();
    // True when the server is reached and has no source of this name now.
    bool SourceGone(const std::string& name);

    // How long a first use waits for a server to answer and list its
    // sources.
    static constexpr uint64_t kConnectTimeoutUs = 1'000'000;
    static constexpr uint64_t kStartTimeoutUs = 2'000'000;
    // Between two tries to reach a server that went away.
    static constexpr uint64_t kReconnectPauseUs = 1'000'000;
    // The server hands captured sound over in pieces of about this length,
    // and wakes up that often for it. Longer pieces cost less (with four
    // idle sources, 250 ms cost this process 0.7 and the server 0.3 times
    // what 100 ms cost), but with them a null sink's monitor lost the first
    // 170 ms of a sound that began right after its player started; with
    // 100 ms nothing was lost.
    static constexpr uint32_t kFragmentMs = 100;

private:
    struct TSource {
        std::string name;
        std::string description;
        uint32_t rate = 0;
        uint32_t serverIndex = 0; // the server's number for it while present
        bool present = true;
    };

    // One started stream. The callbacks read what is set before the stream
    // is connected and write only `failed`.
    struct TStream {
        TPulseCaptureLayer* owner = nullptr;
        uint32_t handle = 0;
        int32_t device = -1;
        pa_stream* pa = nullptr;
        TRecordProc proc = nullptr;
        void* user = nullptr;
        std::atomic<bool> failed{false};
        bool stopped = false; // by us; main thread only
    };

    // Main loop callbacks.
    static void OnContextState(pa_context* context, void* userdata);
    static void OnStreamState(pa_stream* stream, void* userdata);
    static void OnRead(pa_stream* stream, size_t bytes, void* userdata);
    // A source came, changed (`removed` false) or went; `index` is the
    // server's number for it.
    void OnSourceEvent(pa_context* context, bool removed, uint32_t index);
    static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol,
                             void* userdata);
    // Adds a source the server told of, or brings back or updates the one of
    // its name. Main loop thread.
    void KeepSource(const pa_source_info& info);
    // The source of `device` while it is present: copied, since the main
    // loop's thread may change the list at any time.
    bool PresentSource(int32_t device, TSource& source);

    bool EnsureConnected();
    bool Connected() const;
    // With the main loop locked: waits until `done()` holds or the main
    // loop's clock passes `deadline`. Returns `done()`.
    template <typename Done>
    bool WaitUntil(Done done, uint64_t deadline);
    void ListSources(uint64_t deadline);
    void CloseStream(TStream& stream);
    void Disconnect();

    std::mutex lock;
    bool tried = false;
    bool silent = false;
    bool hadServer = false; // a connection was ready once
    uint64_t nextConnectUs = 0; // no new connection before this (pa_rtclock_now)
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    std::atomic<bool> contextDead{false};
    std::mutex sourcesLock;
    std::vector<TSource> sources; // under sourcesLock
    TCaptureStreams<TStream> streams;
};
