#include "app/Program.h"

#include "capture/CaptureLayer.h"
#include "platform/EventLog.h"
#include "recording/Recovery.h"
#include "remote/ConnectionHandler.h"
#include "remote/ServerSocket.h"
#include "index/CallIndex.h"
#include "storage/Storage.h"
#include "web/WebApi.h"
#include "web/WebBoard.h"
#include "web/WebMetrics.h"
#include "web/WebServer.h"
#include "alarms/AlarmBook.h"
#include "alarms/AlarmMonitor.h"
#include "alarms/FreeSpaceProbe.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsSample.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>

namespace {

// Runs every step; the first error among them is passed on at the end.
class TFirstError {
public:
    template <class F>
    void Run(F&& step)
    {
        try {
            step();
        } catch (...) {
            if (!error_)
                error_ = std::current_exception();
        }
    }
    void Rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
};

} // namespace

TProgram::TProgram()
    : logError([](const std::string& message) { std::cerr << message << std::endl; }),
      reportError([](const std::string& message) { LogEvent(TLogLevel::Error, message); }),
      alarms_(std::make_unique<TAlarmBook>()), alarmMonitor_(std::make_unique<TAlarmMonitor>(*alarms_))
{
    heartbeat_.setInterval(kTickIntervalMs);
    heartbeat_.setTimerType(Qt::PreciseTimer);
    connect(&heartbeat_, &QTimer::timeout, this, &TProgram::Tick);
}

TProgram::~TProgram()
{
    Free();
}

