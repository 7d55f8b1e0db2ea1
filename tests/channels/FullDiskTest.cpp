// A channel whose disk fills while the whole channel set records: the error
// is raised once, what reached the disk is kept, the other channels take
// their blocks in the very tick that raises, and the channel records again
// once there is space.
#include "support/ProgramScope.h"

#include "config/Conf.h"
#include "channels/ChannelsObjects.h"
#include "support/RecordedFiles.h"
#include "support/VoxChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>

#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int32_t kRate = 22050;
constexpr uint32_t kTickSamples = 1985; // 90 ms
constexpr uint32_t kBlock = 5512;       // 250 ms

// Every regular file below `dir`, by its full path.
std::vector<fs::path> FilesIn(const fs::path& dir)
{
    std::vector<fs::path> files;
    for (const std::string& name : FilesUnder(dir))
        files.push_back(dir / name);
    return files;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        scope.emplace("fulldisk");
        dir = scope->folder.Path();
        small = dir / "small";
        fs::create_directories(small);
        // A real filesystem of 256 kB: about 6 s of WAV at 22050 Hz.
        if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or a user namespace)";
        mounted = true;

        scope->program.MakeConfiguration();
        scope->program.OpenDevices();
        device = &scope->AddIdleDevice("radio", kRate);
    }

    void TearDown() override
    {
        // The channels finish their files on the small disk before it goes.
        scope->Free();
        if (mounted)
            ::umount2(small.c_str(), MNT_DETACH);
        scope.reset();
    }

    void AddChannel(const char* name, uint8_t side, uint8_t recMode, const fs::path& path)
    {
        AddVoxChannel(*scope->program.Configuration(), name, "radio", path, side, recMode);
    }

    // One 90 ms tick of the main timer: capture appends, the set ticks, and
    // an error goes to the user as the error box would take it.
    void Tick()
    {
        for (int side = 0; side < 2; ++side) {
            device->rings[side].AppendEach(kTickSamples, [&](uint32_t) {
                const size_t n = fed[side].size();
                // Loud throughout (-6 dB peaks), and no two stretches alike.
                const int16_t s = n % 100 == 0 ? 16384 : static_cast<int16_t>(((n + side) * 2654435761u >> 16) % 8000) - 4000;
                fed[side].push_back(s);
                return s;
            });
        }
        try {
            scope->program.Channels()->Tick();
        } catch (const std::runtime_error& e) {
            errors.push_back(e.what());
            pendingAfterError.clear();
            for (const auto& recorder : scope->program.Channels()->recChannels)
                pendingAfterError.push_back(recorder->PendingSamples());
        }
    }

    void Ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            Tick();
    }

    std::optional<TProgramScope> scope;
    fs::path dir, small;
    bool mounted = false;
    TRecDeviceData* device = nullptr;
    std::vector<int16_t> fed[2];
    std::vector<std::string> errors;
    std::vector<uint32_t> pendingAfterError; // per channel, after the last raising tick
};

TEST_F(FullDisk, ErrorOnceOtherChannelsGoOnAndTheChannelRecordsAgainWithSpace)
{
    // The channel on the small disk comes first, so that its error comes
    // before the others' turn.
    AddChannel("small", 0, 0, small);
    AddChannel("right", 1, 0, dir / "big");
    AddChannel("mp3", 0, 1, dir / "big");
    scope->program.BuildChannels(nullptr);
    TRecChannel& onSmall = *scope->program.Channels()->recChannels[0];
    TRecChannel& right = *scope->program.Channels()->recChannels[1];

    // 40 s: the small disk fills after about 6 s and stays full.
    Ticks(444);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error: FileWrite(\"" + small.string() + "/", 0), 0u) << errors[0];
    EXPECT_TRUE(onSmall.voxEnabled);
    EXPECT_FALSE(onSmall.recording);
    // Counted for the alarms and the metrics as it was told: once.
    EXPECT_EQ(onSmall.errors, 1u);
    EXPECT_EQ(right.errors, 0u);
    EXPECT_EQ(scope->program.Channels()->LastError(0), errors[0]);
    // The failed recording is kept, finished and under its final name.
    const std::vector<fs::path> kept = FilesIn(small);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].extension(), ".wav");
    const std::vector<uint8_t> bytes = ReadBytes(kept[0]);
    EXPECT_GT(bytes.size(), 200000u);
    EXPECT_EQ(LE32(bytes, 40), bytes.size() - 44);
    const std::vector<int16_t> keptSamples = ReadWavSamples(kept[0]);
    EXPECT_TRUE(std::equal(keptSamples.begin(), keptSamples.end(), fed[0].begin())) << "the first seconds, as fed";
    // The others go in step with the raising channel and had a block due in
    // the raising tick: they took it all the same.
    ASSERT_EQ(pendingAfterError.size(), 3u);
    EXPECT_LE(pendingAfterError[0], kBlock);
    EXPECT_LE(pendingAfterError[1], kBlock);
    EXPECT_LE(pendingAfterError[2], kBlock);
    EXPECT_TRUE(right.recording);
    EXPECT_LE(right.PendingSamples(), 2 * kBlock);

    // Space again: the channel records by itself within a few seconds.
    fs::remove(kept[0]);
    int waited = 0;
    while (!onSmall.recording && waited < 60) {
        Tick();
        ++waited;
    }
    EXPECT_TRUE(onSmall.recording);
    EXPECT_LE(waited, 50) << "16 blocks of 250 ms are 45 ticks";
    Ticks(33); // 3 s, which the small disk holds
    const uint32_t smallEnd = onSmall.readPos;
    const uint32_t rightEnd = right.readPos;
    const uint32_t mp3End = scope->program.Channels()->recChannels[2]->readPos;
    scope->program.Channels()->Clear(); // finishes every file
    EXPECT_EQ(errors.size(), 1u);

    const std::vector<fs::path> resumed = FilesIn(small);
    ASSERT_EQ(resumed.size(), 1u);
    const std::vector<int16_t> again = ReadWavSamples(resumed[0]);
    EXPECT_GE(again.size(), 3u * kRate - kBlock);
    ASSERT_LE(again.size(), smallEnd);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), fed[0].begin() + (smallEnd - again.size())))
        << "the sound up to the last block, as fed";

    // The right channel has every sample of its side, without a gap.
    const std::vector<fs::path> big = FilesIn(dir / "big");
    ASSERT_EQ(big.size(), 2u);
    const fs::path rightWav = big[0].extension() == ".wav" ? big[0] : big[1];
    const fs::path mp3 = big[0].extension() == ".mp3" ? big[0] : big[1];
    const std::vector<int16_t> rightSamples = ReadWavSamples(rightWav);
    ASSERT_EQ(rightSamples.size(), rightEnd);
    EXPECT_TRUE(std::equal(rightSamples.begin(), rightSamples.end(), fed[1].begin()));
    // The MP3 channel too, give or take the encoder's own delay and its last
    // frame.
    const long decoded = DecodedSamples(mp3) - 1105;
    EXPECT_GE(decoded, static_cast<long>(mp3End));
    EXPECT_LT(decoded, static_cast<long>(mp3End) + 576);
}

} // namespace
