// The program: owner of the long-lived objects (configuration, device
// catalogue, capture set, channel set, storage, listener and connection
// count) and of the 90 ms heartbeat that drives all recording. Start-up and
// shut-down order live here and nowhere else. A window, when there is one,
// is a view: it hands in the panel for the rows and its placement through
// TStartHooks and follows the tick through the `ticked` signal. Tests make
// the same objects through the same steps.
#pragma once

#include "capture/RecDevInfoList.h"
#include "capture/RecDevices.h"
#include "channels/ChannelsObjects.h"
#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "platform/SystemdNotify.h"
#include "app/TickTrace.h"

#include <QObject>
#include <QTimer>
#include "remote/ChannelControl.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TAlarmBook;
class TAlarmMonitor;
class TChannelBoard;
class TFreeSpaceProbe;
class TMetrics;
class TConnectCount;
class TRemoteGuard;
class TWebApi;
class TWebMetrics;
class TWebServer;
class TServerSocket;
class TStorage;

class TProgram : public QObject, public TChannelControl {
    Q_OBJECT
public:
    static constexpr int kTickIntervalMs = 90;
    // Ticks between two steps of the alarm rules and the metrics: about a second.
    static constexpr uint32_t kSlowTicks = 11;

    TProgram();
    ~TProgram() override; // Free()

    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    // What a window puts into start-up, each at its place in the order.
    struct TStartHooks {
        TChannelPanel* panel = nullptr;               // carries the rows; none: recorders only
        std::function<void(const TConf&)> configured; // settings loaded (window placement)
    };

    // The start-up sequence, after the capture layer's version check; the
    // heartbeat starts once the channel set is built. A failing step throws
    // and the steps after it are skipped; what was made before it stays
    // until Shutdown.
    void Start(const TStartHooks& hooks);
    void Start() { Start(TStartHooks()); } // no window

    // Writes every tick's start and length to `path` (see TTickTrace);
    // throws when the file cannot be made.
    void TraceTicks(const std::string& path);

    // The steps of Start, in its order, for tests and tools that need only
    // part of the program. Each makes its object afresh.
    TRecDevInfoList& OpenCatalogue();   // enumerated from the capture layer
    TConf& MakeConfiguration();         // not loaded
    TConf& LoadConfiguration();         // from settings.ini
    // The storage keeper, call log and finished-recording command, before
    // any recorder exists so that no finished recording is missed.
    TStorage& StartStorage();
    TRecDevices& OpenDevices();         // the configured devices, opened and started
    TChannelsObjects& BuildChannels(TChannelPanel* panel);
    // The thread that reads the free space of the channel folders' file
    // systems for the alarms and the metrics.
    TFreeSpaceProbe& StartFreeSpaceProbe();
    // A new connection count and a listener as configured, whose
    // connections are served by TConnectionHandler on this program.
    TServerSocket& OpenListener();
    // The web call browser as [web] says: nullptr when it is off. Throws
    // std::runtime_error with a reason for the user when it cannot start
    // (Start reports it and goes on: recording does not need it).
    TWebServer* OpenWebServer();
    // The metrics listener as [metrics] says: nullptr when its port is 0.
    // Throws like OpenWebServer, and Start goes on the same way.
    TWebServer* OpenMetricsServer();

    // The capture devices in settings.ini changed: the channel set and the
    // capture set are torn down, the configuration is reloaded and both are
    // made again. Every step runs; the first error is thrown at the end.
    void ReopenDevices();
    // The devices dialog was confirmed with `edited`: it is written to
    // settings.ini and the devices are opened again (ReopenDevices), with
    // the heartbeat held meanwhile.
    void ApplyDevices(TConf& edited);
    // A new channel with the new-channel defaults, saved at once, and the
    // channel set rebuilt with it, with the heartbeat held meanwhile. Every
    // step runs; the first error is thrown at the end.
    void AddChannel();
    // Writes the settings now, under the Configuration lock; a deferred
    // save that was armed is dropped.
    void SaveNow();

    // The shut-down sequence: the heartbeat and the capture layer stop,
    // then everything is freed in the reverse order of start-up and the
    // settings are saved before the configuration goes. Every step runs
    // even when one before it failed; errors go to logError.
    void Shutdown();
    // Frees what is left in shut-down order, without stopping the capture
    // layer or saving.
    void Free();

