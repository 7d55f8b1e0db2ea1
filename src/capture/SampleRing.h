// The ring that one side of a capture device fills and its recorder reads:
// one writer (the capture callback), readers on the main thread. The ring
// owns its wrap: the writer appends blocks, a reader asks for a range of
// positions and gets it back as at most two spans, and positions move only
// through the ring's own arithmetic. Beside the wrapping write index the
// ring counts every sample it was given, which a reader compares with its
// own count to find out whether it fell more than a ring behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

constexpr uint32_t kRingSamples = 2048000;

// A range of ring positions as it lies in memory: `first` up to the ring's
// end, `second` from its start on (empty unless the range wraps).
struct TRingSpans {
    std::span<const int16_t> first;
    std::span<const int16_t> second;

    uint32_t size() const { return static_cast<uint32_t>(first.size() + second.size()); }
};

class TSampleRing {
public:
    TSampleRing(); // every slot zero, write index 0

    // Back to the start: write index and count zero. Only while nothing
    // writes the ring (the device set, before it starts the device).
    void Reset()
    {
        writeIndex.store(0, std::memory_order_relaxed);
        appended.store(0, std::memory_order_relaxed);
    }

    // ---- writer (the capture thread) ------------------------------------

    // Appends `count` samples that fill(std::span<int16_t>) writes in place:
    // one call, or one per stretch up to the ring's end when the block wraps.
    // The whole block is published with a single store of the write index,
    // then counted. No lock, no allocation: the capture callback's path.
    template <typename Fill>
    void AppendInPlace(uint32_t count, Fill&& fill);

    // Appends `count` samples, the i-th being make(i).
    template <typename Make>
    void AppendEach(uint32_t count, Make&& make)
    {
        uint32_t i = 0;
        AppendInPlace(count, [&](std::span<int16_t> span) {
            for (int16_t& slot : span)
                slot = make(i++);
        });
    }

    void Append(const int16_t* values, uint32_t count)
    {
        AppendEach(count, [values](uint32_t i) { return values[i]; });
    }

    // ---- reader (the main thread) -----------------------------------------

    // The slot the next sample will go to; every slot behind it holds a
    // published sample.
    uint32_t WritePosition() const
    {
        // Acquire pairs with the writer's release store: every sample behind
        // this index is in place before the reader looks at it.
        return Slot(writeIndex.load(std::memory_order_acquire));
    }

    // Samples appended since the ring was opened, wraps included; read with
    // WritePosition it may be one block ahead of or behind it, as the two
    // are published one after the other. A reader that has read up to count
    // r lost sound once this is more than kRingSamples past r.
    uint64_t Appended() const { return appended.load(std::memory_order_acquire); }

    // The `count` samples from position `from` on; count at most kRingSamples.
    TRingSpans Read(uint32_t from, uint32_t count) const
    {
        const uint32_t start = Slot(from);
        const uint32_t head = std::min(count, kRingSamples - start);
        return {{samples.get() + start, head}, {samples.get(), count - head}};
    }

    // ---- positions ----------------------------------------------------------
    //
    // A position is a slot, or kRingSamples for the ring's end, which is the
    // same slot as 0: a block that ends exactly at the end of the ring ends
    // at kRingSamples, and the next one starts there.

    // `count` samples after `pos` (at most a ring's length).
    static uint32_t Advance(uint32_t pos, uint32_t count)
    {
        const uint32_t to = pos + count;
        return to > kRingSamples ? to - kRingSamples : to;
    }

    // `count` samples before `pos` (at most a ring's length).
    static uint32_t Back(uint32_t pos, uint32_t count)
    {
        return pos >= count ? pos - count : pos + kRingSamples - count;
    }

    // Samples from `from` up to `to`, less than a ring's length.
    static uint32_t Distance(uint32_t from, uint32_t to)
    {
        const uint32_t a = Slot(from);
        const uint32_t b = Slot(to);
        return b >= a ? b - a : b + kRingSamples - a;
    }

    static uint32_t Slot(uint32_t pos) { return pos >= kRingSamples ? pos - kRingSamples : pos; }

    // The memory and the index are open for the device set, which zeroes the
    // index when it opens the device, and for tests that look at the slots.
    std::unique_ptr<int16_t[]> samples;
    // The slot the next sample goes to. The writer stores a block's samples
    // first and then publishes the new index with one release store; a
    // reader loads it with acquire and reads only slots behind it. The index
    // wraps before it is published, so it is always below kRingSamples; a
    // reader treats kRingSamples as slot 0 all the same.
    std::atomic<uint32_t> writeIndex{0};
    // Every sample appended, stored after the write index with a release.
    // Only the writer stores it; 64 bits do not wrap in any run.
    std::atomic<uint64_t> appended{0};
    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "the capture callback counts samples without a lock");
};

template <typename Fill>
void TSampleRing::AppendInPlace(uint32_t count, Fill&& fill)
{
    // Only this thread writes the index, so a relaxed load sees its own last
    // store.
    uint32_t w = writeIndex.load(std::memory_order_relaxed);
    const uint32_t total = count;
    while (count > 0) {
        const uint32_t n = std::min(count, kRingSamples - w);
        fill(std::span<int16_t>(samples.get() + w, n));
        count -= n;
        w += n;
        if (w == kRingSamples)
            w = 0;
    }
    // Release: the samples above are visible to a reader that loads this
    // index with acquire.
    writeIndex.store(w, std::memory_order_release);
    appended.store(appended.load(std::memory_order_relaxed) + total, std::memory_order_release);
}
