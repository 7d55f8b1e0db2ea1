// A configuration with channels and a built channel set in a folder of its
// own, for the remote-control tests.
#pragma once

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "remote/ConnectionHandler.h"
#include "channels/ChannelsObjects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <unistd.h>

constexpr const char* kTestAccessCode = "t3stcode0remote0ctl21";

class RemoteFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        oldDir = fs::current_path();
        dir = fs::temp_directory_path() / ("kestrova-remote-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        Conf = new TConf;
        Conf->accessCode = kTestAccessCode;
        Conf->maxConn = 10;
        RecDevices = new TRecDevices;
        ChannelsObjects = new TChannelsObjects;
        ConnectCount = 0;
    }

    void TearDown() override
    {
        delete ChannelsObjects;
        ChannelsObjects = nullptr;
        // Test devices are never started: nothing to stop or free.
        RecDevices->items.clear();
        delete RecDevices;
        RecDevices = nullptr;
        delete Conf;
        Conf = nullptr;
        std::filesystem::current_path(oldDir);
        std::filesystem::remove_all(dir);
    }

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

    std::filesystem::path oldDir, dir;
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
