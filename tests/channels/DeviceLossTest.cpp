// Capture devices that go away and come back, through the channel set's
// tick with the time given: the recordings on a lost device are finished
// with what was captured, the loss is told once, the device is opened again
// every two seconds, and once it captures again its channels record again.
#include "support/ManualTicks.h"
#include "support/ProgramScope.h"
#include "support/RecordedFiles.h"
#include "support/VoxChannel.h"
#include "remote/RemoteFixture.h" // TTestSession

#include "channels/ChannelsObjects.h"
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 11025;
constexpr uint32_t kBlockFrames = kRate / 4; // 250 ms, the channels' block

class DeviceLoss : public ::testing::Test, protected TManualTicks {
protected:
    void SetUp() override
    {
        scope.emplace("loss", TProgramScope::TCapture::Fake);
        channels = [this] { return scope->program.Channels(); };
        scope->fake.deviceNames = startNames;
        scope->fake.failStart = startFailing;
        SetEventLogSink([this](TLogLevel, const std::string& line) { logged.push_back(line); });
        TProgram& program = scope->program;
        program.OpenCatalogue();
        TConf& conf = program.MakeConfiguration();
        conf.accessCode = kTestAccessCode;
        for (const char* name : {"Radio A", "Radio B"}) {
            conf.devices.push_back(std::make_unique<TConfDevice>());
            conf.devices.back()->name = name;
        }
        AddVoxChannel(conf, "one", "Radio A", Dir() / "one");
        AddVoxChannel(conf, "two", "Radio B", Dir() / "two");
        program.OpenDevices();
        program.BuildChannels(nullptr);
    }
    void TearDown() override
    {
        scope.reset();
        SetEventLogSink(nullptr);
    }

    fs::path Dir() const { return scope->folder.Path(); }
    TFakeCaptureLayer& Fake() { return scope->fake; }
    TRecChannel& Recorder(int i) { return *scope->program.Channels()->recChannels.at(i); }

