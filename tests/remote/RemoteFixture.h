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
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

constexpr const char* kTestAccessCode = "t3stcode0remote0ctl21";

class RemoteFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        scope.emplace("remote");
        dir = scope->folder.Path();
        TConf& conf = scope->program.MakeConfiguration();
        conf.accessCode = kTestAccessCode;
        conf.maxConn = 10;
        scope->program.OpenDevices();
        scope->program.BuildChannels(nullptr);
        ConnectCount = 0;
    }

    void TearDown() override { scope.reset(); }

    // Appends channels to the configuration (under the lock, as the main
    // window does) and rebuilds the set.
    void AddChannels(std::initializer_list<std::string_view> names)
    {
        {
            TLockGuard guard(Conf->confLock);
            for (std::string_view name : names) {
                Conf->channels.push_back(std::make_unique<TConfChannel>());
                Conf->InitNewChannel(static_cast<int>(Conf->channels.size()) - 1);
                Conf->channels.back()->name = std::string(name);
                Conf->channels.back()->addDate = false;
            }
        }
        Rebuild();
    }

    static void Rebuild()
    {
        ChannelsObjects->Clear();
        ChannelsObjects->Build();
    }

    std::optional<TProgramScope> scope;
    std::filesystem::path dir;
};

// A session whose replies are collected in a string.
class TTestSession : public TRemoteSession {
public:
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
