#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevInfoList.h"
#include "capture/RecDevices.h"
#include "config/Conf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

// Fires frames into the one device of a capture set by way of the
// callback, the path the capture thread takes.
class Rings : public ::testing::Test {
protected:
    void SetUp() override
    {
        devices = std::make_unique<TRecDevices>();
        devices->items.push_back(std::make_unique<TRecDeviceData>());
        dev = devices->ItemAt(0);
    }
    void TearDown() override { devices.reset(); }
    void Feed(const std::vector<int16_t>& frames)
    {
        ASSERT_TRUE(TRecDevices::RecordCallback(7, frames.data(),
                                                static_cast<uint32_t>(frames.size() * 2), dev));
    }
    std::unique_ptr<TRecDevices> devices;
    TRecDeviceData* dev = nullptr;
};

TEST_F(Rings, StartZeroed)
{
    for (const TSampleRing& ring : dev->rings) {
        EXPECT_EQ(ring.writeIndex.load(), 0u);
        for (uint32_t i = 0; i < kRingSamples; i += 997)
            ASSERT_EQ(ring.samples[i], 0);
        EXPECT_EQ(ring.samples[kRingSamples - 1], 0);
    }
}

struct GainCase {
    int32_t gainDb;
    double factor; // as stored; normally 10^(dB/20)
    int16_t in;
    int16_t out;
};

TEST_F(Rings, GainIsAppliedPerSide)
{
    const auto f = [](int db) { return std::pow(10.0, db / 20.0); };
    const GainCase cases[] = {
        {0, 1.0, -32768, -32768}, // a copy, bit for bit
        {0, 1.0, 32767, 32767},
        {0, 2.0, 1000, 1000},     // the whole-dB value decides, not the factor
        {6, f(6), 20000, 32767},
        {6, f(6), -20000, -32767},
        {6, f(6), -32768, -32767}, // -32768 never comes out of a gain
        {6, f(6), 100, 200},       // 199.53
        {20, f(20), 1000, 10000},
        {20, f(20), -1000, -10000},
        {1, f(1), 3, 3},           // 3.37
        {1, f(1), 32767, 32767},
        {3, 1.5, 1, 2},            // 1.5: halves go to the even neighbour
        {3, 1.5, 3, 4},            // 4.5
        {3, 1.5, 5, 8},            // 7.5
        {3, 1.5, -3, -4},          // -4.5
        {3, 1.5, -5, -8},          // -7.5
        {3, 1.5, 0, 0},
    };
    for (const GainCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.gainDb << " dB x" << c.factor << " on " << c.in);
        // Left takes the case; right keeps 0 dB and must come through as is.
        dev->gainL = c.gainDb;
        dev->gainFactorL = c.factor;
        dev->gainR = 0;
        dev->gainFactorR = 1.0;
        const uint32_t at = dev->rings[0].writeIndex.load();
        Feed({c.in, c.in});
        EXPECT_EQ(dev->rings[0].samples[at], c.out);
        EXPECT_EQ(dev->rings[1].samples[at], c.in);
        // And the same case on the right side alone.
        dev->gainR = c.gainDb;
        dev->gainFactorR = c.factor;
        dev->gainL = 0;
        Feed({c.in, c.in});
        EXPECT_EQ(dev->rings[0].samples[at + 1], c.in);
        EXPECT_EQ(dev->rings[1].samples[at + 1], c.out);
    }
}

TEST_F(Rings, FramesSplitIntoSides)
{
    Feed({1, -1, 2, -2, 3, -3});
    EXPECT_EQ(dev->rings[0].writeIndex.load(), 3u);
    EXPECT_EQ(dev->rings[1].writeIndex.load(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dev->rings[0].samples[i], i + 1);
        EXPECT_EQ(dev->rings[1].samples[i], -(i + 1));
    }
}

