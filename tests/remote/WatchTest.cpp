// "watch" and "get status" on a channel set that records: capture comes
// from the fake layer, blocks are pushed and the set ticked by the test,
// and watchers are real clients on 127.0.0.1 whose lines come from the
// connection threads while the test's thread publishes.
#include "RemoteFixture.h" // TTestSession
#include "TestClient.h"
#include "WatchLines.h"

#include "support/ManualTicks.h"
#include "support/ProgramScope.h"
#include "support/RecordedFiles.h"
#include "support/VoxChannel.h"

#include "channels/ChannelsObjects.h"
#include "remote/RemoteWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using remote_test::Client;
using remote_test::ParseWatchLine;
using remote_test::WaitFor;

namespace {

const std::string kCode = kTestAccessCode;
constexpr int32_t kRate = 11025;
constexpr uint32_t kBlockFrames = kRate / 4; // 250 ms, the channels' block
constexpr int16_t kLoud = 8000;

using Tokens = std::vector<std::string>;

class Watch : public ::testing::Test, protected TManualTicks {
protected:
    void SetUp() override
    {
        scope.emplace("watch", TProgramScope::TCapture::Fake);
        channels = [this] { return scope->program.Channels(); };
    }
    void TearDown() override
    {
        if (server != nullptr)
            server->SetActive(false);
        EXPECT_EQ(scope->program.RemoteConnections(), 0);
        scope.reset();
    }

    fs::path Dir() const { return scope->folder.Path(); }
    TChannelsObjects& Channels() { return *scope->program.Channels(); }
    TFakeCaptureLayer& Fake() { return scope->fake; }
    TRecChannel& Recorder(size_t i) { return *Channels().recChannels.at(i); }

    // Capture devices of these names, channels as `add` puts them in the
    // configuration, then the devices opened and the set built. A device
    // that delivers nothing for 2 s counts as lost, so Block feeds them all.
    void Build(const std::vector<std::string>& devices, const std::function<void(TConf&)>& add)
    {
        Fake().deviceNames = devices;
        scope->program.OpenCatalogue();
        TConf& conf = scope->program.MakeConfiguration();
        conf.accessCode = kTestAccessCode;
        conf.maxConn = 10;
        for (const std::string& name : devices) {
            conf.devices.push_back(std::make_unique<TConfDevice>());
            conf.devices.back()->name = name;
        }
        add(conf);
        scope->program.OpenDevices();
        scope->program.BuildChannels(nullptr);
    }

    // One block on each device that still captures, left and right
    // side at their levels, then a tick 250 ms later.
    void Block(int16_t left, int16_t right)
    {
        std::vector<int16_t> frames(2 * kBlockFrames);
        for (size_t i = 0; i < frames.size(); i += 2) {
            frames[i] = left;
            frames[i + 1] = right;
        }
        std::vector<int32_t> devices(Fake().deviceNames.size());
        std::iota(devices.begin(), devices.end(), 0);
        FireBlock(Fake(), frames, devices);
    }

    // The program's own listener, on a port the system picks.
    void Listen()
    {
        TConf& conf = *scope->program.Configuration();
        conf.port = 0;
        conf.remoteEnabled = true;
        server = &scope->program.OpenListener();
        ASSERT_NE(server->BoundPort(), 0);
    }
    std::unique_ptr<Client> LoggedIn(int receiveBuffer = 0)
    {
        auto client = std::make_unique<Client>(server->BoundPort(), receiveBuffer);
        EXPECT_TRUE(client->connected);
        client->Send(kCode + "\r");
        EXPECT_EQ(client->Read(4), "OK\r\n");
        return client;
    }

