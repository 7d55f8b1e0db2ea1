// The waveform's peaks of WAV and MP3 files as the recorder writes them,
// with a tone burst in the middle of silence, and the cache in front.
#include "web/Peaks.h"

#include "recording/Mp3Encoder.h"
#include "recording/WavFile.h"

#include "support/WorkFolder.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr int kRate = 22050;

// Four seconds of silence with a 1 kHz tone at half of full scale from
// 1.6 s to 2.3 s: of eight buckets of half a second, the 4th and 5th hold it.
std::vector<int16_t> ToneBurst()
{
    std::vector<int16_t> samples(4 * kRate, 0);
    for (int i = kRate * 16 / 10; i < kRate * 23 / 10; ++i)
        samples[static_cast<std::size_t>(i)] =
            static_cast<int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 1000 * i / kRate)));
    return samples;
}

void WriteWav(const fs::path& path, const std::vector<int16_t>& samples)
{
    uint8_t header[kWavHeaderBytes];
    MakeWavHeader(header, kRate, samples.size() * 2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// Through the recorder's own encoder, with its ID3v2 tag in front.
void WriteMp3(const fs::path& path, const std::vector<int16_t>& samples)
{
    TMp3EncoderConfig config;
    config.inSampleRate = kRate;
    config.outSampleRate = kRate;
    config.bitRate = 32;
    config.tags = TRecordingTags{"Канал 1", "test", {}};
    const auto encoder = TMp3Encoder::Open(config);
    ASSERT_TRUE(encoder);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto put = [&](std::span<const uint8_t> bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    put(encoder->Id3v2Tag());
    std::span<const uint8_t> bytes;
    for (std::size_t at = 0; at < samples.size(); at += encoder->SamplesPerCall()) {
        const std::size_t n = std::min<std::size_t>(encoder->SamplesPerCall(), samples.size() - at);
        ASSERT_TRUE(encoder->Encode(std::span<const int16_t>(samples.data() + at, n), bytes));
        put(bytes);
    }
    ASSERT_TRUE(encoder->Flush(bytes));
    put(bytes);
}

// Where the burst is loud and where it is quiet; an MP3 gets the slack of
// its codec (delay, pre-echo, quantisation).
void ExpectBurstInTheMiddle(const std::vector<float>& peaks, float quiet, float low, float high)
{
    ASSERT_EQ(peaks.size(), 8u);
    for (std::size_t b = 0; b < peaks.size(); ++b) {
        if (b == 3 || b == 4) {
            EXPECT_GT(peaks[b], low) << "bucket " << b;
            EXPECT_LT(peaks[b], high) << "bucket " << b;
        } else {
            EXPECT_LT(peaks[b], quiet) << "bucket " << b;
        }
    }
}

class PeaksTest : public ::testing::Test {
protected:
    TWorkFolder folder_{"peaks"};
};

TEST_F(PeaksTest, AToneBurstInAWavFileShowsWhereItIs)
{
    WriteWav("call.wav", ToneBurst());
    ExpectBurstInTheMiddle(ComputePeaks("call.wav", 8), 1e-6f, 0.49f, 0.51f);

    // Fine buckets: the edges of the burst fall where they are.
    const auto fine = ComputePeaks("call.wav", 400);
    ASSERT_EQ(fine.size(), 400u);
    EXPECT_EQ(fine[158], 0.0f);  // 1.58-1.59 s
    EXPECT_GT(fine[161], 0.49f);
    EXPECT_GT(fine[228], 0.49f);
    EXPECT_EQ(fine[231], 0.0f);
}

TEST_F(PeaksTest, AToneBurstInAnMp3FileShowsWhereItIs)
{
    WriteMp3("call.mp3", ToneBurst());
    ExpectBurstInTheMiddle(ComputePeaks("call.mp3", 8), 0.05f, 0.35f, 0.7f);
}

TEST_F(PeaksTest, FullScaleIsOneAndAFileShorterThanItsBucketsFillsThemAll)
{
    WriteWav("short.wav", {0, -32768, 100, 0, 0, 0, 0, 0, 0, 16384});
    const auto peaks = ComputePeaks("short.wav", 100);
    ASSERT_EQ(peaks.size(), 100u);
    for (float peak : peaks)
        EXPECT_EQ(peak, 1.0f);

    WriteWav("empty.wav", {});
    EXPECT_EQ(ComputePeaks("empty.wav", 3), (std::vector<float>{0, 0, 0}));
}

TEST_F(PeaksTest, AFileThatCannotBeReadIsAClearError)
{
    std::ofstream("video.wav", std::ios::binary) << "RIFF....AVI LIST";
    std::ofstream("noise.mp3", std::ios::binary) << std::string(5000, '\x55');
    WriteWav("call.wav", ToneBurst());
    struct TCase {
        const char* file;
        int buckets;
        const char* message;
    };
    for (const TCase& c : {TCase{"missing.wav", 8, "missing.wav"}, TCase{"video.wav", 8, "not a WAV file"},
                           TCase{"noise.mp3", 8, "noise.mp3"}, TCase{"call.wav", 0, "number of values"},
                           TCase{"call.wav", 1 << 20, "number of values"}}) {
        try {
            ComputePeaks(c.file, c.buckets);
            ADD_FAILURE() << c.file << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.file;
        }
    }
    TPeaksCache cache;
    EXPECT_THROW(cache.Get("missing.wav", 8), std::runtime_error);
}

// Rewrites a file with other sound of the same size and puts its old
// modification time back: only the contents tell it from the old one.
void RewriteKeepingSizeAndTime(const fs::path& file, const std::vector<int16_t>& samples)
{
    const auto time = fs::last_write_time(file);
    WriteWav(file, samples);
    fs::last_write_time(file, time);
}

TEST_F(PeaksTest, TheCacheAnswersUntilTheFileChangesItsSizeOrTime)
{
    const std::vector<int16_t> burst = ToneBurst();
    const std::vector<int16_t> silence(burst.size(), 0);
    WriteWav("call.wav", burst);
    TPeaksCache cache;
    const auto first = cache.Get("call.wav", 8);
    ExpectBurstInTheMiddle(first, 1e-6f, 0.49f, 0.51f);

    // Same size and time: the cache answers, without reading the file.
    RewriteKeepingSizeAndTime("call.wav", silence);
    EXPECT_EQ(cache.Get("call.wav", 8), first);
    // Another number of buckets is another entry, read now.
    EXPECT_EQ(cache.Get("call.wav", 4), std::vector<float>(4, 0.0f));

    // A new time: read again.
    fs::last_write_time("call.wav", fs::last_write_time("call.wav") + std::chrono::seconds(1));
    EXPECT_EQ(cache.Get("call.wav", 8), std::vector<float>(8, 0.0f));

    // A new size (a file that grew): read again.
    std::vector<int16_t> longer = burst;
    longer.resize(burst.size() + kRate / 2, 0);
    const auto time = fs::last_write_time("call.wav");
    WriteWav("call.wav", longer);
    fs::last_write_time("call.wav", time);
    EXPECT_GT(cache.Get("call.wav", 9)[3], 0.49f);
}

TEST_F(PeaksTest, TheLeastRecentlyUsedEntryGoesFirst)
{
    const std::vector<int16_t> burst = ToneBurst();
    const std::vector<int16_t> silence(burst.size(), 0);
    WriteWav("a.wav", burst);
    WriteWav("b.wav", burst);
    WriteWav("c.wav", burst);
    TPeaksCache cache(2);
    cache.Get("a.wav", 8);
    cache.Get("b.wav", 8);
    cache.Get("a.wav", 8);  // a is used again; b is now the oldest
    cache.Get("c.wav", 8);  // and goes

    RewriteKeepingSizeAndTime("a.wav", silence);
    RewriteKeepingSizeAndTime("b.wav", silence);
    EXPECT_GT(cache.Get("a.wav", 8)[3], 0.49f);   // still cached
    EXPECT_EQ(cache.Get("b.wav", 8)[3], 0.0f);    // read again
}

TEST_F(PeaksTest, ThreadsShareTheCacheWhileItEvicts)
{
    const std::vector<int16_t> burst = ToneBurst();
    WriteMp3("a.mp3", burst);
    WriteWav("b.wav", burst);
    WriteWav("c.wav", std::vector<int16_t>(burst.size(), 1000));
    const std::vector<std::string> files = {"a.mp3", "b.wav", "c.wav"};
    std::vector<std::vector<float>> expected;
    for (const std::string& file : files)
        expected.push_back(ComputePeaks(file, 8));

    TPeaksCache cache(2);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const std::size_t f = static_cast<std::size_t>(t + i) % files.size();
                if (cache.Get(files[f], 8) != expected[f])
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
