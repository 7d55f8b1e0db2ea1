// The owner of the long-lived objects without a window: the order of
// start-up with the window's hooks at their place, and the sequences that
// must run to the end when one of their steps fails (shut-down, the
// devices rebuild, a new channel).
#include "support/OneChannelSettings.h"
#include "support/ProgramScope.h"

#include "alarms/AlarmBook.h"
#include "alarms/FreeSpaceProbe.h"
#include "recording/RecChannel.h"
#include "remote/ServerSocket.h"
#include "web/WebBoard.h"
#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        scope.emplace("app", TProgramScope::TCapture::Fake);
        scope->fake.deviceNames = {"Radio A", "Radio B"};
        scope->program.logError = [this](const std::string& message) { logged.push_back(message); };
    }
    void TearDown() override { scope.reset(); }

    TProgram& P() { return scope->program; }
    fs::path Dir() const { return scope->folder.Path(); }

    // settings.ini with Radio A in use, remote control off, one channel
    // "one" on Radio A's left side recording WAV into rec/one, and whatever
    // `edit` adds.
    void WriteSettings(const std::function<void(TConf&)>& edit = {})
    {
        WriteOneChannelSettings(Dir() / "rec" / "one", edit);
    }

    // Starts, switches the channel on by hand and ticks until it records.
    void StartRecording()
    {
        WriteSettings();
        P().Start({});
        TRecChannel& recorder = *P().Channels()->recChannels.at(0);
        recorder.manualRec = true;
        std::vector<int16_t> frames(2 * 3000, 8000);
        for (int i = 0; i < 3 && !recorder.recording; ++i) {
            ASSERT_TRUE(scope->fake.Fire(scope->fake.HandleOf(0), frames.data(), 3000));
            P().Channels()->Tick();
        }
        ASSERT_TRUE(recorder.recording);
    }

    static std::unique_ptr<TConf> LoadSaved()
    {
        auto conf = std::make_unique<TConf>();
        conf->LoadSettings();
        return conf;
    }

    std::optional<TProgramScope> scope;
    std::vector<std::string> logged;
};

TEST_F(Program, StartMakesEachObjectInOrderWithTheWindowsStepsAtTheirPlace)
{
    WriteSettings();
    // A leftover of a killed run, too short to hold sound: dealt with at start.
    fs::create_directories(Dir() / "rec" / "one");
    std::ofstream(Dir() / "rec" / "one" / "120000.wav.tmp") << "short";
    std::vector<std::string> order;
    TProgram::TStartHooks hooks;
    hooks.configured = [&](const TConf& conf) {
        order.push_back("configured");
        EXPECT_EQ(&conf, P().Configuration());
        EXPECT_NE(P().Catalogue(), nullptr);
        EXPECT_EQ(P().Devices(), nullptr) << "placed before the devices open";
        EXPECT_FALSE(P().Heartbeat().isActive());
    };

    P().Start(hooks);

    EXPECT_EQ(order, (std::vector<std::string>{"configured"}));
    EXPECT_FALSE(fs::exists(Dir() / "rec" / "one" / "120000.wav.tmp"));
    ASSERT_NE(P().Channels(), nullptr);
    EXPECT_EQ(P().Channels()->recChannels.size(), 1u);
    EXPECT_TRUE(P().Channels()->recChannels.at(0)->deviceReady);
    EXPECT_TRUE(P().Heartbeat().isActive()) << "the heartbeat runs once the channels are built";
    EXPECT_EQ(P().Heartbeat().interval(), 90);
    ASSERT_NE(P().Listener(), nullptr);
    EXPECT_FALSE(P().Listener()->Active()) << "remote control is off in the file";
}

// The web call browser starts after the listener and is not needed to
// record: one that must not start is told, and the rest goes on.
TEST_F(Program, WebServerStartsLastAndOneThatCannotIsToldWhileRecordingGoesOn)
{
    WriteSettings([](TConf& conf) {
        conf.web.enable = true;
        conf.web.port = 0;
        conf.web.bind = "0.0.0.0";
    });
    std::vector<std::string> reported;
    P().reportError = [&](const std::string& message) { reported.push_back(message); };
    P().Start({});
    EXPECT_EQ(P().WebServer(), nullptr);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("refusing plain HTTP on 0.0.0.0"), std::string::npos) << reported[0];
    EXPECT_TRUE(P().Heartbeat().isActive());
    ASSERT_NE(P().Listener(), nullptr);
    P().Shutdown();

    scope.reset();
    SetUp();
    WriteSettings([](TConf& conf) {
        conf.web.enable = true;
        conf.web.port = 0;
    });
    P().Start({});
    ASSERT_NE(P().WebServer(), nullptr);
    EXPECT_NE(P().WebServer()->Port(), 0);
    ASSERT_NE(P().WebBoard(), nullptr);
    P().Tick();
    P().Tick();
    P().Tick();
    ASSERT_EQ(P().WebBoard()->Current()->size(), 1u);
    EXPECT_EQ(P().WebBoard()->Current()->at(0).name, "one");
    P().Shutdown();
    EXPECT_EQ(P().WebServer(), nullptr) << "shut down before the listener";
}