    std::optional<TProgramScope> scope;
    TServerSocket* server = nullptr; // the program's
};

// The next line from `client` as words and fields; empty when none came.
Tokens NextTokens(Client& client)
{
    const std::string line = client.ReadUntil("\r\n", 10s);
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
        return {};
    return ParseWatchLine(line.substr(0, line.size() - 2)).value_or(Tokens{"<malformed>", line});
}

std::string OneDecimal(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
    return std::string(text, end);
}

TEST_F(Watch, WatcherGetsRecordingAndDeviceLinesOthersGetNothing)
{
    Build({"Radio A"}, [&](TConf& conf) { AddVoxChannel(conf, "Tower 1", "Radio A", Dir() / "tower"); });
    Listen();
    auto watcher = LoggedIn();
    auto plain = LoggedIn();
    watcher->Send("watch\r");
    ASSERT_EQ(watcher->Read(4), "OK\r\n");

    for (int i = 0; i < 4; ++i)
        Block(kLoud, 0);
    ASSERT_TRUE(Recorder(0).recording);
    const std::string file = Recorder(0).fileName;
    EXPECT_EQ(NextTokens(*watcher), (Tokens{"started", "Tower 1", file}));

    for (int i = 0; i < 12; ++i)
        Block(0, 0);
    ASSERT_FALSE(Recorder(0).recording);
    ASSERT_TRUE(fs::exists(file));
    const double seconds = static_cast<double>(ReadWavSamples(file).size()) / kRate;
    EXPECT_GT(seconds, 1.0);
    EXPECT_EQ(NextTokens(*watcher), (Tokens{"finished", "Tower 1", file, OneDecimal(seconds)}));

    // The device's stream breaks, and is opened again two seconds later.
    Fake().failedStreams.insert(Fake().HandleOf(0));
    Block(0, 0);
    EXPECT_EQ(NextTokens(*watcher), (Tokens{"lost", "Radio A"}));
    TickAt(now + 2000);
    EXPECT_EQ(NextTokens(*watcher), (Tokens{"restored", "Radio A"}));

    EXPECT_TRUE(plain->QuietFor(100ms));
    plain->Send("test\r");
    EXPECT_EQ(plain->Read(4), "OK\r\n");
    EXPECT_TRUE(plain->QuietFor(100ms)) << "no event line for a client that did not ask";
    EXPECT_TRUE(watcher->QuietFor(100ms));
}

// Without a socket: the lines that wait go out right after the reply to
// the next command.
TEST_F(Watch, OptInIdempotentAndUnwatchStopsTheLines)
{
    Build({"Radio A"}, [&](TConf& conf) { AddVoxChannel(conf, "Tower", "Radio A", Dir() / "tower"); });
    TTestSession session(scope->program);
    ASSERT_EQ(session.Say(kCode + "\r"), "OK\r\n");
    const auto started = [&] {
        for (int i = 0; i < 4; ++i)
            Block(kLoud, 0);
        return "started \"Tower\" " + QuoteField(Recorder(0).fileName) + "\r\n";
    };
    const auto stopped = [&] {
        for (int i = 0; i < 12; ++i)
            Block(0, 0);
    };

    started();
    stopped();
    EXPECT_EQ(session.Say("test\r"), "OK\r\n");

    EXPECT_EQ(session.Say("watch\r"), "OK\r\n");
    EXPECT_EQ(session.Say("watch\r"), "OK\r\n");
    const std::string line = started();
    EXPECT_EQ(session.Say("test\r"), "OK\r\n" + line) << "once, however often it was asked for";

    stopped(); // its line waits, and is dropped with the watch
    EXPECT_EQ(session.Say("unwatch\r"), "OK\r\n");
    started();
    stopped();
    EXPECT_EQ(session.Say("test\r"), "OK\r\n");
    EXPECT_EQ(session.Say("unwatch\r"), "OK\r\n");
}

TEST_F(Watch, StatusShowsIdleRecordingAndFailedChannels)
{
    Build({"Radio A", "Radio B"}, [&](TConf& conf) {
        AddVoxChannel(conf, "quiet", "Radio A", Dir() / "quiet", 1);
        AddVoxChannel(conf, "Tower \"1\"", "Radio A", Dir() / "tower", 0);
        AddVoxChannel(conf, "bad", "Radio A", Dir() / "bad", 0).prefix = "../";
        AddVoxChannel(conf, "far", "Radio B", Dir() / "far", 0);
        // In the settings, but not in the system when the set was built.
        conf.devices.push_back(std::make_unique<TConfDevice>());
        conf.devices.back()->name = "Radio C";
        AddVoxChannel(conf, "unplugged", "Radio C", Dir() / "unplugged", 0);
    });
    TTestSession session(scope->program);
    ASSERT_EQ(session.Say(kCode + "\r"), "OK\r\n");
    const std::string unplugged = "\"unplugged\" error \"\" \"Device not ready: Radio C\"\r\n";
    EXPECT_EQ(session.Say("get status\r"), "\"quiet\" idle \"\" \"\"\r\n"
                                           "\"Tower \\x221\\x22\" idle \"\" \"\"\r\n"
                                           "\"bad\" idle \"\" \"\"\r\n"
                                           "\"far\" idle \"\" \"\"\r\n" +
                                               unplugged + "+++END\r\n");

    for (int i = 0; i < 4; ++i)
        Block(kLoud, 0);
    Fake().failedStreams.insert(Fake().HandleOf(1));
    Block(kLoud, 0);
    ASSERT_TRUE(Recorder(1).recording);
    ASSERT_FALSE(Recorder(3).recording);
    const std::string badName = "Error: bad file name prefix/suffix";
    const std::string lost = "Устройство «Radio B» потеряно в hh:mm:ss (capture stream ended); каналы: far";
    // The time of the loss as "hh:mm:ss".
    const auto withoutTimes = [](const std::string& text) {
        return std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "hh:mm:ss");
    };
    EXPECT_EQ(withoutTimes(session.Say("get status\r")), "\"quiet\" idle \"\" \"\"\r\n"
                                           "\"Tower \\x221\\x22\" recording " +
                                               QuoteField(Recorder(1).fileName) + " \"\"\r\n"
                                               "\"bad\" error \"\" \"" + badName + "\"\r\n"
                                               "\"far\" error \"\" \"" + lost + "\"\r\n" +
                                               unplugged + "+++END\r\n");

