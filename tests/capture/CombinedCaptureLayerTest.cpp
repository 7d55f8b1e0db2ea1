/*
 * Checks a capture layer that places several layers behind one device numbering. Each layer's
 * devices take the next combined numbers, a number once given stays with its device, and each call
 * reaches the owning layer with that layer's own device number. Streams get handles of the
 * combined layer: these are mapped back to the layer's handle for stop and failure queries, and
 * they replace it in each callback delivery. RecordSetDevice picks the layer that RecordStart and
 * RecordFree reach. Deliveries land in a global vector that the fixture clears in SetUp.
 */
#include "capture/CombinedCaptureLayer.h"
#include "capture/FakeCaptureLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct Delivery {
    uint32_t handle;
    void* user;
    int16_t firstSample;
};
// Global because Collect is passed as a plain function pointer and cannot capture.
std::vector<Delivery> deliveries;

// Reads only the first sample, so each buffer must hold at least one int16.
bool Collect(uint32_t handle, const void* buffer, uint32_t /*length*/, void* user)
{
    deliveries.push_back({handle, user, *static_cast<const int16_t*>(buffer)});
    return true;
}

// Encodes a number as the user pointer, so that tests can see it come back unchanged.
void* User(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// The fake records each call as text such as "RecordInit(1)".
bool Called(const TFakeCaptureLayer& layer, const std::string& call)
{
    return std::find(layer.calls.begin(), layer.calls.end(), call) != layer.calls.end();
}

// Two fakes behind one combined layer: "alsa" with devices 0-1 (combined
// 0-1), "pulse" with devices 0-2 (combined 2-4).
class Combined : public ::testing::Test {
protected:
    void SetUp() override
    {
        deliveries.clear();
        alsa.deviceNames = {"hw card", "pulse"};
        pulse.deviceNames = {"src.a", "src.b", "src.c"};
    }
    // Starts a stream on combined device `device` with user value `user`.
    uint32_t Start(int32_t device, uintptr_t user)
    {
        if (!combined.RecordInit(device))
            return 0;
        return combined.RecordStart(22050, 2, 0, &Collect, User(user));
    }
    // One stereo frame with both sides equal to sample, fired on the layer's own handle.
    static void Fire(TFakeCaptureLayer& layer, uint32_t layerHandle, int16_t sample)
    {
        const int16_t frame[2] = {sample, sample};
        ASSERT_TRUE(layer.Fire(layerHandle, frame, 1));
    }
    TFakeCaptureLayer alsa;
    TFakeCaptureLayer pulse;
    // The order of the layers sets the numbering: alsa first, then pulse.
    TCombinedCaptureLayer combined{{&alsa, &pulse}};
};

TEST_F(Combined, DevicesOfTheFirstLayerKeepTheirNumbersAndTheSecondsFollow)
{
    // Pulse device 1 is combined device 3.
    pulse.deviceDetails[1] = {"", "Monitor of B", 48000, "PulseAudio"};
    std::vector<std::string> names;
    std::string name;
    for (uint32_t n = 0; combined.RecordGetDeviceInfo(n, name); ++n)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"hw card", "pulse", "src.a", "src.b", "src.c"}));

    TCaptureDeviceDetails details;
    ASSERT_TRUE(combined.RecordGetDeviceDetails(3, details));
    EXPECT_EQ(details.name, "src.b");
    EXPECT_EQ(details.description, "Monitor of B");
    EXPECT_EQ(details.defaultSampleRate, 48000u);
    EXPECT_EQ(details.hostApi, "PulseAudio");
    // 5 is one past the last combined number.
    EXPECT_FALSE(combined.RecordGetDeviceDetails(5, details));
    EXPECT_FALSE(combined.RecordInit(5));
    EXPECT_FALSE(combined.RecordInit(-1));
    EXPECT_FALSE(combined.RecordSetDevice(5));

    // Combined 1 is alsa's 1 and combined 4 is pulse's 2 (4 minus alsa's two devices).
    ASSERT_TRUE(combined.RecordInit(1));
    ASSERT_TRUE(combined.RecordInit(4));
    EXPECT_TRUE(Called(alsa, "RecordInit(1)"));
    EXPECT_TRUE(Called(pulse, "RecordInit(2)"));
    EXPECT_EQ(alsa.CountCalls("RecordInit"), 1);
    EXPECT_EQ(pulse.CountCalls("RecordInit"), 1);

    // Selection goes to the owning layer, and the start follows it.
    ASSERT_TRUE(combined.RecordSetDevice(1));
    EXPECT_TRUE(Called(alsa, "RecordSetDevice(1)"));
    EXPECT_NE(combined.RecordStart(11025, 2, 0, &Collect, nullptr), 0u);
    ASSERT_EQ(alsa.streams.size(), 1u);
    EXPECT_EQ(alsa.streams[0].device, 1);
    EXPECT_EQ(alsa.streams[0].freq, 11025u);
    EXPECT_TRUE(pulse.streams.empty());
    // A refused selection leaves the current device as it was.
    pulse.failSetDevice.insert(2);
    EXPECT_FALSE(combined.RecordSetDevice(4));
    EXPECT_NE(combined.RecordStart(11025, 2, 0, &Collect, nullptr), 0u);
    EXPECT_EQ(alsa.streams.size(), 2u);
}

