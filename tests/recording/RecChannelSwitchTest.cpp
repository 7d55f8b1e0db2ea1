// The voice-operated switch as the channel carries it out, driven block by
// block through the ring, checked by the samples that reach the WAV file.
#include "RecorderFixture.h"

namespace {

using Switch = RecorderFixture;

TEST_F(Switch, PendingTimeRoundsHalvesToEvenAndABlockNeedsMoreThan250Ms)
{
    device->sampleRate = 16000; // one sample is 1/16 ms: 8 samples = 0.5 ms
    ring().writeIndex.store(kRingSamples - 4);
    ASSERT_TRUE(rec->Bind());
    const struct {
        uint32_t samples;
        uint32_t ms;
    } cases[] = {{0, 0}, {8, 0}, {24, 2}, {40, 2}, {41, 3}, {4000, 250}};
    for (const auto& c : cases) {
        ring().writeIndex.store(TSampleRing::Slot(TSampleRing::Advance(kRingSamples - 4, c.samples)));
        EXPECT_EQ(rec->PendingSamples(), c.samples);
        EXPECT_EQ(rec->PendingMs(), c.ms) << c.samples << " samples";
    }

    // At 22050 Hz 5523 samples are 250.47 ms (nothing happens) and 5524 are
    // 250.52 ms, rounded to 251 (one block of 5512 is taken).
    device->sampleRate = 22050;
    ring().writeIndex.store(0);
    ASSERT_TRUE(rec->Bind());
    Append(BlockOf(kLoud));
    Append(std::vector<int16_t>(11, 0));
    ASSERT_EQ(rec->PendingMs(), 250u);
    rec->Tick();
    EXPECT_EQ(rec->readPos, 0u);
    EXPECT_FALSE(rec->recording);
    Append({0});
    ASSERT_EQ(rec->PendingMs(), 251u);
    rec->Tick();
    EXPECT_EQ(rec->readPos, kBlock);
    EXPECT_EQ(rec->levelDb, -6);
    EXPECT_TRUE(rec->recording);
}

TEST_F(Switch, FirstBlockAfterBindStartsAtTheWritePositionWithA0DbHistory)
{
    // Loud sound captured before Bind is never processed or written.
    conf.timeOn = 3;
    Append(std::vector<int16_t>(40000, 32767));
    Start(40000);
    fed.erase(fed.begin(), fed.begin() + 40000);
    EXPECT_EQ(rec->readPos, 40000u);

    // The history starts at 0 dB, so with timeOn 3 one loud block is enough.
    Step(kLoud);
    ASSERT_TRUE(rec->recording);
    Step(kLoud);
    rec->StopRecording();
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(0, 2));
}

TEST_F(Switch, QuietStartAfterBindDoesNotRecord)
{
    conf.timeOn = 3;
    Start();
    Steps(4, kQuiet);
    EXPECT_FALSE(rec->recording);
    EXPECT_EQ(rec->levelDb, -50);
    EXPECT_EQ(rec->Switch().Level(0), -50);
    EXPECT_FALSE(fs::exists(conf.path));
}

TEST_F(Switch, TimeOnCountsLoudBlocksInARow)
{
    const struct {
        int32_t timeOn;
        size_t firstRecordedBlock; // of Q Q Q Q L Q L L L L L L L L L L
    } cases[] = {{1, 4}, {3, 8}, {0, 4} /* held to 1 */, {8, 13}, {50, 13} /* held to 8 */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeOn);
        TearDown();
        SetUp();
        conf.timeOn = c.timeOn;
        Start();
        Steps(4, kQuiet); // fills the history with quiet levels
        Step(kLoud);
        Step(kQuiet);
        for (size_t i = 6; i < 16; ++i) {
            Step(kLoud);
            EXPECT_EQ(rec->recording.load(), i >= c.firstRecordedBlock) << "block " << i;
        }
        rec->StopRecording();
        EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(c.firstRecordedBlock, 16));
    }
}

