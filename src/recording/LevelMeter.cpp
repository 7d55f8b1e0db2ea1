/*
 * Computes a block's level from 100-sample sub-blocks read across both spans of the ring. A
 * sub-block that the first span leaves unfinished is completed at the start of the second. The
 * positive peaks are averaged, and the mean is turned into dB below full scale.
 */
#include "recording/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kSubBlock = 100;

} // namespace

int32_t BlockLevelDb(const TRingSpans& block)
{
    uint64_t sum = 0;
    uint32_t subBlocks = 0;
    // Samples so far of a sub-block that the ring's end cuts in two.
    uint32_t carried = 0;
    int16_t carriedPeak = 0;

    for (const std::span<const int16_t> span : {block.first, block.second}) {
        const int16_t* s = span.data();
        size_t from = 0;
        const size_t to = span.size();
        // Completes the sub-block left over from the first span. A first span of 250 samples gives
        // two sub-blocks and carries 50, which this loop completes with the second span's first
        // 50.
        while (carried != 0 && from < to) {
            carriedPeak = std::max(carriedPeak, s[from++]);
            if (++carried == kSubBlock) {
                sum += static_cast<uint64_t>(carriedPeak);
                ++subBlocks;
                carried = 0;
                carriedPeak = 0;
            }
        }
        for (; to - from >= kSubBlock; from += kSubBlock) {
            int16_t peak = 0; // negative samples never raise it
            const int16_t* p = s + from;
            for (uint32_t k = 0; k < kSubBlock; ++k)
                peak = std::max(peak, p[k]);
            sum += static_cast<uint64_t>(peak);
            ++subBlocks;
        }
        // Leftovers of the second span are never completed, so they do not count.
        for (; from < to; ++from, ++carried)
            carriedPeak = std::max(carriedPeak, s[from]);
    }

    uint64_t mean = subBlocks == 0 ? 1 : DivRoundHalfEven(sum, subBlocks);
    // A floor of 1 keeps the logarithm finite for silence, which then reads 20·log10(32767) ≈ 90
    // dB, limited to -60 below; a mean of 3277 gives 19.9992, so -20 dB.
    mean = std::clamp<uint64_t>(mean, 1, 32767);
    // nearbyint in the default rounding mode rounds halves to even.
    const double db = std::nearbyint(20.0 * std::log10(32767.0 / static_cast<double>(mean)));
    return std::max(-60, -static_cast<int32_t>(db));
}