// A card found after the start (the first layer grows) and a sound server
// that lists fewer sources after a restart (the second shrinks): no number
// given out ever means another device, so an open device is still freed
// under its own number.
TEST_F(Combined, NumbersOnceGivenAreKeptWhenALayerGrowsOrShrinks)
{
    const auto listed = [this] {
        std::vector<std::string> names;
        std::string name;
        for (uint32_t n = 0; combined.RecordGetDeviceInfo(n, name); ++n)
            names.push_back(name);
        return names;
    };
    ASSERT_EQ(listed().size(), 5u);
    // Combined 3 is pulse's device 1.
    ASSERT_NE(Start(3, 1), 0u); // src.b
    // A device added to alsa takes number 5, the next free one, not 2. Pulse's numbers do not
    // shift, and combined 5 maps to alsa's device 2.
    alsa.deviceNames.push_back("usb card");
    EXPECT_EQ(listed(), (std::vector<std::string>{"hw card", "pulse", "src.a", "src.b", "src.c", "usb card"}));
    ASSERT_TRUE(combined.RecordInit(5));
    EXPECT_TRUE(Called(alsa, "RecordInit(2)"));
    ASSERT_TRUE(combined.RecordSetDevice(3));
    EXPECT_TRUE(Called(pulse, "RecordSetDevice(1)"));
    // The free goes to pulse with its own number 1.
    ASSERT_TRUE(combined.RecordFree());
    EXPECT_EQ(pulse.freed, (std::vector<int32_t>{1}));

    // Pulse now lists one source, yet combined 3 and 4 stay listed under their last names.
    // Combined 4 is reported absent and refuses init, while combined 5 is still present.
    pulse.deviceNames = {"src.a"};
    EXPECT_EQ(listed(), (std::vector<std::string>{"hw card", "pulse", "src.a", "src.b", "src.c", "usb card"}))
        << "gone, under the name last seen";
    TCaptureDeviceDetails details;
    ASSERT_TRUE(combined.RecordGetDeviceDetails(4, details));
    EXPECT_EQ(details.name, "src.c");
    EXPECT_FALSE(details.present);
    EXPECT_FALSE(combined.RecordInit(4));
    ASSERT_TRUE(combined.RecordGetDeviceDetails(5, details));
    EXPECT_TRUE(details.present);
}

TEST_F(Combined, HandlesAreOursAndReachTheCallbackInPlaceOfTheLayers)
{
    // Both layers number their first stream 1; ours must not collide.
    const uint32_t a = Start(0, 10);
    const uint32_t b = Start(2, 20);
    const uint32_t c = Start(3, 30);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(c, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    ASSERT_EQ(alsa.HandleOf(0), 1u);
    ASSERT_EQ(pulse.HandleOf(0), 1u);
    ASSERT_EQ(pulse.HandleOf(1), 2u);

    // Fired on layer handles. Each delivery must carry the combined handle and the user value of
    // its own start.
    Fire(alsa, 1, 100);
    Fire(pulse, 1, 200);
    Fire(pulse, 2, 300);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].handle, a);
    EXPECT_EQ(deliveries[0].user, User(10));
    EXPECT_EQ(deliveries[0].firstSample, 100);
    EXPECT_EQ(deliveries[1].handle, b);
    EXPECT_EQ(deliveries[1].user, User(20));
    EXPECT_EQ(deliveries[2].handle, c);
    EXPECT_EQ(deliveries[2].user, User(30));

    // Stopping ours stops the layer's stream of that handle, and only it.
    EXPECT_TRUE(combined.ChannelStop(b));
    EXPECT_TRUE(Called(pulse, "ChannelStop(1)"));
    EXPECT_FALSE(Called(alsa, "ChannelStop(1)"));
    EXPECT_TRUE(pulse.streams[0].stopped);
    EXPECT_FALSE(pulse.streams[1].stopped);
    EXPECT_FALSE(combined.ChannelStop(b));
    EXPECT_FALSE(combined.ChannelStop(0));
}