// The alarm rules run from the heartbeat on what the program holds: a
// configured device that never opened raises its alarm once its seconds
// are up, and a channel's alarms reach the web board with its state.
TEST_F(Program, TheTickStepsTheAlarmRulesAndTheBoardShowsAChannelsAlarms)
{
    WriteSettings([](TConf& conf) {
        auto device = std::make_unique<TConfDevice>();
        device->name = "Radio C"; // not among the fake layer's devices
        conf.devices.push_back(std::move(device));
        conf.alarms.enable = true;
        conf.alarms.deviceLostSeconds = 1;
        conf.web.enable = true;
        conf.web.port = 0;
    });
    P().Start({});
    P().Heartbeat().stop(); // ticked by hand
    ASSERT_NE(P().FreeSpace(), nullptr);
    TAlarmBook& book = *P().Alarms();
    for (int i = 0; i < 60 && book.Active().empty(); ++i) {
        P().Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(book.Active().size(), 1u);
    EXPECT_EQ(book.Active()[0].kind, TAlarmKind::DeviceLost);
    EXPECT_EQ(book.Active()[0].subject, "Radio C");
    EXPECT_EQ(book.Active()[0].text, "Устройство недоступно дольше 1 с");

    book.Raise({TAlarmKind::Silence, "one", "Нет передач 5 мин", std::time(nullptr), false});
    for (int i = 0; i < 3; ++i)
        P().Tick();
    ASSERT_EQ(P().WebBoard()->Current()->size(), 1u);
    const std::vector<std::string>& texts = P().WebBoard()->Current()->at(0).alarms;
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Нет передач 5 мин"), texts.end());
    P().Shutdown();
    EXPECT_EQ(P().FreeSpace(), nullptr) << "the probe ends with the program";
}

TEST_F(Program, ShutDownRunsEveryStepWhenAFileFailsToFinish)
{
    StartRecording();
    // The folder goes while the file is open: it cannot get its final name.
    fs::remove_all(Dir() / "rec");
    P().Configuration()->left = 321;
    scope->fake.ClearCalls();

    P().Shutdown();

    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Error: RenameFile(", 0), 0u) << logged[0];
    ASSERT_FALSE(scope->fake.calls.empty());
    EXPECT_EQ(scope->fake.calls.front(), "Stop");
    EXPECT_EQ(scope->fake.calls.back(), "RecordFree") << "the devices are freed all the same";
    EXPECT_EQ(LoadSaved()->left, 321) << "and the settings saved";
    EXPECT_EQ(P().Configuration(), nullptr) << "everything is freed";
    EXPECT_EQ(P().Channels(), nullptr);
    EXPECT_EQ(P().Devices(), nullptr);
    EXPECT_FALSE(P().Heartbeat().isActive());
}

TEST_F(Program, DevicesRebuildGoesOnAfterAFailedFinishAndReportsIt)
{
    StartRecording();
    fs::remove_all(Dir() / "rec");
    {
        auto conf = LoadSaved();
        auto device = std::make_unique<TConfDevice>();
        device->name = "Radio B";
        conf->devices.push_back(std::move(device));
        conf->channels.at(0)->deviceName = "Radio B";
        conf->SaveSettings();
    }

    EXPECT_THROW(P().ReopenDevices(), std::runtime_error);

    ASSERT_NE(P().Devices(), nullptr);
    EXPECT_EQ(P().Devices()->Count(), 2);
    ASSERT_EQ(P().Channels()->recChannels.size(), 1u);
    EXPECT_TRUE(P().Channels()->recChannels[0]->deviceReady) << "rebuilt on the reloaded settings";
    EXPECT_NE(scope->fake.HandleOf(1), 0u);
}

TEST_F(Program, ANewChannelStaysWhenItsSaveFails)
{
    WriteSettings();
    P().Start({});
    fs::remove(Dir() / "settings.ini");
    fs::create_directory(Dir() / "settings.ini");

    EXPECT_THROW(P().AddChannel(), std::runtime_error);

    ASSERT_EQ(P().Configuration()->channels.size(), 2u);
    EXPECT_EQ(P().Configuration()->ChannelAt(1)->blockMs, 250u) << "filled with the new-channel defaults";
    EXPECT_EQ(P().Channels()->recChannels.size(), 2u);
}

} // namespace