TEST_F(Rings, WrapAfterFullLength)
{
    // 1000 frames per block, numbered so that slot positions can be checked.
    std::vector<int16_t> block(2000);
    for (uint32_t done = 0; done < kRingSamples; done += 1000) {
        for (int i = 0; i < 1000; ++i) {
            const auto v = static_cast<int16_t>((done + i) % 30000);
            block[2 * i] = v;
            block[2 * i + 1] = static_cast<int16_t>(-v);
        }
        Feed(block);
    }
    EXPECT_EQ(dev->rings[0].writeIndex.load(), 0u);
    EXPECT_EQ(dev->rings[1].writeIndex.load(), 0u);
    EXPECT_EQ(dev->rings[0].samples[kRingSamples - 1], (kRingSamples - 1) % 30000);
    EXPECT_EQ(dev->rings[0].samples[0], 0);

    Feed({1234, -1234, 555, -555});
    EXPECT_EQ(dev->rings[0].writeIndex.load(), 2u);
    EXPECT_EQ(dev->rings[0].samples[0], 1234);
    EXPECT_EQ(dev->rings[1].samples[0], -1234);
    EXPECT_EQ(dev->rings[0].samples[1], 555);
    EXPECT_EQ(dev->rings[0].samples[2], 2); // older sound still behind
}

// The capture thread writes while the main thread reads: every slot behind
// the published index must already hold its sample.
TEST_F(Rings, ReaderSeesSamplesBehindTheIndex)
{
    const auto valueAt = [](uint32_t i) { return static_cast<int16_t>(i % 30000 + 1); };
    constexpr uint32_t kBlocks = 400;
    constexpr uint32_t kFrames = 256;
    std::thread writer([&] {
        std::vector<int16_t> block(2 * kFrames);
        for (uint32_t b = 0; b < kBlocks; ++b) {
            for (uint32_t i = 0; i < kFrames; ++i)
                block[2 * i] = block[2 * i + 1] = valueAt(b * kFrames + i);
            TRecDevices::RecordCallback(1, block.data(), kFrames * 4, dev);
        }
    });
    uint32_t seen = 0;
    while (seen < kBlocks * kFrames) {
        const uint32_t w = dev->rings[1].writeIndex.load(std::memory_order_acquire);
        for (; seen < w; ++seen)
            ASSERT_EQ(dev->rings[1].samples[seen], valueAt(seen)) << seen;
    }
    writer.join();
}

TEST_F(Rings, CallbackIgnoresAMissingBufferOrDevice)
{
    EXPECT_TRUE(TRecDevices::RecordCallback(1, nullptr, 0, dev));
    const int16_t frame[2] = {9, 9};
    EXPECT_TRUE(TRecDevices::RecordCallback(1, frame, 4, nullptr));
    EXPECT_EQ(dev->rings[0].writeIndex.load(), 0u);
    EXPECT_EQ(dev->rings[1].writeIndex.load(), 0u);
}

// A configuration, a catalogue from the fake layer and a capture set.
class Opening : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetCaptureLayer(&fake);
        conf = std::make_unique<TConf>();
        catalogue = std::make_unique<TRecDevInfoList>();
    }
    void TearDown() override
    {
        devices.reset();
        catalogue.reset();
        conf.reset();
        SetCaptureLayer(nullptr);
    }
    void AddDevice(const std::string& name, int32_t rate, int32_t gainL = 0, int32_t gainR = 0)
    {
        auto d = std::make_unique<TConfDevice>();
        d->name = name;
        d->sampleRate = rate;
        d->gainL = gainL;
        d->gainR = gainR;
        conf->devices.push_back(std::move(d));
    }
    // Enumerates the fake's devices and opens the configured ones.
    void Open()
    {
        catalogue->Enumerate();
        fake.ClearCalls();
        devices = std::make_unique<TRecDevices>(catalogue.get());
        devices->errorReporter = [this](const std::string& m) { errors.push_back(m); };
        devices->OpenAll(*conf);
    }
    void Close()
    {
        fake.ClearCalls();
        devices.reset();
    }
    TFakeCaptureLayer fake;
    std::unique_ptr<TConf> conf;
    std::unique_ptr<TRecDevInfoList> catalogue;
    std::unique_ptr<TRecDevices> devices;
    std::vector<std::string> errors;
};