    // One block of `level` on each device that is still capturing (a
    // stopped stream takes nothing), then a tick 250 ms later.
    void Block(int16_t level, std::initializer_list<int32_t> devices = {0, 1})
    {
        FireBlock(Fake(), std::vector<int16_t>(2 * kBlockFrames, level), devices);
    }
    // Log lines holding `text`.
    int Logged(const std::string& text) const
    {
        return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    // The texts with every time of day ("14:02:10") as "hh:mm:ss".
    static std::vector<std::string> WithoutTimes(std::vector<std::string> texts)
    {
        static const std::regex time("[0-9]{2}:[0-9]{2}:[0-9]{2}");
        for (std::string& text : texts)
            text = std::regex_replace(text, time, "hh:mm:ss");
        return texts;
    }
    static std::vector<std::string> Matching(const std::vector<std::string>& names, const std::string& end)
    {
        std::vector<std::string> found;
        for (const std::string& n : names)
            if (n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0)
                found.push_back(n);
        return found;
    }

    std::optional<TProgramScope> scope;
    std::vector<std::string> logged;
    std::vector<std::string> startNames{"Radio A", "Radio B"}; // what the system lists at the start
    std::set<int32_t> startFailing;                             // devices whose start fails at first
};

// Radio A is not there when the program starts (a USB card still on its
// way, a sound server not up yet).
class DeviceMissingAtStart : public DeviceLoss {
protected:
    DeviceMissingAtStart() { startNames = {"Radio B"}; }
};

// Radio A is listed at the start, but its start fails (the card is busy).
class DeviceBusyAtStart : public DeviceLoss {
protected:
    DeviceBusyAtStart() { startFailing = {0}; }
};

TEST_F(DeviceLoss, FailedStreamFinishesTheRecordingIsToldOnceAndTheDeviceComesBack)
{
    for (int i = 0; i < 4; ++i)
        Block(8000);
    ASSERT_TRUE(Recorder(0).recording);
    ASSERT_TRUE(Recorder(1).recording);
    // One more block is in the ring, not yet taken by the recorder.
    const std::vector<int16_t> last(2 * kBlockFrames, 8000);
    ASSERT_TRUE(Fake().Fire(Fake().HandleOf(0), last.data(), kBlockFrames));
    const uint32_t lostHandle = Fake().HandleOf(0);
    Fake().failedStreams.insert(lostHandle);
    Fake().failStart.insert(0); // the first tries find it still gone
    Fake().ClearCalls();
    Block(8000, {1});

    const std::string lost = "Устройство «Radio A» потеряно в hh:mm:ss (capture stream ended); каналы: one";
    EXPECT_EQ(WithoutTimes(reported), std::vector<std::string>{lost});
    EXPECT_EQ(Fake().CountCalls("ChannelStop(" + std::to_string(lostHandle) + ")"), 1);
    EXPECT_EQ(Fake().CountCalls("RecordFree"), 1);
    EXPECT_FALSE(Recorder(0).recording);
    EXPECT_FALSE(Recorder(0).deviceReady);
    EXPECT_EQ(WithoutTimes({Recorder(0).deviceFault}), std::vector<std::string>{lost});
    EXPECT_TRUE(Recorder(1).recording) << "the other device goes on";
    // The file is finished under its own name, with every block captured.
    const std::vector<std::string> files = FilesUnder(Dir() / "one");
    ASSERT_EQ(Matching(files, ".wav").size(), 1u);
    EXPECT_TRUE(Matching(files, ".tmp").empty());
    EXPECT_EQ(ReadWavSamples(Dir() / "one" / Matching(files, ".wav")[0]).size(),
              static_cast<size_t>(5 * kBlockFrames));

    // Tried again every two seconds, and told nothing more while it stays gone.
    const int64_t lostAt = now;
    Fake().ClearCalls();
    const auto tickWithRadioB = [&](int64_t at) {
        Fake().Fire(Fake().HandleOf(1), last.data(), 1); // Radio B is still there
        TickAt(lostAt + at);
    };
    for (const auto& [at, starts] : {std::pair{1990, 0}, {2000, 1}, {3990, 1}, {4000, 2}}) {
        tickWithRadioB(at);
        EXPECT_EQ(Fake().CountCalls("RecordStart"), starts) << at;
    }
    EXPECT_EQ(reported.size(), 1u);

    Fake().failStart.erase(0);
    tickWithRadioB(6000);
    EXPECT_EQ(Fake().CountCalls("RecordStart"), 3);
    EXPECT_EQ(Logged("Устройство «Radio A» снова доступно в "), 1);
    EXPECT_TRUE(Recorder(0).deviceReady);
    EXPECT_TRUE(Recorder(0).deviceFault.empty());
    EXPECT_TRUE(Recorder(0).voxEnabled) << "the switch works again by itself";
    EXPECT_NE(Fake().HandleOf(0), lostHandle);

    for (int i = 0; i < 3; ++i)
        Block(8000);
    EXPECT_TRUE(Recorder(0).recording);
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(DeviceLoss, DeviceThatDeliversNothingForTwoSecondsIsLost)
{
    Block(0);
    // Radio B keeps delivering; Radio A stops.
    const int64_t lastSample = now;
    while (now + 250 < lastSample + 2000) {
        Block(0, {1});
        ASSERT_TRUE(reported.empty()) << now - lastSample;
    }
    TickAt(lastSample + 1990);
    EXPECT_TRUE(reported.empty());
    TickAt(lastSample + 2000);
    EXPECT_EQ(WithoutTimes(reported),
              std::vector<std::string>{"Устройство «Radio A» потеряно в hh:mm:ss (no samples for 2 s); каналы: one"});
    EXPECT_FALSE(Recorder(0).deviceReady);
    EXPECT_TRUE(Recorder(1).deviceReady);
}

TEST_F(DeviceLoss, LostDeviceIsLookedUpByNameInAFreshListing)
{
    Block(0);
    Fake().failedStreams.insert(Fake().HandleOf(0));
    Block(0, {1});
    ASSERT_EQ(reported.size(), 1u);

    // Gone from the system, with another device under its old number: not
    // opened at all.
    Fake().deviceNames = {"Radio C", "Radio B"};
    Fake().ClearCalls();
    TickAt(now + TRecDevices::kRetryMs - 250);
    Block(0, {1});
    EXPECT_EQ(Fake().CountCalls("RecordInit"), 0);
    EXPECT_FALSE(Recorder(0).deviceReady);

    // Back under a new number.
    Fake().deviceNames = {"Radio C", "Radio B", "Radio A"};
    TickAt(now + TRecDevices::kRetryMs - 250);
    Block(8000, {1});
    EXPECT_EQ(Fake().calls.back(), "RecordStart(11025,2,0)");
    EXPECT_EQ(Fake().CountCalls("RecordInit(2)"), 1);
    EXPECT_TRUE(Recorder(0).deviceReady);
    for (int i = 0; i < 3; ++i)
        Block(8000, {1, 2});
    EXPECT_TRUE(Recorder(0).recording);
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(DeviceLoss, RemoteRecordOnALostDeviceIsRefused)
{
    TTestSession session(scope->program);
    ASSERT_EQ(session.Say(std::string(kTestAccessCode) + "\r"), "OK\r\n");
    ASSERT_EQ(session.Say("set chan \"one\"\r"), "OK\r\n");
    Block(0);
    Fake().failedStreams.insert(Fake().HandleOf(0));
    Fake().failStart.insert(0);
    Block(0, {1});
    ASSERT_FALSE(Recorder(0).deviceFault.empty());

    EXPECT_EQ(session.Say("set rec \"1\"\r"), "");
    EXPECT_FALSE(Recorder(0).manualRec);
    EXPECT_EQ(session.Say("set rec \"0\"\r"), "OK\r\n") << "switching off is harmless";

    Fake().failStart.erase(0);
    TickAt(now + TRecDevices::kRetryMs);
    ASSERT_TRUE(Recorder(0).deviceReady);
    EXPECT_EQ(session.Say("set rec \"1\"\r"), "OK\r\n");
    EXPECT_TRUE(Recorder(0).manualRec);
}

// Two devices lost in one tick: a line each in the set's report, and a log
// line each when they are back; the event hub still carries the bare device
// name and the reason, as remote watchers read them.
TEST_F(DeviceLoss, TwoLossesInOneTickAreToldApartAndTheirReturnIsLogged)
{
    std::vector<TRecordingEvent> events;
    TRecordingEventSubscription watch([&](const TRecordingEvent& e) {
        if (e.kind == TRecordingEventKind::DeviceLost || e.kind == TRecordingEventKind::DeviceRestored)
            events.push_back(e);
    });
    Block(0);
    Fake().failedStreams = {Fake().HandleOf(0), Fake().HandleOf(1)};
    Fake().failStart = {0, 1};
    Block(0, {});
    ASSERT_EQ(reported.size(), 1u) << "one tick, one report";
    EXPECT_EQ(WithoutTimes({reported[0]}),
              std::vector<std::string>{"Устройство «Radio A» потеряно в hh:mm:ss (capture stream ended); каналы: one\n"
                                       "Устройство «Radio B» потеряно в hh:mm:ss (capture stream ended); каналы: two"});
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].kind, TRecordingEventKind::DeviceLost);
        EXPECT_EQ(events[i].device, i == 0 ? "Radio A" : "Radio B");
        EXPECT_EQ(events[i].reason, "capture stream ended");
    }

