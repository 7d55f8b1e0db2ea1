// A configuration with channels and a built channel set in a folder of its
// own, for the remote-control tests.
#pragma once

#include "support/ProgramScope.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "remote/ConnectionHandler.h"
#include "channels/ChannelsObjects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

constexpr const char* kTestAccessCode = "t3stcode0remote0ctl21";

class RemoteFixture : public ::testing::Test {
protected:
    // The program is there from the start, so that the sessions of a
    // fixture can be members.
    RemoteFixture() { scope.emplace("remote"); }

    void SetUp() override
    {
        dir = scope->folder.Path();
        TConf& conf = scope->program.MakeConfiguration();
        conf.accessCode = kTestAccessCode;
        conf.maxConn = 10;
        scope->program.OpenDevices();
        scope->program.BuildChannels(nullptr);
    }

    void TearDown() override { scope.reset(); }

    TProgram& Program() { return scope->program; }
    TConf& Configuration() { return *scope->program.Configuration(); }
    TChannelsObjects& Channels() { return *scope->program.Channels(); }

    // The program's own listener, on a port the system picks.
    TServerSocket& Listen()
    {
        TConf& conf = *scope->program.Configuration();
        conf.port = 0;
        conf.remoteEnabled = true;
        return scope->program.OpenListener();
    }
    int32_t Connections() const { return scope->program.RemoteConnections(); }

    // The position in the set of the channel `session` selected, -1 when
    // none is selected or it is gone.
    int SelectedPosition(const TRemoteSession& session) const
    {
        const auto& recorders = scope->program.Channels()->recChannels;
        for (size_t i = 0; i < recorders.size(); ++i)
            if (session.selectedId != 0 && recorders[i]->conf->id == session.selectedId)
                return static_cast<int>(i);
        return -1;
    }

    // Appends channels to the configuration (under the lock, as the main
    // window does) and rebuilds the set.
    void AddChannels(std::initializer_list<std::string_view> names)
    {
        {
            TLockGuard guard(Configuration().confLock);
            for (std::string_view name : names) {
                Configuration().channels.push_back(std::make_unique<TConfChannel>());
                Configuration().InitNewChannel(static_cast<int>(Configuration().channels.size()) - 1);
                Configuration().channels.back()->name = std::string(name);
                Configuration().channels.back()->addDate = false;
            }
        }
        Rebuild();
    }

    void Rebuild()
    {
        Channels().Clear();
        Channels().Build();
    }

    std::optional<TProgramScope> scope;
    std::filesystem::path dir;
};

// Makes the handlers of `server` through its own factory, with `adjust`
// applied to each before it serves.
inline void AdjustHandlers(TServerSocket& server, std::function<void(TConnectionHandler&)> adjust)
{
    server.onGetThread = [make = server.onGetThread, adjust](TServerSocket& sender,
                                                             std::shared_ptr<TClientSocket> socket) {
        std::unique_ptr<TServerClientThread> handler = make(sender, std::move(socket));
        if (handler) // none for a connection turned away
            adjust(dynamic_cast<TConnectionHandler&>(*handler));
        return handler;
    };
}

// A session whose replies are collected in a string.
class TTestSession : public TRemoteSession {
public:
    explicit TTestSession(TChannelControl& control) : TRemoteSession(control) {}

    void SendText(std::string_view text) override { sent += text; }
    void RequestStop() override { stopped = true; }
    bool StopRequested() const override { return stopped; }

    // Feeds `bytes` and returns what was sent in answer.
    std::string Say(std::string_view bytes)
    {
        sent.clear();
        Feed(bytes);
        return sent;
    }

    std::string sent;
    bool stopped = false;
};
