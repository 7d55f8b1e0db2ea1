// The channel set driven by hand: blocks fired into the fake capture layer,
// then a tick at a chosen monotonic time, with what the tick reports kept.
#pragma once

#include "capture/FakeCaptureLayer.h"
#include "channels/ChannelsObjects.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class TManualTicks {
public:
    int64_t now = 0;
    std::vector<std::string> reported; // the failures and losses ticks reported
    // The channel set to tick; the test sets it.
    std::function<TChannelsObjects*()> channels;

    void TickAt(int64_t ms)
    {
        now = ms;
        try {
            channels()->Tick(now);
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    }

    // `frames` (interleaved stereo) on each of `devices` that still captures
    // (a stopped stream takes nothing), then a tick 250 ms later.
    void FireBlock(TFakeCaptureLayer& fake, const std::vector<int16_t>& frames, const std::vector<int32_t>& devices)
    {
        for (int32_t d : devices)
            fake.Fire(fake.HandleOf(d), frames.data(), static_cast<uint32_t>(frames.size() / 2));
        TickAt(now + 250);
    }
};
