#include "app/Program.h"

#include "capture/CaptureLayer.h"
#include "recording/Recovery.h"
#include "remote/ConnectionHandler.h"
#include "remote/ServerSocket.h"
#include "storage/Storage.h"

#include <exception>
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
    : logError([](const std::string& message) { std::cerr << message << std::endl; })
{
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
    if (hooks.channelsBuilt)
        hooks.channelsBuilt();
    OpenListener();
}

TRecDevInfoList& TProgram::OpenCatalogue()
{
    TRecDevInfoList& catalogue = catalogue_.Make();
    catalogue.Enumerate();
    return catalogue;
}

TConf& TProgram::MakeConfiguration()
{
    return conf_.Make();
}

TConf& TProgram::LoadConfiguration()
{
    TConf& conf = conf_.Make();
    conf.LoadSettings();
    return conf;
}

TStorage& TProgram::StartStorage()
{
    storage_.reset();
    storage_ = std::make_unique<TStorage>(*conf_.Get());
    return *storage_;
}

TRecDevices& TProgram::OpenDevices()
{
    TRecDevices& devices = devices_.Make();
    devices.OpenAll();
    return devices;
}

TChannelsObjects& TProgram::BuildChannels(TChannelPanel* panel)
{
    TChannelsObjects& channels = channels_.Make();
    channels.panel = panel;
    channels.Build();
    return channels;
}

TServerSocket& TProgram::OpenListener()
{
    // The handlers of an earlier listener use the old count: they end first.
    listener_.reset();
    connectCount_ = std::make_unique<TConnectCount>(conf_->processId);
    listener_ = std::make_unique<TServerSocket>();
    TConnectCount* count = connectCount_.get();
    listener_->onGetThread = [this, count](TServerSocket&, std::shared_ptr<TClientSocket> socket)
        -> std::unique_ptr<TServerClientThread> {
        return std::make_unique<TConnectionHandler>(std::move(socket), *this, *count);
    };
    listener_->port = conf_->port;
    listener_->SetActive(conf_->remoteEnabled);
    return *listener_;
}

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
    errors.Run([this] { devices_.Free(); });
    errors.Run([this] {
        TLockGuard guard(conf_->confLock);
        conf_->LoadSettings();
    });
    errors.Run([this] { OpenDevices(); });
    errors.Run([this] { channels_->Build(); });
    errors.Rethrow();
}

void TProgram::AddChannel()
{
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
    if (orderly)
        step([] { CaptureLayer().Stop(); });
    step([this] { listener_.reset(); });
    connectCount_.reset();
    if (channels_) {
        step([this] { channels_->Clear(); });
        channels_.Free();
    }
    step([this] { devices_.Free(); });
    // After the channels: the recordings they finished are logged and
    // handed to the command.
    step([this] { storage_.reset(); });
    catalogue_.Free();
    if (conf_) {
        if (orderly)
            step([this] { conf_->SaveSettings(); });
        conf_.Free();
    }
}