TEST_F(Combined, AFailedStartGivesNoHandle)
{
    // The fake refuses this start, so no handle is given, not even when RecordStart is called
    // again directly.
    pulse.failStart.insert(1);
    EXPECT_EQ(Start(3, 1), 0u);
    EXPECT_EQ(combined.RecordStart(8000, 2, 0, &Collect, nullptr), 0u);
    // Nothing was left behind under a handle of ours.
    const uint32_t next = Start(2, 2);
    EXPECT_NE(next, 0u);
    EXPECT_TRUE(combined.ChannelStop(next));
}

TEST_F(Combined, StopReachesEveryLayerAndKeepsHandlesForChannelStop)
{
    const uint32_t a = Start(1, 1);
    const uint32_t b = Start(4, 2);
    // Stop reaches each layer once and stops their streams, but the handles remain, so ChannelStop
    // still succeeds on both.
    EXPECT_TRUE(combined.Stop());
    EXPECT_EQ(alsa.CountCalls("Stop"), 1);
    EXPECT_EQ(pulse.CountCalls("Stop"), 1);
    EXPECT_TRUE(alsa.streams[0].stopped);
    EXPECT_TRUE(pulse.streams[0].stopped);
    EXPECT_TRUE(combined.ChannelStop(a));
    EXPECT_TRUE(combined.ChannelStop(b));
}

TEST_F(Combined, FreeGoesToTheCurrentDevicesLayerAndForgetsItsHandles)
{
    const uint32_t onAlsa = Start(0, 1);
    const uint32_t onPulse = Start(2, 2);
    ASSERT_TRUE(combined.RecordSetDevice(0));
    // With device 0 current, only alsa's device 0 is freed, and the handle started on it is
    // forgotten.
    ASSERT_TRUE(combined.RecordFree());
    EXPECT_EQ(alsa.freed, (std::vector<int32_t>{0}));
    EXPECT_TRUE(pulse.freed.empty());
    EXPECT_FALSE(combined.ChannelStop(onAlsa));
    // Nothing is current after a free.
    EXPECT_FALSE(combined.RecordFree());
    // No device is selected, so the start has no layer to go to.
    EXPECT_EQ(combined.RecordStart(8000, 2, 0, &Collect, nullptr), 0u);

    ASSERT_TRUE(combined.RecordSetDevice(2));
    ASSERT_TRUE(combined.RecordFree());
    EXPECT_EQ(pulse.freed, (std::vector<int32_t>{0}));
    EXPECT_FALSE(combined.ChannelStop(onPulse));
}

TEST_F(Combined, StreamFailedAsksTheOwningLayerWithItsHandle)
{
    const uint32_t a = Start(0, 1); // alsa handle 1
    const uint32_t b = Start(2, 2); // pulse handle 1
    const uint32_t c = Start(3, 3); // pulse handle 2
    // Only pulse's handle 1, which is b, is failed. Unknown handles such as 0 and 999 answer
    // false.
    pulse.failedStreams = {1};
    EXPECT_FALSE(combined.StreamFailed(a));
    EXPECT_TRUE(combined.StreamFailed(b));
    EXPECT_FALSE(combined.StreamFailed(c));
    alsa.failedStreams = {1};
    EXPECT_TRUE(combined.StreamFailed(a));
    EXPECT_FALSE(combined.StreamFailed(0));
    EXPECT_FALSE(combined.StreamFailed(999));
    // A stream we stopped is not failed, and its handle is gone.
    ASSERT_TRUE(combined.ChannelStop(b));
    // ChannelStop forgets the handle, so it no longer counts as failed.
    EXPECT_FALSE(combined.StreamFailed(b));
}

TEST_F(Combined, VersionIsTwoPointFourOnlyWhenEveryLayerSaysSo)
{
    alsa.version = 0x02040013;
    EXPECT_EQ(combined.GetVersion(), 0x02040013u);
    // Setting a lower version on the second layer brings the combined version down to it.
    pulse.version = 0x02030000;
    EXPECT_EQ(combined.GetVersion(), 0x02030000u);
}

TEST(CombinedProduct, TheProductLayerReportsTwoPointFour)
{
    // Only the top 16 bits are compared.
    EXPECT_EQ(CaptureLayer().GetVersion() >> 16, 0x0204u);
}

} // namespace
