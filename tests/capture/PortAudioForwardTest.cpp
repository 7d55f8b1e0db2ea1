/*
 * Checks TPortAudioCaptureLayer::ForwardBlock by calling it directly with a hand-built stream.
 * Blocks from a stereo device pass to the callback unchanged, with the stream's handle and user
 * value. Blocks from a mono device are widened to stereo in pieces of at most kMonoChunkFrames
 * frames, through the stream's expanded buffer. A null input makes no call, and every case returns
 * paContinue.
 */
#include "capture/PortAudioCaptureLayer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Delivery {
    uint32_t handle;
    void* user;
    std::vector<int16_t> samples;
};
std::vector<Delivery> deliveries;

// length is in bytes, so it is halved to get the sample count.
bool Collect(uint32_t handle, const void* buffer, uint32_t length, void* user)
{
    const auto* p = static_cast<const int16_t*>(buffer);
    deliveries.push_back({handle, user, std::vector<int16_t>(p, p + length / 2)});
    return true;
}

// The expanded buffer is made only for mono streams, sized for one full piece of stereo samples.
std::unique_ptr<TPortAudioCaptureLayer::TStream> MakeStream(int deviceChannels)
{
    auto s = std::make_unique<TPortAudioCaptureLayer::TStream>();
    s->handle = 7;
    s->user = reinterpret_cast<void*>(uintptr_t{3});
    s->proc = &Collect;
    s->deviceChannels = deviceChannels;
    s->wantedChannels = 2;
    if (deviceChannels == 1)
        s->expanded = std::make_unique<int16_t[]>(TPortAudioCaptureLayer::kMonoChunkFrames * 2);
    return s;
}

TEST(PortAudioForward, StereoBlocksPassAsTheyAre)
{
    deliveries.clear();
    auto stream = MakeStream(2);
    const int16_t block[] = {1, -1, 2, -2, 3, -3};
    // Three stereo frames, which must arrive as one delivery of six samples.
    EXPECT_EQ(TPortAudioCaptureLayer::ForwardBlock(block, nullptr, 3, nullptr, 0, stream.get()),
              paContinue);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].handle, 7u);
    EXPECT_EQ(deliveries[0].user, reinterpret_cast<void*>(uintptr_t{3}));
    EXPECT_EQ(deliveries[0].samples, std::vector<int16_t>(block, block + 6));
}

TEST(PortAudioForward, MonoSamplesReachBothSidesInPieces)
{
    deliveries.clear();
    auto stream = MakeStream(1);
    // More than two pieces' worth, so that the last piece is partial.
    const unsigned long frames = 2 * TPortAudioCaptureLayer::kMonoChunkFrames + 100;
    std::vector<int16_t> mono(frames);
    for (unsigned long i = 0; i < frames; ++i)
        mono[i] = static_cast<int16_t>(i * 7 - 30000);
    EXPECT_EQ(TPortAudioCaptureLayer::ForwardBlock(mono.data(), nullptr, frames, nullptr, 0,
                                                   stream.get()),
              paContinue);
    ASSERT_EQ(deliveries.size(), 3u);
    std::vector<int16_t> stereo;
    for (const Delivery& d : deliveries) {
        EXPECT_EQ(d.handle, 7u);
        EXPECT_LE(d.samples.size(), TPortAudioCaptureLayer::kMonoChunkFrames * 2);
        stereo.insert(stereo.end(), d.samples.begin(), d.samples.end());
    }
    ASSERT_EQ(stereo.size(), frames * 2);
    // Each mono sample must appear on both sides, in order.
    for (unsigned long i = 0; i < frames; ++i) {
        ASSERT_EQ(stereo[2 * i], mono[i]) << i;
        ASSERT_EQ(stereo[2 * i + 1], mono[i]) << i;
    }
}

TEST(PortAudioForward, NoInputNoCall)
{
    deliveries.clear();
    auto stream = MakeStream(2);
    // 64 frames but no input buffer: the callback must not run.
    EXPECT_EQ(TPortAudioCaptureLayer::ForwardBlock(nullptr, nullptr, 64, nullptr, 0, stream.get()),
              paContinue);
    EXPECT_TRUE(deliveries.empty());
}

} // namespace