void TProgram::Start(const TStartHooks& hooks)
{
    OpenCatalogue();
    const TConf& conf = LoadConfiguration();
    if (hooks.configured)
        hooks.configured(conf);
    // Recordings that a power cut or a kill left unfinished are completed
    // before any recorder can open a file next to them.
    RecoverRecordings(conf);
    StartStorage();
    OpenDevices();
    BuildChannels(hooks.panel);
    StartFreeSpaceProbe();
    heartbeat_.start();
    // Recording has begun: the index is reconciled with the folders beside it.
    storage_->StartReconcile();
    OpenListener();
    // Recording goes on without the web call browser: its failure is told.
    try {
        OpenWebServer();
    } catch (const std::exception& e) {
        reportError(e.what());
    }
    try {
        OpenMetricsServer();
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}

TRecDevInfoList& TProgram::OpenCatalogue()
{
    catalogue_.reset();
    catalogue_ = std::make_unique<TRecDevInfoList>();
    catalogue_->Enumerate();
    return *catalogue_;
}

TConf& TProgram::MakeConfiguration()
{
    conf_.reset();
    conf_ = std::make_unique<TConf>();
    return *conf_;
}

TConf& TProgram::LoadConfiguration()
{
    TConf& conf = MakeConfiguration();
    conf.LoadSettings();
    return conf;
}

TStorage& TProgram::StartStorage()
{
    storage_.reset();
    TStorageOptions options;
    // The index writer tells of an outage on its own thread; the user hears
    // of it where a failed tick is told, on this one.
    options.indexReport = [this](const std::string& message) {
        QMetaObject::invokeMethod(this, [this, message] { reportError(message); }, Qt::QueuedConnection);
    };
    storage_ = std::make_unique<TStorage>(*conf_, std::move(options));
    return *storage_;
}

TRecDevices& TProgram::OpenDevices()
{
    devices_.reset();
    devices_ = std::make_unique<TRecDevices>(catalogue_.get());
    if (showMessage)
        devices_->errorReporter = showMessage;
    if (channels_)
        channels_->devices = devices_.get();
    devices_->OpenAll(*conf_);
    return *devices_;
}

TChannelsObjects& TProgram::BuildChannels(TChannelPanel* panel)
{
    channels_.reset();
    channels_ = std::make_unique<TChannelsObjects>(*conf_);
    channels_->panel = panel;
    channels_->devices = devices_.get();
    channels_->Build();
    return *channels_;
}

TFreeSpaceProbe& TProgram::StartFreeSpaceProbe()
{
    freeSpace_.reset();
    TConf* conf = conf_.get();
    freeSpace_ = std::make_unique<TFreeSpaceProbe>([conf] {
        std::vector<std::string> folders;
        TLockGuard guard(conf->confLock);
        for (const auto& channel : conf->channels)
            folders.push_back(channel->path);
        return folders;
    });
    return *freeSpace_;
}

TServerSocket& TProgram::OpenListener()
{
    // The handlers of an earlier listener use the old count: they end first.
    listener_.reset();
    connectCount_ = std::make_unique<TConnectCount>(conf_->processId);
    // The guard stays: what it knows of guessing addresses outlives a
    // listener.
    if (!remoteGuard_)
        remoteGuard_ = std::make_unique<TRemoteGuard>();
    listener_ = std::make_unique<TServerSocket>();
    TConnectCount* count = connectCount_.get();
    TRemoteGuard* guard = remoteGuard_.get();
    listener_->onGetThread = [this, count, guard](TServerSocket&, std::shared_ptr<TClientSocket> socket)
        -> std::unique_ptr<TServerClientThread> {
        return TConnectionHandler::Admit(std::move(socket), *this, *count, *guard);
    };
    listener_->port = conf_->port;
    listener_->bindAddress = conf_->bindAddress;
    listener_->tlsCertFile = conf_->tlsCert;
    listener_->tlsKeyFile = conf_->tlsKey;
    listener_->tlsHandshakeMs = TConnectionHandler::kLoginWaitMs;
    listener_->SetActive(conf_->remoteEnabled);
    return *listener_;
}

TWebServer* TProgram::OpenWebServer()
{
    CloseWebServer();
    const TConfWeb web = conf_->web;
    if (!web.enable)
        return nullptr;
    TWebApiSettings settings;
    {
        TLockGuard guard(conf_->confLock);
        if (!conf_->storage.index)
            throw std::runtime_error("Web server: it shows the call index, which is off ([storage] index=0)");
        settings.station = StationName(conf_->storage);
        settings.indexTarget = CallIndexTarget(conf_->storage);
    }
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    settings.workDir = here.string();
    if (!IsPostgresTarget(settings.indexTarget))
        settings.indexTarget = (here / settings.indexTarget).string();
    settings.tls = !web.certFile.empty();
    TWebServerOptions options;
    options.bind = web.bind;
    options.port = web.port;
    options.certFile = web.certFile;
    options.keyFile = web.keyFile;
    options.allowPlainHttp = web.allowPlainHttp;
    try {
        CheckWebOptions(options);
        webBoard_ = std::make_unique<TChannelBoard>();
        PublishChannels();
        // Beyond loopback the call browser gives nothing without a login, so
        // its /metrics is served there only behind the bearer token.
        if (!conf_->metrics.tokenSha256.empty() || IsLoopbackAddress(web.bind)) {
            settings.metrics = &MakeMetrics();
            settings.metricsTokenSha256 = conf_->metrics.tokenSha256;
        } else {
            LogEvent(TLogLevel::Warning, "Web server: /metrics is not served on " + web.bind +
                                             " without a bearer token ([metrics] tokenSha256)");
        }
        webApi_ = std::make_unique<TWebApi>(settings, *webBoard_, this);
        web_ = std::make_unique<TWebServer>(options, *webApi_);
        web_->Start();
    } catch (...) {
        CloseWebServer();
        throw;
    }
    return web_.get();
}

void TProgram::CloseWebServer()
{
    web_.reset();
    webApi_.reset();
    webBoard_.reset();
    DropUnservedMetrics();
}

TWebServer* TProgram::OpenMetricsServer()
{
    CloseMetricsServer();
    const TConfMetrics settings = conf_->metrics;
    if (settings.port == 0)
        return nullptr;
    TWebServerOptions options;
    options.name = "Metrics";
    options.bind = settings.bind;
    options.port = settings.port;
    // Prometheus scrapes plain HTTP; the token, if any, guards it.
    options.allowPlainHttp = true;
    try {
        metricsRoutes_ = std::make_unique<TWebMetrics>(MakeMetrics(), settings.tokenSha256);
        metricsServer_ = std::make_unique<TWebServer>(options, *metricsRoutes_);
        metricsServer_->Start();
    } catch (...) {
        CloseMetricsServer();
        throw;
    }
    return metricsServer_.get();
}

void TProgram::CloseMetricsServer()
{
    metricsServer_.reset();
    metricsRoutes_.reset();
    DropUnservedMetrics();
}

TMetrics& TProgram::MakeMetrics()
{
    if (!metrics_)
        metrics_ = std::make_unique<TMetrics>(std::string(KestrovaVersion()));
    return *metrics_;
}

void TProgram::DropUnservedMetrics()
{
    if (!webApi_ && !metricsRoutes_)
        metrics_.reset();
}

void TProgram::PublishChannels()
{
    if (!webBoard_)
        return;
    std::vector<TChannelState> states;
    if (channels_) {
        TLockGuard confGuard(conf_->confLock);
        TLockGuard guard(channels_->channelsLock);
        states = ReadChannelStates(*channels_);
    }
    // The book's lock is a leaf: taken with no other held.
    if (alarms_)
        for (TChannelState& state : states)
            for (const TAlarm& alarm : alarms_->ActiveForChannel(state.name))
                state.alarms.push_back(alarm.text);
    webBoard_->Publish(std::move(states));
}

namespace {

// Holds the heartbeat while the channel set or the devices are remade, and
// starts it again on every way out.
class THeartbeatHold {
public:
    explicit THeartbeatHold(QTimer& timer) : timer_(timer) { timer_.stop(); }
    ~THeartbeatHold() { timer_.start(); }
    THeartbeatHold(const THeartbeatHold&) = delete;
    THeartbeatHold& operator=(const THeartbeatHold&) = delete;

private:
    QTimer& timer_;
};

} // namespace

int32_t TProgram::RemoteConnections() const
{
    return connectCount_ ? connectCount_->Value() : 0;
}

void TProgram::ReopenDevices()
{
    // Once the set is being torn down, the rest must follow: a file that
    // fails to finish must not leave the program without devices and
    // channels.
    TFirstError errors;
    errors.Run([this] { channels_->Clear(); });
    errors.Run([this] {
        channels_->devices = nullptr;
        devices_.reset();
    });
    errors.Run([this] {
        TLockGuard guard(conf_->confLock);
        conf_->LoadSettings();
    });
    errors.Run([this] { OpenDevices(); });
    errors.Run([this] { channels_->Build(); });
    errors.Rethrow();
}

void TProgram::ApplyDevices(TConf& edited)
{
    THeartbeatHold hold(heartbeat_);
    edited.SaveSettings();
    ReopenDevices();
}

void TProgram::AddChannel()
{
    THeartbeatHold hold(heartbeat_);
    TFirstError errors;
    {
        TLockGuard guard(conf_->confLock);
        conf_->channels.push_back(std::make_unique<TConfChannel>());
        const int index = static_cast<int>(conf_->channels.size()) - 1;
        // A failed save still shows the new channel; the next save writes it.
        errors.Run([this, index] {
            conf_->InitNewChannel(index);
            conf_->SaveSettings();
        });
    }
    errors.Run([this] { channels_->Clear(); });
    errors.Run([this] { channels_->Build(); });
    errors.Rethrow();
}

void TProgram::SaveNow()
{
    THeartbeatHold hold(heartbeat_);
    conf_->saveCountdown = 0;
    TLockGuard guard(conf_->confLock);
    conf_->SaveSettings();
}

void TProgram::DropRows()
{
    if (!channels_)
        return;
    TLockGuard confGuard(conf_->confLock);
    TLockGuard setGuard(channels_->channelsLock);
    channels_->indicators.clear();
    channels_->panel = nullptr;
}

void TProgram::Tick()
{
    // The tick's own time and its lateness, for the metrics.
    const auto tickStart = std::chrono::steady_clock::now();
    const bool late = TickStartsLate(lastTickStart_, tickStart);
    std::string news;
    const auto note = [&news](const std::string& message) { news += news.empty() ? message : "\n" + message; };
    if (channels_) {
        try {
            channels_->Tick();
        } catch (const std::exception& e) {
            note(e.what());
        } catch (...) {
            note("Unknown error");
        }
        try {
            StepDeferredSave(channels_->RowsRefreshed());
        } catch (const std::exception& e) {
            note(e.what());
        }
    }
    ++ticks_;
    // The web server reads the channels from here, a few times a second,
    // and never from the set itself.
    if (webBoard_ && ticks_ % 3 == 0) {
        try {
            PublishChannels();
        } catch (const std::exception& e) {
            note(e.what());
        }
    }
    if (ticks_ % kSlowTicks == 0) {
        try {
            StepAlarms(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count());
        } catch (const std::exception& e) {
            note(e.what());
        }
        try {
            SampleMetrics();
        } catch (const std::exception& e) {
            note(e.what());
        }
    }
    if (notifier)
        notifier->WatchdogTick();
    if (!news.empty() && reportError)
        reportError(news);
    emit ticked();
    const auto tickLength = std::chrono::steady_clock::now() - tickStart;
    if (metrics_)
        metrics_->ObserveTick(std::chrono::duration<double>(tickLength).count(), late);
    if (tickTrace_)
        tickTrace_->Record(tickStart, tickLength);
}

void TProgram::TraceTicks(const std::string& path)
{
    tickTrace_ = std::make_unique<TTickTrace>(path);
}

void TProgram::StepAlarms(int64_t nowMs)
{
    if (!conf_ || !channels_ || !alarmMonitor_)
        return;
    TAlarmInputs inputs;
    {
        TLockGuard confGuard(conf_->confLock);
        TLockGuard guard(channels_->channelsLock);
        inputs = ReadAlarmInputs(*conf_, *channels_, freeSpace_.get(), storage_.get());
    }
    alarmMonitor_->Step(inputs, nowMs, std::time(nullptr));
}

void TProgram::SampleMetrics()
{
    if (!metrics_)
        return;
    TMetricsSample sample;
    if (channels_) {
        TLockGuard confGuard(conf_->confLock);
        TLockGuard guard(channels_->channelsLock);
        ReadChannelSamples(*channels_, sample);
    }
    if (freeSpace_)
        sample.space = freeSpace_->Readings();
    sample.alarms = alarms_->Watched();
    sample.remoteConnections = RemoteConnections();
    if (storage_ && storage_->IndexWriter())
        sample.indexBacklog = storage_->IndexWriter()->Backlog();
    metrics_->Publish(std::move(sample));
}

void TProgram::StepDeferredSave(int refreshes)
{
    for (int i = 0; i < refreshes && conf_->saveCountdown > 0; ++i) {
        if (--conf_->saveCountdown == 1) {
            TLockGuard guard(conf_->confLock);
            conf_->SaveSettings();
        }
    }
}

void TProgram::Shutdown()
{
    Close(true);
}

void TProgram::Free()
{
    Close(false);
}

void TProgram::Close(bool orderly)
{
    // Every step runs even when one before it failed, so that the open files
    // are finished and the settings saved whatever happens.
    const auto step = [this](auto&& action) {
        try {
            action();
        } catch (const std::exception& e) {
            logError(e.what());
        } catch (...) {
            logError("Unknown error");
        }
    };
    heartbeat_.stop();
    if (orderly)
        step([] { CaptureLayer().Stop(); });
    step([this] { CloseWebServer(); });
    step([this] { CloseMetricsServer(); });
    step([this] { freeSpace_.reset(); });
    step([this] { listener_.reset(); });
    connectCount_.reset();
    remoteGuard_.reset(); // closes the connections it holds
    if (channels_) {
        step([this] { channels_->Clear(); });
        channels_.reset();
        }
    step([this] { devices_.reset(); });
    // After the channels: the recordings they finished are logged and
    // handed to the command.
    step([this] { storage_.reset(); });
    catalogue_.reset();
    if (conf_) {
        if (orderly)
            step([this] { conf_->SaveSettings(); });
        conf_.reset();
    }
}
