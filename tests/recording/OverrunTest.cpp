// A recorder that fell more than a ring behind the capture side (the main
// thread held up for minutes): it goes on at sound the ring still holds,
// finishes the file that would otherwise run across the gap, and the device
// counts and logs each such episode once.
#include "recording/RecorderFixture.h"

#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 22050;
const uint32_t kGuard = TRecChannel::OverrunGuard(kRate);
const uint32_t kKeep = TRecChannel::OverrunKeep(kRate);

class Overrun : public RecorderFixture {
protected:
    void SetUp() override
    {
        RecorderFixture::SetUp();
        warnings.clear();
        SetEventLogSink([this](TLogLevel level, const std::string& line) {
            if (line.find("overrun") != std::string::npos)
                warnings.push_back({level, line.substr(line.find("Capture"))});
        });
    }
    void TearDown() override
    {
        RecorderFixture::TearDown();
        SetEventLogSink({});
    }

    // The capture side goes on for `count` samples while nothing reads:
    // sound that differs at every position, so that a block read from the
    // wrong place shows in the file.
    void Stall(uint32_t count)
    {
        std::vector<int16_t> sound(count);
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t n = static_cast<uint32_t>(fed.size()) + k;
            sound[k] = static_cast<int16_t>((n * 2654435761u) >> 16);
        }
        Append(sound);
    }

    // Samples behind the capture side, counted from the stream (which the
    // ring's own count follows: every sample went in through Append).
    uint64_t Behind() const { return fed.size() - ReadTo(); }
    // The stream position the recorder has read up to.
    uint64_t ReadTo() const { return fed.size() - rec->PendingSamples(); }

    // Ticks with nothing more arriving until the recorder has caught up.
    void CatchUp()
    {
        for (int i = 0; i < 1000 && rec->PendingMs() > conf.blockMs; ++i)
            rec->Tick();
        ASSERT_LE(rec->PendingMs(), conf.blockMs) << "did not catch up";
        rec->Tick(); // the tick that finds it caught up
    }

    struct Line {
        TLogLevel level;
        std::string text;
    };
    std::vector<Line> warnings;
};

TEST_F(Overrun, RecordingGoesOnFromTheOldestSafeSoundInANewFile)
{
    Start();
    rec->manualRec = true;
    Steps(2, kLoud);
    ASSERT_TRUE(rec->recording);

    // Ten seconds more than a ring arrive while the main thread is away.
    Stall(kRingSamples + 10 * kRate);
    const uint64_t resumeAt = fed.size() - kKeep;
    rec->Tick();

    EXPECT_EQ(device->overruns.load(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, TLogLevel::Warning);
    // The lead, ten seconds and the two seconds the recorder stays clear of
    // the capture side by: 264612 samples.
    EXPECT_EQ(warnings[0].text, "Capture ring overrun on radio: 12.0 s of sound lost");
    // The file before the gap holds what was read before it, and no more.
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(0, 2));
    // The same tick went on with the first block after the gap, in the next
    // file of the manual recording.
    EXPECT_TRUE(rec->recording);
    EXPECT_EQ(ReadTo(), resumeAt + kBlock);

    // Still held up: overrun again before it caught up is the same episode.
    Stall(kRingSamples);
    const uint64_t resumeAgainAt = fed.size() - kKeep;
    rec->Tick();
    EXPECT_EQ(device->overruns.load(), 1u);
    EXPECT_EQ(warnings.size(), 1u);
    const fs::path second = DayFolder() / "ch1_143005-2.wav";
    EXPECT_EQ(ReadWavSamples(second), Fed(resumeAt, resumeAt + kBlock));

    CatchUp();
    const uint64_t caughtUpAt = ReadTo();
    rec->StopRecording();
    const fs::path third = DayFolder() / "ch1_143005-3.wav";
    EXPECT_EQ(ReadWavSamples(third), Fed(resumeAgainAt, caughtUpAt));

    // Caught up, the next overrun is a new episode with its own line.
    Stall(kRingSamples + 3 * kRate - rec->PendingSamples());
    rec->Tick();
    EXPECT_EQ(device->overruns.load(), 2u);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].text, "Capture ring overrun on radio: 5.0 s of sound lost");
}

TEST_F(Overrun, AReaderUpToTheGuardShortOfARingBehindIsNotOverrun)
{
    const struct {
        uint32_t behind;
        bool overrun;
    } cases[] = {
        {kRingSamples - kGuard, false},
        {kRingSamples - kGuard + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "behind " << c.behind);
        TearDown();
        SetUp();
        Start();
        Stall(c.behind - kLead);
        ASSERT_EQ(Behind(), c.behind);
        rec->Tick();
        EXPECT_EQ(device->overruns.load(), c.overrun ? 1u : 0u);
        EXPECT_EQ(warnings.size(), c.overrun ? 1u : 0u);
        EXPECT_EQ(Behind(), (c.overrun ? kKeep : c.behind) - kBlock);
    }
}

TEST_F(Overrun, BothSidesOfADeviceOverrunAsOneEpisode)
{
    TConfChannel rightConf = conf;
    rightConf.stereoChan = 1;
    TRecChannel right;
    right.conf = &rightConf;
    right.devices = rec->devices;
    right.clock = PinnedTime;
    Start();
    ASSERT_TRUE(right.Bind());

    const auto stallBoth = [&](uint32_t count) {
        Stall(count);
        device->rings[1].Append(fed.data() + fed.size() - count, count);
    };
    const auto tickBoth = [&] {
        rec->Tick();
        right.Tick();
    };

    for (uint32_t episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(testing::Message() << "episode " << episode);
        stallBoth(kRingSamples);
        tickBoth();
        EXPECT_EQ(device->overruns.load(), episode);
        EXPECT_EQ(warnings.size(), episode);
        EXPECT_EQ(right.PendingSamples(), rec->PendingSamples());
        for (int i = 0; i < 1000 && rec->PendingMs() > conf.blockMs; ++i)
            tickBoth();
        tickBoth();
        EXPECT_FALSE(device->overrunning);
    }
}

} // namespace
