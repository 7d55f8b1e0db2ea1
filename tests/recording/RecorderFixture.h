// A recorder on one fake device whose left ring the test fills by hand, with
// the channel's files going to a fresh temporary folder.
#pragma once

#include "support/CaptureSetScope.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "recording/RecChannel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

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

inline std::vector<uint8_t> ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of a 44-byte-header WAV file.
inline std::vector<int16_t> ReadWavSamples(const fs::path& file)
{
    const std::vector<uint8_t> bytes = ReadBytes(file);
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return samples;
}

// Every regular file below `dir`, as paths relative to it.
inline std::vector<std::string> FilesUnder(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            names.push_back(fs::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- MP3 stream -------------------------------------------------------

struct FrameHeader {
    int version; // 1, 2 or 25
    int layer;
    bool crc;
    int bitRate;
    int sampleRate;
    bool padding;
    int channelMode;
    bool copyright;
    bool original;
    int emphasis;
    size_t length;
};

inline bool ParseFrame(const std::vector<uint8_t>& b, size_t at, FrameHeader& h)
{
    if (at + 4 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xE0) != 0xE0)
        return false;
    static const int kVersion[4] = {25, 0, 2, 1};
    static const int kRates1[3] = {44100, 48000, 32000};
    static const int kBitRates1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kBitRates2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    h.version = kVersion[(b[at + 1] >> 3) & 3];
    h.layer = 4 - ((b[at + 1] >> 1) & 3);
    h.crc = (b[at + 1] & 1) == 0;
    const int rateIndex = (b[at + 2] >> 2) & 3;
    if (h.version == 0 || rateIndex == 3)
        return false;
    const int* bitRates = h.version == 1 ? kBitRates1 : kBitRates2;
    h.bitRate = bitRates[b[at + 2] >> 4];
    h.sampleRate = kRates1[rateIndex] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
    h.padding = (b[at + 2] & 2) != 0;
    h.channelMode = b[at + 3] >> 6;
    h.copyright = (b[at + 3] & 8) != 0;
    h.original = (b[at + 3] & 4) != 0;
    h.emphasis = b[at + 3] & 3;
    h.length = (h.version == 1 ? 144 : 72) * h.bitRate * 1000 / h.sampleRate + (h.padding ? 1 : 0);
    return h.bitRate != 0;
}

// Decodes with mpg123 and returns the number of samples, -1 on failure.
inline long DecodedSamples(const fs::path& mp3)
{
    const std::string command = "mpg123 -q -s '" + mp3.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[1 << 14];
    long bytes = 0;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        bytes += static_cast<long>(n);
    return ::pclose(pipe) == 0 ? bytes / 2 : -1;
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
        uint32_t w = ring().writeIndex.load();
        for (int16_t s : samples) {
            ring().samples[w] = s;
            if (++w == kRingSamples)
                w = 0;
        }
        ring().writeIndex.store(w);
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
    // and all but the last kLead samples of this block.
    void Step(int16_t peak)
    {
        Append(BlockOf(peak));
        const uint32_t before = rec->readPos;
        rec->Tick();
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