    // The recording ends, the device comes back: idle again, all but the
    // channel whose every file fails.
    for (int i = 0; i < 12; ++i)
        Block(0, 0);
    ASSERT_TRUE(Recorder(3).deviceReady);
    EXPECT_EQ(session.Say("get status\r"), "\"quiet\" idle \"\" \"\"\r\n"
                                           "\"Tower \\x221\\x22\" idle \"\" \"\"\r\n"
                                           "\"bad\" error \"\" \"" + badName + "\"\r\n"
                                           "\"far\" idle \"\" \"\"\r\n" +
                                               unplugged + "+++END\r\n");
    EXPECT_EQ(session.Say("get status \r"), "") << "a whole-line command";
}

// Event lines published as fast as one thread can while the client sends
// one "get status" after another: every reply arrives whole, and the event
// lines only ever stand between replies.
TEST_F(Watch, RepliesAreNeverSplitByEventLines)
{
    Build({"Radio A"}, [&](TConf& conf) { AddVoxChannel(conf, "Tower", "Radio A", Dir() / "tower"); });
    Listen();
    auto watcher = LoggedIn();
    watcher->Send("watch\r");
    ASSERT_EQ(watcher->Read(4), "OK\r\n");

    constexpr int kCommands = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        TRecordingEvent event;
        event.kind = TRecordingEventKind::Started;
        event.file = "/rec/a file.wav";
        for (int i = 0; !stop; ++i) {
            event.channel = "c" + std::to_string(i);
            RecordingEvents().Publish(event);
            published = i + 1;
        }
    });
    // Each command goes out once more events have been published, so that
    // the two streams overlap from start to end.
    std::thread sender([&] {
        for (int i = 0; i < kCommands; ++i) {
            WaitFor([&] { return published.load() > 10 * i; });
            watcher->Send("get status\r");
        }
    });

    int replies = 0;
    int events = 0;
    int last = -1;
    bool inReply = false;
    std::string fault;
    while (replies < kCommands && fault.empty()) {
        const std::string line = watcher->ReadUntil("\r\n", 10s);
        if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
            fault = "no whole line after " + std::to_string(replies) + " replies: " + line;
            break;
        }
        const std::string body = line.substr(0, line.size() - 2);
        if (body == "\"Tower\" idle \"\" \"\"") {
            if (inReply)
                fault = "two status lines for one channel";
            inReply = true;
        } else if (body == "+++END") {
            if (!inReply)
                fault = "an end without its status line";
            inReply = false;
            ++replies;
        } else if (inReply) {
            fault = "\"" + body + "\" inside a reply";
        } else if (body != "overflow") {
            const auto tokens = ParseWatchLine(body);
            if (!tokens || tokens->size() != 3 || (*tokens)[0] != "started" || (*tokens)[2] != "/rec/a file.wav") {
                fault = "not an event line: " + body;
            } else {
                const int n = std::stoi((*tokens)[1].substr(1));
                if (n <= last)
                    fault = "events out of order";
                last = n;
                ++events;
            }
        }
    }
    stop = true;
    publisher.join();
    sender.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(replies, kCommands);
    EXPECT_GT(events, 0);
}

