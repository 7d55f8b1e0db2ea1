// The recorder reading a ring while a capture thread fills it.
#include "RecorderFixture.h"

#include <thread>

namespace {

using CaptureThread = RecorderFixture;

TEST_F(CaptureThread, RecorderReadsOnlySamplesTheCaptureSideHasPublished)
{
    // 40 blocks, well under a ring length, so the writer never overtakes.
    constexpr uint32_t kTotal = 40 * kBlock + kLead;
    auto value = [](uint32_t n) { return static_cast<int16_t>((n * 7919u) % 60000u - 30000); };
    ring().writeIndex.store(kRingSamples - 3 * kBlock); // the stream wraps the ring
    ASSERT_TRUE(rec->Bind());
    rec->manualRec = true;

    std::thread capture([&] {
        for (uint32_t n = 0; n < kTotal;) {
            // Blocks of odd sizes, as a sound card delivers them.
            const uint32_t count = std::min<uint32_t>(441, kTotal - n);
            ring().AppendEach(count, [&](uint32_t i) { return value(n + i); });
            n += count;
            std::this_thread::yield();
        }
    });
    uint32_t processed = 0;
    while (processed < 40) {
        const uint32_t before = rec->readPos;
        rec->Tick();
        if (rec->readPos != before)
            ++processed;
        else
            std::this_thread::yield();
    }
    capture.join();
    rec->StopRecording();

    std::vector<int16_t> expected(40 * kBlock);
    for (uint32_t n = 0; n < expected.size(); ++n)
        expected[n] = value(n);
    EXPECT_EQ(ReadWavSamples(FinalWav()), expected);
}

} // namespace
