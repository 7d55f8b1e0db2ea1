// The level of one block of sound as the voice-operated switch sees it: the
// mean of the positive peaks of its 100-sample sub-blocks, in whole dB from
// -60 to 0.
#pragma once

#include "capture/SampleRing.h"

#include <cstdint>

// a / b rounded to the nearest whole number, halves to even; b > 0.
inline uint64_t DivRoundHalfEven(uint64_t a, uint64_t b)
{
    uint64_t q = a / b;
    const uint64_t r2 = (a % b) * 2;
    if (r2 > b || (r2 == b && (q & 1) != 0))
        ++q;
    return q;
}

// The level of the block `block` (as read from the ring; a sub-block cut by
// the ring's end carries on in the second span). Negative samples count as
// 0; an incomplete last sub-block does not count; a block without a complete
// sub-block is at -60 dB. The mean and the dB value round halves to even.
int32_t BlockLevelDb(const TRingSpans& block);