// The counters the alarms and the metrics read: every block, those above
// the -60 dB floor, and each recording started; a new binding keeps them.
TEST_F(Switch, CountersFollowBlocksLoudBlocksAndStarts)
{
    conf.timeOn = 1;
    Start();
    Steps(3, 0);
    EXPECT_EQ(rec->blocks, 3u);
    EXPECT_EQ(rec->loudBlocks, 0u) << "silence is at the floor";
    EXPECT_EQ(rec->starts, 0u);
    Step(kQuiet);
    EXPECT_EQ(rec->loudBlocks, 1u) << "under the VOX threshold, but above the floor";
    EXPECT_EQ(rec->starts, 0u);
    Step(kLoud);
    ASSERT_TRUE(rec->recording);
    EXPECT_EQ(rec->starts, 1u);
    Steps(3, kLoud);
    EXPECT_EQ(rec->starts, 1u) << "one recording however long";
    rec->StopRecording();
    ASSERT_TRUE(rec->Bind());
    Append(std::vector<int16_t>(kLead, 0));
    Steps(2, kLoud);
    EXPECT_EQ(rec->starts, 2u);
    EXPECT_EQ(rec->blocks, 10u);
    EXPECT_EQ(rec->loudBlocks, 7u);
}

TEST_F(Switch, ALevelExactlyAtTheThresholdIsLoud)
{
    conf.timeOn = 2;
    conf.timeOff = 1;
    Start();
    Steps(2, kQuiet);
    Steps(2, kThreshold);
    EXPECT_EQ(rec->levelDb, conf.level);
    ASSERT_TRUE(rec->recording) << "two blocks at the threshold start a recording";
    Steps(5, kThreshold);
    EXPECT_TRUE(rec->recording) << "blocks at the threshold never count as quiet";
    EXPECT_EQ(rec->Switch().QuietCount(), 0);
    Steps(2, kQuiet);
    EXPECT_FALSE(rec->recording);
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(3, 11));
}

TEST_F(Switch, ReleaseAfterMoreThanTimeOffQuietBlocksWritesThemAll)
{
    Start();
    Step(kLoud);
    Steps(20, kQuiet);
    EXPECT_TRUE(rec->recording);
    EXPECT_EQ(rec->Switch().QuietCount(), 20);
    Step(kQuiet);
    EXPECT_FALSE(rec->recording);
    EXPECT_EQ(rec->Switch().QuietCount(), 0);
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(0, 22));
    EXPECT_EQ(FilesUnder(conf.path), std::vector<std::string>{"2024_03_05/ch1_143005.wav"});
}

TEST_F(Switch, RemoveSilenceWritesOnlyTheFirstThreeQuietBlocksAtTheEnd)
{
    conf.removeSilence = true;
    Start();
    Steps(2, kLoud);
    Steps(21, kQuiet);
    EXPECT_FALSE(rec->recording);
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(0, 5));
}

TEST_F(Switch, HeldBackQuietBlocksAreWrittenWhenSoundReturns)
{
    conf.removeSilence = true;
    Start();
    Step(kLoud);
    Steps(10, kQuiet);
    EXPECT_EQ(fs::file_size(rec->File().TmpFileName()), 44u + 4 * kBlock * 2) << "the loud block and 3 quiet ones so far";
    Step(kLoud); // block 11
    EXPECT_EQ(rec->Switch().QuietCount(), 0);
    Steps(21, kQuiet); // blocks 12 .. 32: released after the 21st
    EXPECT_FALSE(rec->recording);
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(0, 15));
}

TEST_F(Switch, PreRecordTakesTheSamplesBeforeTheBlockSplitAtTheRingsEnd)
{
    // 200 ms at 22050 Hz is 4410 samples; the block starts at slot 1000, so
    // they are the ring's last 3410 slots and its first 1000.
    conf.preRecTime = 200;
    std::vector<int16_t> before(4410);
    for (size_t i = 0; i < before.size(); ++i)
        before[i] = static_cast<int16_t>(i * 7 - 15000);
    ring().writeIndex.store(kRingSamples - 3410);
    Append(before); // wraps the ring
    fed.clear();
    Start(1000);
    Step(kLoud);
    Step(kLoud);
    rec->StopRecording();

    std::vector<int16_t> expected = before;
    const std::vector<int16_t> blocks = Blocks(0, 2);
    expected.insert(expected.end(), blocks.begin(), blocks.end());
    EXPECT_EQ(ReadWavSamples(FinalWav()), expected);
    EXPECT_EQ(rec->File().DurationTenths(), 1u + 0 + 2 + 2) << "3410 and 1000 samples add 1 and 0 tenths";
}

