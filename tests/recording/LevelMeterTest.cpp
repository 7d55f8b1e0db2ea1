// The level of a block: the mean of its sub-blocks' positive peaks in whole
// dB, over a block as the ring hands it out (in one span or two).
#include "recording/LevelMeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 100-sample sub-blocks, each holding -32768 + k everywhere but one sample
// of +peaks[i].
std::vector<int16_t> SubBlocks(const std::vector<int16_t>& peaks)
{
    std::vector<int16_t> v;
    for (int16_t peak : peaks) {
        for (int k = 0; k < 100; ++k)
            v.push_back(k == 37 ? peak : static_cast<int16_t>(-32768 + k));
    }
    return v;
}

// The block `values`, cut after `head` samples as the ring's end would cut it.
int32_t LevelOf(const std::vector<int16_t>& values, size_t head)
{
    const std::span<const int16_t> all(values);
    return BlockLevelDb({all.first(head), all.subspan(head)});
}

int32_t LevelOf(const std::vector<int16_t>& values) { return LevelOf(values, values.size()); }

TEST(LevelMeter, LevelIsTheMeanOfPositivePeaksInWholeDb)
{
    struct Case {
        const char* what;
        std::vector<int16_t> peaks;
        int32_t db;
    };
    const std::vector<Case> cases = {
        {"full scale", {32767, 32767, 32767}, 0},
        {"half scale", {16384, 16384}, -6},
        {"3277", {3277, 3277, 3277, 3277}, -20},
        {"1000", {1000}, -30},
        {"34 is the floor", {34, 34}, -60},
        {"35 is above it", {35, 35}, -59},
        {"negative samples only count as 0", {-5, -5}, -60},
        {"mean of unequal peaks: (32767 + 1) / 2 = 16384", {32767, 1}, -6},
        // A mean halfway between two peaks goes to the even one. Both sit on
        // a dB boundary: rounding halves up would give 0 for the first,
        // truncating would give -2 for the second.
        {"mean 30934.5 -> 30934: -1", {30934, 30935}, -1},
        {"mean 27569.5 -> 27570: -1", {27569, 27570}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LevelOf(SubBlocks(c.peaks)), c.db) << c.what;
}

TEST(LevelMeter, LevelGroupsAcrossTheRingsEndAndDropsAnIncompleteLastSubBlock)
{
    // Two sub-blocks: 50 samples before the ring's end + 50 after it,
    // peaking at 32767 just before the end, then 100 peaking at 1000.
    // Restarting the grouping at the end would see other sub-blocks
    // entirely.
    std::vector<int16_t> block(200, -3);
    block[40] = 32767;
    block[150] = 1000;
    EXPECT_EQ(LevelOf(block, 50), -6); // mean 16883.5 -> 16884
    EXPECT_EQ(LevelOf(block), -6) << "the same block in one piece";
    EXPECT_EQ(LevelOf(block, 0), -6) << "all of it after the end";

    // Two complete sub-blocks at 1000 and 50 samples more at full scale:
    // the last 50 do not count.
    std::vector<int16_t> tail = SubBlocks({1000, 1000});
    tail.insert(tail.end(), 50, 32767);
    EXPECT_EQ(LevelOf(tail), -30);
    EXPECT_EQ(LevelOf(tail, 230), -30) << "cut inside the incomplete sub-block";

    // No complete sub-block at all: the mean counts as 1.
    EXPECT_EQ(LevelOf(std::vector<int16_t>(99, 32767)), -60);
    EXPECT_EQ(LevelOf(std::vector<int16_t>(99, 32767), 60), -60);
}

} // namespace