// A watcher that reads nothing holds up neither the publisher nor memory:
// what it cannot take is dropped, and it is told so when it reads again.
TEST_F(Watch, ClientThatStopsReadingGetsAnOverflowLine)
{
    Build({"Radio A"}, [&](TConf& conf) { AddVoxChannel(conf, "Tower", "Radio A", Dir() / "tower"); });
    Listen();
    auto watcher = LoggedIn(4096);
    watcher->Send("watch\r");
    ASSERT_EQ(watcher->Read(4), "OK\r\n");

    constexpr int kEvents = 100000;
    TRecordingEvent event;
    event.kind = TRecordingEventKind::Started;
    event.file = std::string(200, 'f'); // 20 MB in all, more than any socket buffers
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        event.channel = std::to_string(i);
        RecordingEvents().Publish(event);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 20s) << "the publisher waited for the client";

    // Everything that comes within two seconds once it reads again.
    const std::string received = watcher->Read(64u << 20, 2s);
    int lines = 0;
    int overflows = 0;
    int last = -1;
    for (size_t from = 0; from < received.size();) {
        const size_t end = received.find("\r\n", from);
        ASSERT_NE(end, std::string::npos) << "a line cut short";
        const std::string line = received.substr(from, end - from);
        from = end + 2;
        ++lines;
        if (line == "overflow") {
            ++overflows;
            continue;
        }
        const auto tokens = ParseWatchLine(line);
        ASSERT_TRUE(tokens && tokens->size() == 3) << line;
        last = std::stoi((*tokens)[1]);
    }
    EXPECT_GE(overflows, 1);
    EXPECT_LT(lines, kEvents / 2) << "kept what it could not send";
    // Still serving, and what it sends now is whole.
    watcher->Send("test\r");
    EXPECT_EQ(watcher->Read(4), "OK\r\n");
    event.channel = "after";
    RecordingEvents().Publish(event);
    EXPECT_EQ(NextTokens(*watcher), (Tokens{"started", "after", event.file}));
    EXPECT_GT(last, 0);
}

} // namespace

// Only what the client sends counts against the idle limit: a stream of
// event lines going out does not keep a silent watcher connected.
TEST_F(Watch, EventLinesDoNotKeepASilentWatcherConnected)
{
    Build({"Radio A"}, [&](TConf& conf) { AddVoxChannel(conf, "Tower", "Radio A", Dir() / "tower"); });
    Listen();
    AdjustHandlers(*server, [](TConnectionHandler& handler) { handler.idleWaitMs = 600; });
    auto watcher = LoggedIn();
    watcher->Send("watch\r");
    ASSERT_EQ(watcher->Read(4), "OK\r\n");
    const auto began = std::chrono::steady_clock::now();

    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        TRecordingEvent event;
        event.kind = TRecordingEventKind::DeviceLost;
        event.device = "Radio A";
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            RecordingEvents().Publish(event);
            std::this_thread::sleep_for(50ms);
        }
    });
    std::string received;
    const bool closed = watcher->Closed(&received);
    const auto took = std::chrono::steady_clock::now() - began;
    stop = true;
    publisher.join();
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 3s) << "closed only once the events stopped";
    EXPECT_NE(received.find("lost \"Radio A\"\r\n"), std::string::npos);
}