TEST_F(Switch, PreRecordLongerThanTheRingIsHeldToTheSoundStillInIt)
{
    // A hand-edited 200 s (4,410,000 samples) on a full ring: the file takes
    // the oldest sound that the samples not yet read, and a second for the
    // capture side's block in flight, leave untouched, and goes on without
    // a seam into the block.
    conf.preRecTime = 200000;
    std::vector<int16_t> history(kRingSamples);
    for (size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<int16_t>((i * 7) % 60000 - 30000);
    ring().writeIndex.store(300);
    Append(history); // the whole ring, ending where it began
    fed.clear();
    Start(300);
    Step(kLoud);
    rec->StopRecording();

    const uint32_t held = kRingSamples - (kLead + kBlock) - 22050;
    std::vector<int16_t> expected(history.end() - held, history.end());
    const std::vector<int16_t> block = Blocks(0, 1);
    expected.insert(expected.end(), block.begin(), block.end());
    const std::vector<int16_t> got = ReadWavSamples(FinalWav());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the file is not the sound before the block, in order";
}

TEST_F(Switch, ABlockEndingAtTheRingsEndLeavesPositionNAndTheNextStartsAtSlot0)
{
    Start(kRingSamples - kBlock);
    Step(kLoud);
    EXPECT_EQ(rec->blockEnd, kRingSamples);
    EXPECT_EQ(rec->readPos, kRingSamples);
    Step(kLoud);
    EXPECT_EQ(rec->readPos, kBlock);
    Step(kLoud);
    rec->StopRecording();
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(0, 3));
}

TEST_F(Switch, ManualRecordingStartsWhateverTheLevelAndEndsOnlyByStop)
{
    conf.timeOff = 1;
    Start();
    Steps(2, kQuiet);
    EXPECT_FALSE(rec->recording);
    rec->manualRec = true;
    Step(kQuiet);
    ASSERT_TRUE(rec->recording);
    Steps(10, kQuiet);
    EXPECT_TRUE(rec->recording);
    EXPECT_EQ(rec->Switch().QuietCount(), 0);
    rec->manualRec = false;
    rec->StopRecording();
    EXPECT_FALSE(rec->recording);
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(2, 13));

    // Without VOX nothing starts a file on its own.
    rec->voxEnabled = false;
    Steps(3, kLoud);
    EXPECT_FALSE(rec->recording);
}

TEST_F(Switch, SettingsAreReadAtEachBlock)
{
    Start();
    Step(kQuiet);
    EXPECT_FALSE(rec->recording);
    conf.level = -55; // the threshold slider moved down
    Step(kQuiet);
    EXPECT_TRUE(rec->recording);
}

TEST_F(Switch, BindFailsForAMissingOrStoppedDevice)
{
    rec->voxEnabled = true;
    rec->manualRec = true;
    conf.deviceName = "Radio"; // names match case-sensitively
    EXPECT_FALSE(rec->Bind());
    EXPECT_FALSE(rec->deviceReady);
    EXPECT_FALSE(rec->voxEnabled);
    EXPECT_FALSE(rec->manualRec);

    conf.deviceName = "radio";
    device->ready = false;
    EXPECT_FALSE(rec->Bind());
    EXPECT_FALSE(rec->deviceReady);
    EXPECT_FALSE(rec->voxEnabled);
    Append(std::vector<int16_t>(3 * kBlock, kLoud));
    rec->Tick();
    EXPECT_EQ(rec->readPos, 0u) << "an unbound channel does nothing";

    device->ready = true;
    conf.recVox = false;
    EXPECT_TRUE(rec->Bind());
    EXPECT_TRUE(rec->deviceReady);
    EXPECT_FALSE(rec->voxEnabled);
    EXPECT_EQ(rec->readPos, 3 * kBlock);
}

TEST_F(Switch, RightSideReadsTheRightRing)
{
    conf.stereoChan = 1;
    device->rings[0].writeIndex.store(777);
    device->rings[1].AppendEach(kBlock + kLead, [](uint32_t i) { return static_cast<int16_t>(i % 100 == 1 ? kLoud : 0); });
    ASSERT_TRUE(rec->Bind());
    EXPECT_EQ(rec->readPos, kBlock + kLead);
    device->rings[1].Append(std::vector<int16_t>(kBlock + kLead, 0).data(), kBlock + kLead);
    rec->Tick();
    EXPECT_EQ(rec->levelDb, -60) << "the right ring's block is silent";
}

} // namespace
