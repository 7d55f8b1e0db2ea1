// The owner of the program's long-lived objects: configuration, device
// catalogue, capture set, channel set, listener and the connection count.
// Start-up and shut-down order live here and nowhere else; the window adds
// its own steps (placement, timer) through hooks, and tests make the same
// objects through the same steps.
//
// The process-wide pointers Conf, RecDevInfoList, RecDevices and
// ChannelsObjects are views of what this class holds: set when it makes an
// object, cleared when it frees it.
#pragma once

#include "app/OwnedGlobal.h"
#include "capture/RecDevInfoList.h"
#include "capture/RecDevices.h"
#include "channels/ChannelsObjects.h"
#include "config/Conf.h"
#include "remote/ChannelControl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TConnectCount;
class TServerSocket;
class TStorage;

class TProgram : public TChannelControl {
public:
    TProgram();
    ~TProgram() override; // Free()

    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    // What the window puts into start-up, each at its place in the order.
    struct TStartHooks {
        TChannelPanel* panel = nullptr;               // carries the rows; none: recorders only
        std::function<void(const TConf&)> configured; // settings loaded (window placement)
        std::function<void()> channelsBuilt;          // channel set built (the window's timer)
    };

    // The start-up sequence, after the capture layer's version check. A
    // failing step throws and the steps after it are skipped; what was made
    // before it stays until Shutdown.
    void Start(const TStartHooks& hooks);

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
    // A new connection count and a listener as configured, whose
    // connections are served by TConnectionHandler on this program.
    TServerSocket& OpenListener();

    // The capture devices in settings.ini changed: the channel set and the
    // capture set are torn down, the configuration is reloaded and both are
    // made again. Every step runs; the first error is thrown at the end.
    void ReopenDevices();
    // A new channel with the new-channel defaults, saved at once, and the
    // channel set rebuilt with it. Every step runs; the first error is
    // thrown at the end.
    void AddChannel();

    // The shut-down sequence: the capture layer stops, then everything is
    // freed in the reverse order of start-up and the settings are saved
    // before the configuration goes. Every step runs even when one before
    // it failed; errors go to logError.
    void Shutdown();
    // Frees what is left in shut-down order, without stopping the capture
    // layer or saving.
    void Free();

    TConf* Configuration() const override { return conf_.Get(); }
    TRecDevInfoList* Catalogue() const { return catalogue_.Get(); }
    TRecDevices* Devices() const { return devices_.Get(); }
    TChannelsObjects* Channels() const override { return channels_.Get(); }
    TServerSocket* Listener() const { return listener_.get(); }
    TStorage* Storage() const { return storage_.get(); }
    // The remote-control connections being served, 0 without a listener.
    int32_t RemoteConnections() const;

    // Where errors of the shut-down go; stderr unless the window sets it.
    std::function<void(const std::string&)> logError;

private:
    void Close(bool orderly);

    TOwnedGlobal<TRecDevInfoList> catalogue_{RecDevInfoList, "RecDevInfoList"};
    TOwnedGlobal<TConf> conf_{Conf, "Conf"};
    std::unique_ptr<TStorage> storage_;
    TOwnedGlobal<TRecDevices> devices_{RecDevices, "RecDevices"};
    TOwnedGlobal<TChannelsObjects> channels_{ChannelsObjects, "ChannelsObjects"};
    std::unique_ptr<TConnectCount> connectCount_; // outlives the listener's handlers
    std::unique_ptr<TServerSocket> listener_;
};
