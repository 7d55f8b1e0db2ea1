#include "capture/SampleRing.h"

// Value-initialised: every slot starts at zero.
TSampleRing::TSampleRing() : samples(std::make_unique<int16_t[]>(kRingSamples)) {}
