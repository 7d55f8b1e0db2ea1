// The ring's own arithmetic: blocks appended across its end, ranges handed
// out as one or two spans, positions moved around the wrap, and a reader on
// another thread that only ever sees whole blocks.
#include "capture/SampleRing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t N = kRingSamples;

TEST(SampleRing, AppendWrapsAtTheEndAndFillsInPlaceInAtMostTwoStretches)
{
    TSampleRing ring;
    ring.writeIndex.store(N - 3);
    std::vector<size_t> stretches;
    int16_t next = 1;
    ring.AppendInPlace(5, [&](std::span<int16_t> span) {
        stretches.push_back(span.size());
        for (int16_t& s : span)
            s = next++;
    });
    EXPECT_EQ(stretches, (std::vector<size_t>{3, 2}));
    EXPECT_EQ(ring.WritePosition(), 2u);
    EXPECT_EQ(ring.samples[N - 3], 1);
    EXPECT_EQ(ring.samples[N - 1], 3);
    EXPECT_EQ(ring.samples[0], 4);
    EXPECT_EQ(ring.samples[1], 5);

    // A block that ends exactly at the end publishes slot 0, not N.
    ring.writeIndex.store(N - 4);
    const int16_t four[] = {7, 8, 9, 10};
    ring.Append(four, 4);
    EXPECT_EQ(ring.writeIndex.load(), 0u);
    EXPECT_EQ(ring.samples[N - 1], 10);
}

TEST(SampleRing, AppendedCountsEverySampleAcrossTheWrapUntilReset)
{
    TSampleRing ring;
    ring.writeIndex.store(N - 3);
    const std::vector<int16_t> five(5, 1);
    ring.Append(five.data(), 5);
    EXPECT_EQ(ring.Appended(), 5u);
    // A whole ring more comes back to the same slot; only the count tells.
    ring.AppendEach(N, [](uint32_t) { return int16_t{2}; });
    EXPECT_EQ(ring.WritePosition(), 2u);
    EXPECT_EQ(ring.Appended(), N + 5ull);

    ring.Reset();
    EXPECT_EQ(ring.WritePosition(), 0u);
    EXPECT_EQ(ring.Appended(), 0u);
}

TEST(SampleRing, ReadGivesARangeAsOneOrTwoSpans)
{
    TSampleRing ring;
    const int16_t* base = ring.samples.get();
    const struct {
        const char* what;
        uint32_t from, count;
        uint32_t firstAt, firstCount, secondCount;
    } cases[] = {
        {"inside", 1000, 500, 1000, 500, 0},
        {"up to the end", N - 500, 500, N - 500, 500, 0},
        {"across the end", N - 300, 500, N - 300, 300, 200},
        {"from position N, which is slot 0", N, 500, 0, 500, 0},
        {"the whole ring from its middle", 300, N, 300, N - 300, 300},
        {"the whole ring from slot 0", 0, N, 0, N, 0},
        {"nothing", 77, 0, 77, 0, 0},
    };
    for (const auto& c : cases) {
        const TRingSpans spans = ring.Read(c.from, c.count);
        EXPECT_EQ(spans.first.data(), base + c.firstAt) << c.what;
        EXPECT_EQ(spans.first.size(), c.firstCount) << c.what;
        EXPECT_EQ(spans.second.size(), c.secondCount) << c.what;
        if (c.secondCount != 0) {
            EXPECT_EQ(spans.second.data(), base) << c.what;
        }
        EXPECT_EQ(spans.size(), c.count) << c.what;
    }
}

TEST(SampleRing, PositionsMoveAroundTheWrap)
{
    // A block that ends at the ring's end ends at N; N is slot 0 to the rest.
    EXPECT_EQ(TSampleRing::Advance(N - 10, 10), N);
    EXPECT_EQ(TSampleRing::Advance(N - 10, 15), 5u);
    EXPECT_EQ(TSampleRing::Advance(N, 5), 5u);
    EXPECT_EQ(TSampleRing::Advance(100, 5), 105u);

    EXPECT_EQ(TSampleRing::Back(105, 5), 100u);
    EXPECT_EQ(TSampleRing::Back(5, 10), N - 5);
    EXPECT_EQ(TSampleRing::Back(N, 10), N - 10);
    EXPECT_EQ(TSampleRing::Back(N, N), 0u);
    EXPECT_EQ(TSampleRing::Back(300, N), 300u);

    EXPECT_EQ(TSampleRing::Distance(100, 105), 5u);
    EXPECT_EQ(TSampleRing::Distance(N - 4, 4), 8u);
    EXPECT_EQ(TSampleRing::Distance(N, 4), 4u);
    EXPECT_EQ(TSampleRing::Distance(4, N), N - 4);
    EXPECT_EQ(TSampleRing::Distance(N, 0), 0u);
}

// The write index moves once per block: a reader on another thread sees it
// only at block boundaries, and every sample behind it in place.
TEST(SampleRing, ReaderSeesWholeBlocksOnly)
{
    constexpr uint32_t kBlock = 441;
    constexpr uint32_t kBlocks = 2000; // under a ring's length in all
    constexpr uint32_t kStart = N - 100 * kBlock;
    const auto valueAt = [](uint32_t n) { return static_cast<int16_t>(n % 30000 + 1); };
    TSampleRing ring;
    ring.writeIndex.store(kStart);
    std::thread writer([&] {
        for (uint32_t b = 0; b < kBlocks; ++b)
            ring.AppendEach(kBlock, [&](uint32_t i) { return valueAt(b * kBlock + i); });
    });
    uint32_t seen = 0; // samples checked
    std::set<uint32_t> offBoundary;
    while (seen < kBlocks * kBlock) {
        const uint32_t available = TSampleRing::Distance(kStart, ring.WritePosition());
        if (available % kBlock != 0)
            offBoundary.insert(available);
        const TRingSpans spans = ring.Read(TSampleRing::Advance(kStart, seen), available - seen);
        for (const std::span<const int16_t> span : {spans.first, spans.second})
            for (const int16_t s : span)
                ASSERT_EQ(s, valueAt(seen++));
    }
    writer.join();
    EXPECT_TRUE(offBoundary.empty()) << "the index stopped inside a block, e.g. after " << *offBoundary.begin()
                                     << " samples";
}

} // namespace