    // A window that goes before the program takes its rows with it.
    void DropRows();

    // One heartbeat: the channel set's tick (device watch, every recorder,
    // every row), the deferred save, the watchdog ping; then `ticked`. What
    // failed goes to reportError. Run by the heartbeat timer every 90 ms;
    // tests call it by hand.
    void Tick();
    QTimer& Heartbeat() { return heartbeat_; }

    TConf* Configuration() const override { return conf_.get(); }
    TRecDevInfoList* Catalogue() const { return catalogue_.get(); }
    TRecDevices* Devices() const { return devices_.get(); }
    TChannelsObjects* Channels() const override { return channels_.get(); }
    TServerSocket* Listener() const { return listener_.get(); }
    TWebServer* WebServer() const { return web_.get(); }
    TWebApi* WebApi() const { return webApi_.get(); }
    TWebServer* MetricsServer() const { return metricsServer_.get(); }
    // The channels' states for the web server, published by the tick while
    // it runs.
    TChannelBoard* WebBoard() const { return webBoard_.get(); }
    TStorage* Storage() const { return storage_.get(); }
    // The active alarms; the rules step about once a second on the tick.
    TAlarmBook* Alarms() const override { return alarms_.get(); }
    TFreeSpaceProbe* FreeSpace() const { return freeSpace_.get(); }
    // The Prometheus metrics; nullptr while nothing serves them.
    TMetrics* Metrics() const { return metrics_.get(); }
    // The remote-control clients logged in, 0 without a listener.
    int32_t RemoteConnections() const;
    // Who may wait for the access code, and the pauses of wrong codes;
    // made with the first listener.
    TRemoteGuard* RemoteGuard() const { return remoteGuard_.get(); }

    // Where errors of the shut-down go; stderr unless the shell sets it.
    std::function<void(const std::string&)> logError;
    // Where a failed tick goes: the event log unless the shell sets it (the
    // error box).
    std::function<void(const std::string&)> reportError;
    // An error that must be seen before teardown goes on (a device that
    // cannot be freed); stderr unless the shell sets it (a message box).
    std::function<void(const std::string&)> showMessage;
    // The service manager's watchdog is pinged from the tick, so that a
    // program whose main thread hangs stops pinging and is restarted.
    TSystemdNotifier* notifier = &SystemdNotifier();

signals:
    // After every heartbeat, for the views.
    void ticked();

private:
    void Close(bool orderly);
    // The deferred save counts once per row refreshed in a tick.
    void StepDeferredSave(int refreshes);
    void CloseWebServer();
    void CloseMetricsServer();
    // The metrics, made for the first server that serves them and kept
    // while one does.
    TMetrics& MakeMetrics();
    void DropUnservedMetrics();
    void PublishChannels();
    // About once a second from the tick: the alarm rules on a copy of what
    // they look at, and a sample for the metrics.
    void StepAlarms(int64_t nowMs);
    void SampleMetrics();

    std::unique_ptr<TRecDevInfoList> catalogue_;
    std::unique_ptr<TConf> conf_;
    std::unique_ptr<TStorage> storage_;
    std::unique_ptr<TRecDevices> devices_;
    std::unique_ptr<TChannelsObjects> channels_;
    std::unique_ptr<TConnectCount> connectCount_; // outlives the listener's handlers
    std::unique_ptr<TRemoteGuard> remoteGuard_;   // so does this
    std::unique_ptr<TServerSocket> listener_;
    std::unique_ptr<TChannelBoard> webBoard_;
    std::unique_ptr<TWebApi> webApi_;
    std::unique_ptr<TWebServer> web_;
    std::unique_ptr<TAlarmBook> alarms_;
    std::unique_ptr<TAlarmMonitor> alarmMonitor_;
    std::unique_ptr<TFreeSpaceProbe> freeSpace_;
    std::unique_ptr<TMetrics> metrics_;
    std::unique_ptr<TWebMetrics> metricsRoutes_;
    std::unique_ptr<TWebServer> metricsServer_;
    std::optional<std::chrono::steady_clock::time_point> lastTickStart_;
    std::unique_ptr<TTickTrace> tickTrace_;
    std::uint32_t ticks_ = 0;
    QTimer heartbeat_;
};
