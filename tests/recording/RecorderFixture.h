// A recorder on one fake device whose left ring the test fills by hand, with
// the channel's files going to a fresh temporary folder.
#pragma once

#include "support/CaptureSetScope.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "recording/EncodeThread.h"
#include "recording/RecChannel.h"
#include "support/RecordedFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int16_t kLoud = 16384;     // -6 dB
constexpr int16_t kQuiet = 100;      // -50 dB
constexpr int16_t kThreshold = 3277; // -20 dB, the channel's threshold below
constexpr uint32_t kBlock = 5512;    // one 250 ms block at 22050 Hz
// Samples kept ahead of the recorder so that each appended block leaves
// more than 250 ms pending (5524 samples = 251 ms).
constexpr uint32_t kLead = 12;

inline std::tm PinnedTime() // 5 March 2024, 14:30:05
{
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    return tm;
}

class RecorderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/krec-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fed.clear();

        captureSet.emplace();
        device = &captureSet->AddIdle("radio", 22050);

        conf.deviceName = "radio";
        conf.stereoChan = 0;
        conf.recVox = true;
        conf.level = -20;
        conf.timeOn = 1;
        conf.timeOff = 20;
        conf.blockMs = 250;
        conf.preRecTime = 0;
        conf.minDuration = 0;
        conf.removeSilence = false;
        conf.path = (dir / "rec").string();
        conf.prefix = "ch1_";
        conf.suffix = "";
        conf.addDate = false;
        conf.recMode = 0;
        conf.mp3BitRate = 24;

        rec = std::make_unique<TRecChannel>();
        rec->conf = &conf;
        rec->devices = &captureSet->Set();
        rec->clock = PinnedTime;
    }

    void TearDown() override
    {
        rec.reset();
        captureSet.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    TSampleRing& ring() { return device->rings[0]; }

    // Binds with the ring's write position at `writeIndex` and puts the lead
    // in; the lead's samples are stream positions 0 .. kLead - 1.
    void Start(uint32_t writeIndex = 0)
    {
        ring().writeIndex.store(writeIndex);
        ASSERT_TRUE(rec->Bind());
        Append(std::vector<int16_t>(kLead, 0));
    }

    // Appends samples after the ring's write position, as the capture side
    // would, and remembers them in `fed`.
    void Append(const std::vector<int16_t>& samples)
    {
        ring().Append(samples.data(), static_cast<uint32_t>(samples.size()));
        fed.insert(fed.end(), samples.begin(), samples.end());
    }

    // One block whose every 100-sample sub-block peaks at exactly `peak`;
    // the other samples are at or below 0 and differ from block to block,
    // so that a misplaced run shows in the file.
    std::vector<int16_t> BlockOf(int16_t peak)
    {
        std::vector<int16_t> block(kBlock);
        for (uint32_t k = 0; k < kBlock; ++k) {
            const uint32_t n = static_cast<uint32_t>(fed.size()) + k;
            block[k] = k % 100 == 50 ? peak : static_cast<int16_t>(-static_cast<int32_t>((n * 2654435761u >> 7) % (peak + 1u)));
        }
        return block;
    }

    // Appends one block at `peak` and ticks once. The tick processes stream
    // positions [i * kBlock, (i + 1) * kBlock) for the i-th step: the lead
    // and all but the last kLead samples of this block. An MP3 file is
    // written on the encoding thread; the step waits for it, as a real tick
    // 250 ms later would find it done.
    void Step(int16_t peak)
    {
        Append(BlockOf(peak));
        const uint32_t before = rec->readPos;
        rec->Tick();
        TEncodeThread::Instance().WaitIdle();
        ASSERT_NE(rec->readPos, before) << "the step did not process a block";
    }

    void Steps(int count, int16_t peak)
    {
        for (int i = 0; i < count; ++i)
            Step(peak);
    }

    // Stream positions [from, to) as fed.
    std::vector<int16_t> Fed(size_t from, size_t to) const
    {
        return std::vector<int16_t>(fed.begin() + static_cast<long>(from), fed.begin() + static_cast<long>(to));
    }

    // Stream positions of the blocks processed by steps [first, last).
    std::vector<int16_t> Blocks(size_t first, size_t last) const { return Fed(first * kBlock, last * kBlock); }

    fs::path DayFolder() const { return fs::path(conf.path) / "2024_03_05"; }
    fs::path FinalWav() const { return DayFolder() / "ch1_143005.wav"; }

    fs::path dir;
    std::optional<TCaptureSetScope> captureSet;
    TRecDeviceData* device = nullptr;
    TConfChannel conf;
    std::unique_ptr<TRecChannel> rec;
    std::vector<int16_t> fed;
};
