// A prefix or suffix that would lead out of the channel's folder (a "/" in
// a hand-edited settings file) fails that channel's every trigger. The
// failure is told once, and the channels after it lose no block.
#include "support/ProgramScope.h"
#include "support/RecordedFiles.h"
#include "support/VoxChannel.h"

#include "channels/ChannelsObjects.h"
#include "config/Conf.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

constexpr int32_t kRate = 22050;
constexpr uint32_t kTickSamples = 1985; // 90 ms

TEST(BadName, ReportedOnceAndTheOtherChannelsLoseNoBlock)
{
    TProgramScope scope("badname");
    scope.program.MakeConfiguration();
    scope.program.OpenDevices();
    TRecDeviceData& device = scope.AddIdleDevice("radio", kRate);
    const fs::path dir = scope.folder.Path();
    const auto add = [&](const char* name, const char* prefix, const char* suffix) {
        TConfChannel& c = AddVoxChannel(*scope.program.Configuration(), name, "radio", dir / name);
        c.prefix = prefix;
        c.suffix = suffix;
    };
    // The two bad ones come first, so that they come before the good one's
    // turn in every tick.
    add("bad-prefix", "../", "");
    add("bad-suffix", "", "/x");
    add("good", "", "");
    scope.program.BuildChannels(nullptr);

    // 40 s of loud sound, fed as the capture side would between ticks.
    const auto sample = [](size_t n) {
        return static_cast<int16_t>(n % 50 == 0 ? 16000 : static_cast<int>(n * 37 % 4001) - 2000);
    };
    std::vector<int16_t> fed;
    std::vector<std::string> raised;
    for (int tick = 0; tick < 444; ++tick) {
        device.rings[0].AppendEach(kTickSamples, [&](uint32_t i) { return sample(fed.size() + i); });
        for (uint32_t i = 0; i < kTickSamples; ++i)
            fed.push_back(sample(fed.size()));
        try {
            scope.program.Channels()->Tick();
        } catch (const std::runtime_error& e) {
            raised.push_back(e.what());
        }
    }
    // Both failures, each told once (together, as they come in one tick).
    std::string all;
    for (const std::string& message : raised)
        all += message + "\n";
    EXPECT_EQ(all, "Error: bad file name prefix/suffix\nError: bad file name prefix/suffix\n");
    EXPECT_LE(raised.size(), 2u);

    TRecChannel& good = *scope.program.Channels()->recChannels[2];
    EXPECT_TRUE(good.recording);
    EXPECT_LE(good.PendingSamples(), 2u * 5512) << "the good channel fell behind";
    const uint32_t end = good.readPos;
    scope.program.Channels()->Clear();
    const std::vector<std::string> files = FilesUnder(dir / "good");
    ASSERT_EQ(files.size(), 1u);
    const std::vector<int16_t> samples = ReadWavSamples(dir / "good" / files[0]);
    ASSERT_EQ(samples.size(), end);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), fed.begin())) << "every sample, without a gap";
    EXPECT_FALSE(fs::exists(dir / "bad-prefix")) << "nothing written outside or inside a bad channel's folder";
}

} // namespace