TEST_F(Opening, BuildCopiesTheConfiguration)
{
    AddDevice("Line In", 22050, 6, 20);
    AddDevice("Mic", 11025);
    TRecDevices set;
    set.BuildFromConf(*conf);
    ASSERT_EQ(set.Count(), 2);
    const TRecDeviceData* d = set.ItemAt(0);
    EXPECT_EQ(d->name, "Line In");
    EXPECT_EQ(d->sampleRate, 22050);
    EXPECT_EQ(d->gainL, 6);
    EXPECT_EQ(d->gainR, 20);
    EXPECT_DOUBLE_EQ(d->gainFactorL, std::pow(10.0, 0.3));
    EXPECT_DOUBLE_EQ(d->gainFactorR, 10.0);
    EXPECT_FALSE(d->ready);
    EXPECT_EQ(set.ItemAt(1)->gainFactorL, 1.0);
    EXPECT_EQ(set.IndexOfName("Mic"), 1);
    EXPECT_EQ(set.IndexOfName("mic"), -1);
    EXPECT_TRUE(fake.calls.empty());
}

// A gain far beyond what the dialog offers, from a hand-edited settings file
// (found by fuzzing): 10^(10000/20) overflows, and silence times an infinite
// factor was no number at all.
TEST_F(Opening, HugeGainsFromTheFileStayFiniteAndKeepSilenceSilent)
{
    AddDevice("Loud", 11025, 10000, -10000);
    TRecDevices set;
    set.BuildFromConf(*conf);
    TRecDeviceData& d = *set.ItemAt(0);
    EXPECT_TRUE(std::isfinite(d.gainFactorL));
    EXPECT_GE(d.gainFactorL, 65536.0);
    EXPECT_EQ(d.gainFactorR, 0.0);
    const int16_t frames[] = {0, 0, 1, 1, -1, -32768, 32767, 32767};
    TRecDevices::StoreFrames(d, frames, sizeof frames);
    const int16_t left[] = {0, 32767, -32767, 32767};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d.rings[0].samples[i], left[i]) << i;
        EXPECT_EQ(d.rings[1].samples[i], 0) << i;
    }
}

TEST_F(Opening, OpensFoundDevicesAndSkipsMissingOnes)
{
    fake.deviceNames = {"Mic", "Line In"};
    AddDevice("Line In", 11025, 6, 0);
    AddDevice("Gone", 11025);
    AddDevice("Mic", 22050);
    Open();

    // The missing device makes no call at all.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"RecordInit(1)", "RecordStart(11025,2,0)",
                                                    "RecordInit(0)", "RecordStart(22050,2,0)"}));
    const TRecDeviceData* lineIn = devices->ItemAt(0);
    const TRecDeviceData* gone = devices->ItemAt(1);
    const TRecDeviceData* mic = devices->ItemAt(2);
    EXPECT_EQ(lineIn->deviceNumber, 1);
    EXPECT_TRUE(lineIn->ready);
    EXPECT_EQ(lineIn->recordHandle, 1u);
    EXPECT_EQ(gone->deviceNumber, -1);
    EXPECT_FALSE(gone->ready);
    EXPECT_EQ(gone->recordHandle, 0u);
    EXPECT_EQ(mic->deviceNumber, 0);
    EXPECT_TRUE(mic->ready);

    // Each device's blocks land in its own rings, gained by its own setting.
    const int16_t frames[] = {1000, -1000, 2000, -2000};
    ASSERT_TRUE(fake.Fire(fake.HandleOf(0), frames, 2)); // Mic
    EXPECT_EQ(mic->rings[0].writeIndex.load(), 2u);
    EXPECT_EQ(mic->rings[1].samples[1], -2000);
    EXPECT_EQ(lineIn->rings[0].writeIndex.load(), 0u);
    ASSERT_TRUE(fake.Fire(fake.HandleOf(1), frames, 1)); // Line In, +6 dB left
    EXPECT_EQ(lineIn->rings[0].samples[0], 1995);
    EXPECT_EQ(lineIn->rings[1].samples[0], -1000);

    Close();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"ChannelStop(1)", "RecordSetDevice(1)",
                                                    "RecordFree", "ChannelStop(2)",
                                                    "RecordSetDevice(0)", "RecordFree"}));
    EXPECT_EQ(fake.freed, (std::vector<int32_t>{1, 0}));
    EXPECT_TRUE(fake.initialised.empty());
    EXPECT_TRUE(errors.empty());
}