    Fake().failStart.clear();
    TickAt(now + TRecDevices::kRetryMs);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].kind, TRecordingEventKind::DeviceRestored);
    EXPECT_EQ(events[2].device, "Radio A");
    EXPECT_EQ(Logged("снова доступно"), 2);
    EXPECT_EQ(Logged("Device restored") + Logged("Device lost"), 0) << "no English device texts left";
    EXPECT_EQ(reported.size(), 1u) << "a return is no error";
}

TEST_F(DeviceMissingAtStart, IsLoggedOnceTriedEveryTwoSecondsAndRecordsOnceItAppears)
{
    std::vector<TRecordingEvent> events;
    TRecordingEventSubscription watch([&](const TRecordingEvent& e) {
        if (e.kind == TRecordingEventKind::DeviceLost || e.kind == TRecordingEventKind::DeviceRestored)
            events.push_back(e);
    });
    ASSERT_FALSE(Recorder(0).deviceReady);
    ASSERT_TRUE(Recorder(1).deviceReady);
    for (int i = 0; i < 20; ++i) // five seconds, two retries
        Block(0, {0});
    EXPECT_EQ(Logged("Устройство «Radio A» недоступно при запуске (not found); каналы: one"), 1);
    EXPECT_TRUE(reported.empty()) << "not an error box: nothing was recording from it";
    EXPECT_TRUE(Recorder(0).deviceFault.empty()) << "it stays a device that is not ready";
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(Recorder(0).deviceReady);

    // Plugged in: found by name in a fresh listing at the next retry.
    Fake().deviceNames = {"Radio B", "Radio A"};
    Fake().ClearCalls();
    for (int i = 0; i < 8 && !Recorder(0).deviceReady; ++i)
        Block(0, {0});
    ASSERT_TRUE(Recorder(0).deviceReady);
    EXPECT_EQ(Fake().CountCalls("RecordInit(1)"), 1);
    EXPECT_EQ(Logged("Устройство «Radio A» доступно в"), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, TRecordingEventKind::DeviceRestored);

    for (int i = 0; i < 4; ++i)
        Block(8000, {0, 1});
    EXPECT_TRUE(Recorder(0).recording);
    EXPECT_TRUE(reported.empty());
}

TEST_F(DeviceBusyAtStart, IsTriedAgainTooAndStartsOnceFree)
{
    ASSERT_FALSE(Recorder(0).deviceReady);
    Block(0, {1});
    EXPECT_EQ(Logged("Устройство «Radio A» недоступно при запуске (did not start); каналы: one"), 1);
    Fake().failStart.clear();
    for (int i = 0; i < 9; ++i) // past the next retry; Radio B goes on capturing
        Block(0, {1});
    EXPECT_TRUE(Recorder(0).deviceReady);
    EXPECT_TRUE(reported.empty());
}

} // namespace