// The callback reaches its device by the value it was started with, not
// through the fixture's set: a set that is not the program's still gets its sound.
TEST_F(Opening, BlocksReachASetThatIsNotTheGlobalOne)
{
    fake.deviceNames = {"Mic"};
    AddDevice("Mic", 11025);
    catalogue->Enumerate();
    TRecDevices set(catalogue.get());
    set.OpenAll(*conf);
    ASSERT_EQ(devices, nullptr);
    const int16_t frames[] = {700, -700};
    ASSERT_TRUE(fake.Fire(fake.HandleOf(0), frames, 1));
    EXPECT_EQ(set.ItemAt(0)->rings[0].writeIndex.load(), 1u);
    EXPECT_EQ(set.ItemAt(0)->rings[0].samples[0], 700);
    EXPECT_EQ(set.ItemAt(0)->rings[1].samples[0], -700);
}

TEST_F(Opening, FailedInitOrStartLeavesTheDeviceNotReady)
{
    fake.deviceNames = {"A", "B", "C"};
    fake.failInit = {0};
    fake.failStart = {1};
    AddDevice("A", 11025);
    AddDevice("B", 11025);
    AddDevice("C", 11025);
    Open();
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"RecordInit(0)", "RecordInit(1)", "RecordStart(11025,2,0)",
                                        "RecordInit(2)", "RecordStart(11025,2,0)"}));
    EXPECT_FALSE(devices->ItemAt(0)->ready);
    EXPECT_FALSE(devices->ItemAt(1)->ready);
    EXPECT_EQ(devices->ItemAt(1)->recordHandle, 0u);
    EXPECT_EQ(devices->ItemAt(1)->deviceNumber, 1);
    EXPECT_TRUE(devices->ItemAt(2)->ready);

    // Only the ready device is stopped, selected and freed.
    const uint32_t handle = devices->ItemAt(2)->recordHandle;
    Close();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"ChannelStop(" + std::to_string(handle) + ")",
                                                    "RecordSetDevice(2)", "RecordFree"}));
    EXPECT_EQ(fake.freed, (std::vector<int32_t>{2}));
}

TEST_F(Opening, FailedSelectionIsReportedAndTeardownGoesOn)
{
    fake.deviceNames = {"A", "B", "C"};
    fake.failSetDevice = {1};
    AddDevice("A", 11025);
    AddDevice("B", 11025);
    AddDevice("C", 11025);
    Open();
    Close();
    EXPECT_EQ(errors, (std::vector<std::string>{"Error BASS_RecordSetDevice() for B"}));
    // The free is made whether or not the selection worked, and the next
    // device is still stopped, selected and freed.
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"ChannelStop(1)", "RecordSetDevice(0)", "RecordFree",
                                        "ChannelStop(2)", "RecordSetDevice(1)", "RecordFree",
                                        "ChannelStop(3)", "RecordSetDevice(2)", "RecordFree"}));
    EXPECT_EQ(fake.freed.back(), 2);
}

// After a reboot that numbered the cards differently, the stored name still
// opens its card, and the settings keep the name as it was written.
TEST_F(Opening, AStoredAlsaNameFindsItsCardUnderANewNumber)
{
    fake.deviceNames = {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "USB Audio CODEC: USB Audio (hw:2,0)"};
    AddDevice("USB Audio CODEC: USB Audio (hw:1,0)", 11025);
    Open();
    const TRecDeviceData* usb = devices->ItemAt(0);
    EXPECT_EQ(usb->deviceNumber, 1);
    EXPECT_TRUE(usb->ready);
    EXPECT_EQ(usb->name, "USB Audio CODEC: USB Audio (hw:1,0)");
    EXPECT_EQ(conf->devices[0]->name, "USB Audio CODEC: USB Audio (hw:1,0)");
}

} // namespace
