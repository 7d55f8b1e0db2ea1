// Recorder throughput.
//
// Pushes radio traffic through N channel recorders as fast as they take it:
// each round appends one 250 ms block to every ring and ticks every recorder
// once. Only the recorders' own work is timed (thread CPU time around Tick
// and StopRecording, and the MP3 encoding thread's); making the traffic is
// not. Prints the real-time factor
// per core (audio seconds / CPU seconds), the allocations made per block, and
// for MP3 the CPU time against bare libmp3lame encoding the same audio (the
// samples that the WAV pass wrote) at the same settings.
//
// The traffic is synthetic and deterministic (bursts of modulated tones and
// noise between stretches of near-silence), or a 16-bit stereo WAV file whose
// left and right sides feed one channel each.
//
// With --health: the cost of the alarms and the metrics to the tick. The
// channel set of 8 channels on a fake capture layer is ticked as the
// heartbeat does, once plain and once with the alarm rules (their read of
// the set and their step) and the metrics' sample about once a second and
// the tick's timing every tick, alternately, the least CPU of each kept.

#include "alarms/AlarmBook.h"
#include "alarms/AlarmMonitor.h"
#include "app/Program.h"
#include "capture/CaptureLayer.h"
#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevices.h"
#include "channels/ChannelsObjects.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsSample.h"
#include "recording/EncodeThread.h"
#include "recording/RecChannel.h"
#include "support/WorkFolder.h"

#include <QCoreApplication>

#include <lame/lame.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <time.h>

namespace fs = std::filesystem;

// ---- allocation counter ---------------------------------------------------

namespace {
// Counts every allocation made through the global operator new in the whole process, from any
// thread; RunPass reads it before and after each Tick, so allocations by other threads in that
// window land in that tick's count. Relaxed order is enough because only the total is read.
std::atomic<uint64_t> gAllocations{0};
}

// Each allocation is counted. A zero-byte request asks malloc for one byte, so each new still
// returns its own pointer, and a failed malloc throws std::bad_alloc.
void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The array form goes through the counted scalar form, so an array allocation counts once.
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow form counts too, but on failure it returns null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every new above takes its memory from malloc, so each delete form hands it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// CPU time of the calling thread only. Time the thread spends blocked is not counted, and neither
// is time on other threads; that is why the encoding thread's time is added separately.
double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Monotonic wall time, not moved by clock changes; used only for differences.
double WallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// ---- options --------------------------------------------------------------

struct Options {
    // Recorders in the synthetic run; with --input the count is always two, one for each side of
    // the file.
    int channels = 4;
    double hours = 1.0;
    int rate = 22050;
    std::string mode = "both"; // wav, mp3 or both
    int level = -20;
    // Counts of blocks, as the usage text gives them; these and the fields up to removeSilence are
    // copied unchanged into every channel's settings.
    int timeOn = 2;
    int timeOff = 20;
    int preRec = 200;  // ms
    int minDur = 20;   // tenths
    int bitRate = 24;
    bool removeSilence = true;
    std::string input; // stereo WAV file
    int repeat = 1;    // times the input file is played
    std::string out;   // folder for the recordings; a temporary one by default
    // Set only by --out, so a folder the user names is never removed.
    bool keep = false;
    int trials = 3;    // MP3 pass and bare encoder, alternately; the least CPU counts
    bool health = false;
    int ticks = 3000;  // --health: ticks a pass
};

void Usage()
{
    std::printf(
        "kestrova_bench [options]\n"
        "  --channels N      recorders fed with synthetic traffic (default 4)\n"
        "  --hours H         hours of traffic per channel (default 1)\n"
        "  --rate HZ         sample rate of the synthetic traffic (default 22050)\n"
        "  --input FILE      16-bit stereo WAV instead: left and right feed one channel each\n"
        "  --repeat N        play the input file N times (default 1)\n"
        "  --mode wav|mp3|both   (default both; the MP3 comparison needs the WAV pass)\n"
        "  --level DB --timeon BLOCKS --timeoff BLOCKS --prerec MS --minDur TENTHS\n"
        "  --bitrate KBITS --removeSilence 0|1\n"
        "  --trials N        MP3 passes, each followed by the bare encoder; the least CPU\n"
        "                    of each counts, which keeps other load out (default 3)\n"
        "  --out DIR         keep the recordings in DIR (default: a temporary folder, removed)\n"
        "  --health [--ticks N]  the tick of 8 channels with alarms and metrics against without\n"
        "                    (N ticks a pass, default 3000; --trials pairs of passes)\n");
}

// Walks the arguments once; the value lambda takes the next argument and exits with status 2 if
// there is none. Numbers go through atoi and atof, so text that is not a number reads as 0. The
// checks below reject that only for the channel, rate, hour, repeat and trial counts. Returns
// false on an unknown option or a failed check; --help exits at once with 0.
bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--channels") o.channels = std::atoi(value());
        else if (a == "--hours") o.hours = std::atof(value());
        else if (a == "--rate") o.rate = std::atoi(value());
        else if (a == "--input") o.input = value();
        else if (a == "--repeat") o.repeat = std::atoi(value());
        else if (a == "--mode") o.mode = value();
        else if (a == "--level") o.level = std::atoi(value());
        else if (a == "--timeon") o.timeOn = std::atoi(value());
        else if (a == "--timeoff") o.timeOff = std::atoi(value());
        else if (a == "--prerec") o.preRec = std::atoi(value());
        else if (a == "--minDur") o.minDur = std::atoi(value());
        else if (a == "--bitrate") o.bitRate = std::atoi(value());
        else if (a == "--removeSilence") o.removeSilence = std::atoi(value()) != 0;
        else if (a == "--out") { o.out = value(); o.keep = true; }
        else if (a == "--trials") o.trials = std::atoi(value());
        else if (a == "--health") o.health = true;
        else if (a == "--ticks") o.ticks = std::atoi(value());
        else if (a == "--help" || a == "-h") { Usage(); std::exit(0); }
        else { std::fprintf(stderr, "unknown option %s\n", a.c_str()); Usage(); return false; }
    }
    if (o.mode != "wav" && o.mode != "mp3" && o.mode != "both") {
        std::fprintf(stderr, "--mode must be wav, mp3 or both\n");
        return false;
    }
    // A rate under 8000 Hz is refused; so are --channels abc (read as 0) and --hours 0.
    if (o.channels < 1 || o.rate < 8000 || o.hours <= 0 || o.repeat < 1 || o.trials < 1) {
        std::fprintf(stderr, "bad --channels, --rate, --hours, --repeat or --trials\n");
        return false;
    }
    return true;
}

// ---- traffic --------------------------------------------------------------

// Deterministic radio traffic for one channel: transmissions of 1 to 12 s
// (two drifting tones under a syllable-rate envelope, with noise) between
// pauses of 3 to 40 s of low noise.
class TTraffic {
public:
    // The seed is spread by a multiply and an add; with seed 0 the state still starts at 1. The
    // constructor builds the sine table once per instance, and its call to NextSegment flips
    // talking_ from true.
    TTraffic(uint64_t seed, int rate) : rng_(seed * 0x9E3779B97F4A7C15ull + 1), rate_(rate)
    {
        for (int i = 0; i < kTable; ++i)
            sine_[i] = static_cast<float>(std::sin(2 * M_PI * i / kTable));
        NextSegment();
    }

    // Writes count mono samples. Phases, the current segment and its remaining length carry across
    // calls, so the traffic continues from one block to the next however the calls split it.
    void Fill(int16_t* out, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            // When the current segment runs out, the next one starts in the middle of this block.
            if (left_ == 0)
                NextSegment();
            --left_;
            // The top 24 bits of the generator, re-centred by 2^23 and scaled, give noise in [-1,
            // 1); in a pause it is scaled to at most ±20.
            const float noise = static_cast<float>(static_cast<int32_t>(Random() >> 40) - (1 << 23)) / (1 << 23);
            if (!talking_) {
                out[i] = static_cast<int16_t>(noise * 20.0f);
                continue;
            }
            // Phases are 32-bit fixed point whose top 12 bits index the 4096-entry sine table. The
            // natural wrap at 2^32 is one full period, and the mask keeps the index in range.
            phase1_ += step1_;
            phase2_ += step2_;
            envPhase_ += envStep_;
            // The envelope runs from 0.35 to 1.0. At its peak the sum is at most 9000 + 4000 +
            // 1500 = 14500, inside the int16 range, so the cast does not overflow.
            const float env = 0.35f + 0.65f * std::fabs(sine_[(envPhase_ >> 20) & (kTable - 1)]);
            const float v = env * (9000.0f * sine_[(phase1_ >> 20) & (kTable - 1)] +
                                   4000.0f * sine_[(phase2_ >> 20) & (kTable - 1)]) +
                            1500.0f * noise;
            out[i] = static_cast<int16_t>(v);
            // On every 1024th sample, counted from the start of this call, the two tone
            // frequencies are drawn again, from 250–849 Hz and 900–2699 Hz.
            if ((i & 1023) == 0) { // let the pitch wander
                step1_ = StepFor(250.0 + static_cast<double>(Random() % 600));
                step2_ = StepFor(900.0 + static_cast<double>(Random() % 1800));
            }
        }
    }

private:
    static constexpr int kTable = 4096;

    uint64_t Random()
    {
        // A 64-bit linear congruential step. The sequence depends only on the seed, so every run
        // of the program makes the same traffic.
        rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
        return rng_;
    }
    // Phase step per sample for a frequency: cycles per sample times the 2^32 phase range. At
    // 22050 Hz, 300 Hz gives 300/22050 × 4096 × 2^20 ≈ 58.4 million.
    uint32_t StepFor(double hz) const { return static_cast<uint32_t>(hz / rate_ * kTable * (1u << 20)); }
    // Alternates talk and pause. Talks last 1.000 to 11.999 s and pauses 3.000 to 39.999 s, both
    // in millisecond steps. At each switch the tones go back to 300 and 1200 Hz and the envelope
    // to 4 Hz, while the phases carry on.
    void NextSegment()
    {
        talking_ = !talking_;
        const double seconds = talking_ ? 1.0 + static_cast<double>(Random() % 11000) / 1000.0
                                        : 3.0 + static_cast<double>(Random() % 37000) / 1000.0;
        left_ = static_cast<uint64_t>(seconds * rate_);
        step1_ = StepFor(300.0);
        step2_ = StepFor(1200.0);
        envStep_ = StepFor(4.0);
    }

    uint64_t rng_;
    int rate_;
    bool talking_ = true; // the first segment is a pause
    uint64_t left_ = 0;
    uint32_t phase1_ = 0, phase2_ = 0, envPhase_ = 0;
    uint32_t step1_ = 0, step2_ = 0, envStep_ = 0;
    float sine_[kTable];
};

// A 16-bit stereo WAV file, split into its sides.
struct TStereoInput {
    int rate = 0;
    // Both sides always have the same length, one entry each per frame.
    std::vector<int16_t> side[2];
};

// Reads the whole file into memory and walks its RIFF chunks from byte 12. Only a fmt chunk of at
// least 16 bytes that describes 16-bit PCM stereo is accepted; any other format prints a message
// and fails. The first data chunk after that format ends the walk with true. A data chunk ahead of
// the fmt chunk is skipped, and a missing file, one under 12 bytes, or one with no usable data
// chunk yields false.
bool ReadStereoWav(const std::string& path, TStereoInput& in)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(at + 4);
        const size_t body = at + 8;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
            // Offsets in the fmt body: 0 is the format tag (1 for PCM), 2 the channel count, 4 the
            // sample rate and 14 the bits per sample.
            if (u16(body) != 1 || u16(body + 2) != 2 || u16(body + 14) != 16) {
                std::fprintf(stderr, "%s: need 16-bit PCM stereo\n", path.c_str());
                return false;
            }
            in.rate = static_cast<int>(u32(body + 4));
            haveFormat = true;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0 && haveFormat) {
            // A data size past the end of the file is clipped to the bytes present; a trailing
            // partial frame of fewer than 4 bytes is dropped.
            const size_t end = std::min(b.size(), body + size);
            for (size_t p = body; p + 4 <= end; p += 4) {
                in.side[0].push_back(static_cast<int16_t>(u16(p)));
                in.side[1].push_back(static_cast<int16_t>(u16(p + 2)));
            }
            return true;
        }
        // Chunks are padded to an even length, so an odd size skips one more byte: a 17-byte chunk
        // at 12 moves the walk to 12 + 8 + 17 + 1 = 38.
        at = body + size + (size & 1);
    }
    return false;
}

// ---- one pass ----------------------------------------------------------------

struct PassResult {
    double audioSeconds = 0; // summed over channels
    double cpuSeconds = 0;
    double wallSeconds = 0;
    uint64_t blocks = 0;         // block ticks, all channels
    uint64_t steadyBlocks = 0;   // ticks that neither opened nor closed a file
    uint64_t steadyAllocations = 0;
    uint64_t fileBlocks = 0;     // ticks that opened or closed a file
    uint64_t fileAllocations = 0;
    int files = 0;
    uint64_t bytes = 0;
};

// Wall-clock time for a traffic offset: a fixed start with the offset added to tm_sec, which
// timegm carries into minutes, hours and days. For example, 3725 s becomes 1 h 2 min 5 s after the
// start. Fractions of a second are dropped.
std::tm TrafficTime(double seconds)
{
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 6;
    tm.tm_sec = static_cast<int>(seconds);
    tm.tm_isdst = -1;
    timegm(&tm); // normalises the fields
    return tm;
}

// Feeds one pass of traffic through new recorders that write into folder, and measures them.
// Channel c sits on device c/2, side c%2, so 5 channels need 3 devices. Blocks are 250 ms: at
// 22050 Hz that is 5512 samples, with the half sample dropped. One hour gives 79,380,000 / 5512 =
// 14401 rounds, and the leftover samples are never fed. recMode goes into each channel's settings.
PassResult RunPass(const Options& o, const TStereoInput* input, uint8_t recMode, const fs::path& folder)
{
    const int rate = input ? input->rate : o.rate;
    const int channels = input ? 2 : o.channels;
    const int devices = (channels + 1) / 2;
    const uint32_t blockSamples = static_cast<uint32_t>(250ull * rate / 1000);
    // With an input file the length is the side length times --repeat, and --hours is ignored.
    const uint64_t totalSamples = input ? input->side[0].size() * static_cast<uint64_t>(o.repeat)
                                        : static_cast<uint64_t>(o.hours * 3600.0 * rate);
    const uint64_t rounds = totalSamples / blockSamples;

    TRecDevices captureSet;
    for (int d = 0; d < devices; ++d) {
        auto device = std::make_unique<TRecDeviceData>();
        device->name = "dev" + std::to_string(d);
        device->sampleRate = rate;
        device->ready = true;
        captureSet.items.push_back(std::move(device));
    }
    std::vector<std::unique_ptr<TConfChannel>> confs;
    std::vector<std::unique_ptr<TRecChannel>> recorders;
    std::vector<std::unique_ptr<TTraffic>> traffic;
    double audioClock = 0;
    for (int c = 0; c < channels; ++c) {
        auto conf = std::make_unique<TConfChannel>();
        conf->name = "ch" + std::to_string(c);
        conf->deviceName = "dev" + std::to_string(c / 2);
        conf->stereoChan = static_cast<uint8_t>(c % 2);
        conf->recVox = true;
        conf->level = o.level;
        conf->timeOn = o.timeOn;
        conf->timeOff = o.timeOff;
        conf->blockMs = 250;
        conf->preRecTime = static_cast<uint32_t>(o.preRec);
        conf->minDuration = static_cast<uint32_t>(o.minDur);
        conf->removeSilence = o.removeSilence;
        conf->path = (folder / conf->name).string();
        conf->prefix = conf->name + "_";
        conf->addDate = true;
        conf->recMode = recMode;
        conf->mp3BitRate = static_cast<uint16_t>(o.bitRate);
        auto rec = std::make_unique<TRecChannel>();
        rec->conf = conf.get();
        rec->devices = &captureSet;
        // Each recorder reads the time through a reference to audioClock, so every tick sees the
        // traffic time of the current round, not the real clock. The recorders are cleared before
        // this function returns, while audioClock still exists.
        rec->clock = [&audioClock] { return TrafficTime(audioClock); };
        // A recorder that cannot bind to its device and side ends the program with status 1.
        if (!rec->Bind()) {
            std::fprintf(stderr, "bind failed\n");
            std::exit(1);
        }
        confs.push_back(std::move(conf));
        recorders.push_back(std::move(rec));
        traffic.push_back(std::make_unique<TTraffic>(static_cast<uint64_t>(c) + 1, rate));
    }

    // Appends count samples to the ring side of channel c. The callback may run more than once;
    // position moves on by each span, so file input continues where it left off. It wraps modulo
    // the side length, so --repeat replays the file. Synthetic traffic ignores position and keeps
    // its own state.
    auto append = [&](int c, uint32_t count, uint64_t position) {
        TSampleRing& ring = captureSet.ItemAt(c / 2)->rings[c % 2];
        ring.AppendInPlace(count, [&](std::span<int16_t> span) {
            if (input) {
                const std::vector<int16_t>& side = input->side[c % 2];
                for (size_t i = 0; i < span.size(); ++i)
                    span[i] = side[(position + i) % side.size()];
            } else {
                traffic[c]->Fill(span.data(), static_cast<uint32_t>(span.size()));
            }
            position += span.size();
        });
    };

    PassResult r;
    // Half a block ahead, so that each round leaves more than 250 ms pending.
    uint64_t fed = blockSamples / 2;
    for (int c = 0; c < channels; ++c)
        append(c, blockSamples / 2, 0);

    const double wall0 = WallSeconds();
    // MP3 files are encoded on the encoding thread: its time counts too.
    const double encode0 = TEncodeThread::Instance().CpuSeconds();
    // Each round appends one block to every ring and then ticks each recorder. Only Tick is inside
    // the CPU window, so making the traffic is not counted.
    for (uint64_t round = 0; round < rounds; ++round) {
        for (int c = 0; c < channels; ++c)
            append(c, blockSamples, fed);
        fed += blockSamples;
        // Traffic time at the start of the round: round 4 at 22050 Hz is 4 × 5512 / 22050 ≈ 0.9999
        // s, which TrafficTime truncates to 0.
        audioClock = static_cast<double>(round * blockSamples) / rate;
        for (int c = 0; c < channels; ++c) {
            TRecChannel& rec = *recorders[c];
            const bool wasRecording = rec.recording;
            // The global allocation count is read around Tick. A change in the recording flag
            // marks a tick that opened or closed a file, and that tick's allocations are kept
            // apart from the steady ticks'.
            const uint64_t allocations = gAllocations.load(std::memory_order_relaxed);
            const double t0 = ThreadCpuSeconds();
            rec.Tick();
            r.cpuSeconds += ThreadCpuSeconds() - t0;
            const uint64_t made = gAllocations.load(std::memory_order_relaxed) - allocations;
            ++r.blocks;
            if (rec.recording != wasRecording) {
                ++r.fileBlocks;
                r.fileAllocations += made;
            } else {
                ++r.steadyBlocks;
                r.steadyAllocations += made;
            }
        }
    }
    // Closing the files still open is recorder work, so it is timed too.
    const double t0 = ThreadCpuSeconds();
    for (auto& rec : recorders)
        rec->StopRecording();
    r.cpuSeconds += ThreadCpuSeconds() - t0;
    // Waits for the encoding thread to empty its queue before reading its CPU time, so MP3 work
    // queued by the last ticks is counted.
    TEncodeThread::Instance().WaitIdle();
    r.cpuSeconds += TEncodeThread::Instance().CpuSeconds() - encode0;
    r.wallSeconds = WallSeconds() - wall0;
    // Only the rounds fed as full blocks count, not the half block fed first: 14401 × 5512 / 22050
    // ≈ 3599.9 s a channel, about 14399.7 s over 4 channels.
    r.audioSeconds = static_cast<double>(rounds * blockSamples) / rate * channels;

    // The recorders are destroyed before the capture set they point into, and both before the
    // folder is walked for file counts and sizes.
    recorders.clear();
    captureSet.items.clear();

    // Every regular file under the folder, in any subfolder, counts as a recording.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            ++r.files;
            r.bytes += entry.file_size();
        }
    }
    return r;
}

// Prints one pass; recordedSeconds comes from the caller because the pass does not measure the
// sound written. The real-time factor divides audio fed by recorder CPU, so 14400 s over 2 s
// prints 7200x. With no steady or file ticks the rate prints as 0 instead of dividing by zero.
void Print(const char* title, const PassResult& r, double recordedSeconds)
{
    std::printf("%s\n", title);
    std::printf("  audio fed:        %.1f s (%.2f h) over all channels\n", r.audioSeconds, r.audioSeconds / 3600);
    std::printf("  recordings:       %d files, %.1f MB, %.1f s of sound\n", r.files, r.bytes / 1e6, recordedSeconds);
    std::printf("  recorder CPU:     %.3f s (wall %.3f s)\n", r.cpuSeconds, r.wallSeconds);
    std::printf("  real-time factor: %.0fx per core\n", r.audioSeconds / r.cpuSeconds);
    std::printf("  allocations:      %.4f per block in %llu blocks without a file opening or closing;"
                " %.1f per block in %llu blocks that opened or closed one\n",
                r.steadyBlocks ? static_cast<double>(r.steadyAllocations) / r.steadyBlocks : 0.0,
                static_cast<unsigned long long>(r.steadyBlocks),
                r.fileBlocks ? static_cast<double>(r.fileAllocations) / r.fileBlocks : 0.0,
                static_cast<unsigned long long>(r.fileBlocks));
}

struct WavFile {
    int rate = 0;
    std::vector<int16_t> samples;
};

// Reads every .wav file under the folder in sorted path order, so each trial's bare encoding gets
// the same files in the same order. Each file is taken as a 44-byte header, with the rate at bytes
// 24 to 27 and 16-bit samples after it; files shorter than 44 bytes are skipped. totalSamples is
// reset, then summed over the files read.
std::vector<WavFile> ReadRecordedWavs(const fs::path& folder, uint64_t& totalSamples)
{
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".wav")
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<WavFile> files;
    totalSamples = 0;
    for (const auto& path : paths) {
        std::ifstream f(path, std::ios::binary);
        const std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        if (b.size() < 44)
            continue;
        WavFile w;
        w.rate = static_cast<int>(b[24] | (b[25] << 8) | (b[26] << 16) | (b[27] << 24));
        w.samples.resize((b.size() - 44) / 2);
        std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
        totalSamples += w.samples.size();
        files.push_back(std::move(w));
    }
    return files;
}

// The same encoder settings as a recording, driven by hand: one stream per
// recording, fed in the same chunks, flushed at the end; output to memory.
double BareLameSeconds(const std::vector<WavFile>& files, int bitRate, uint64_t& outBytes)
{
    // 1152 × 4 = 4608 samples a call. The output buffer is 1.25 times that plus 7200 bytes, 12960
    // in all, reused for every call and the flush.
    constexpr int kChunk = 1152 * 4;
    std::vector<unsigned char> out(kChunk + kChunk / 4 + 7200);
    outBytes = 0;
    const double t0 = ThreadCpuSeconds();
    for (const WavFile& w : files) {
        // Each recording gets its own encoder, set up the same way and closed after its flush, so
        // setup and flush cost are part of the comparison.
        lame_t lame = lame_init();
        lame_set_in_samplerate(lame, w.rate);
        // The output rate comes from TRecChannel::Mp3OutputRate for the bit rate and the file's
        // rate.
        lame_set_out_samplerate(lame, TRecChannel::Mp3OutputRate(bitRate, w.rate));
        lame_set_num_channels(lame, 1);
        lame_set_mode(lame, MONO);
        lame_set_VBR(lame, vbr_off);
        lame_set_brate(lame, bitRate);
        lame_set_quality(lame, 2);
        lame_set_copyright(lame, 1);
        lame_set_original(lame, 1);
        lame_set_error_protection(lame, 0);
        lame_set_bWriteVbrTag(lame, 0);
        lame_set_write_id3tag_automatic(lame, 0);
        // If the library refuses the settings, the program ends with status 1.
        if (lame_init_params(lame) < 0) {
            std::fprintf(stderr, "lame_init_params failed\n");
            std::exit(1);
        }
        for (size_t at = 0; at < w.samples.size(); at += kChunk) {
            const int n = static_cast<int>(std::min<size_t>(kChunk, w.samples.size() - at));
            // The same samples are passed as both sides of a one-channel stream. A negative return
            // adds no bytes.
            const int bytes = lame_encode_buffer(lame, &w.samples[at], &w.samples[at], n, out.data(),
                                                 static_cast<int>(out.size()));
            outBytes += bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        }
        const int bytes = lame_encode_flush(lame, out.data(), static_cast<int>(out.size()));
        outBytes += bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        lame_close(lame);
    }
    // Encoding runs on this thread, so this thread's CPU time covers the whole job, setup and
    // flush included.
    return ThreadCpuSeconds() - t0;
}

} // namespace

// ---- --health -------------------------------------------------------------

constexpr int kHealthDevices = 4;
// Two channels a device: the two sides of each of the 4 devices.
constexpr int kHealthChannels = 8;
constexpr int kHealthRate = 22050;

// settings.ini of 4 fake devices with 8 channels on them, VOX on, every
// alarm limit set, the device and storage alarms on.
void WriteHealthSettings()
{
    // Starts from the stored settings, adds 4 devices named Radio A to Radio D and 8 channels,
    // with channel c on device c/2 side c%2, and saves them. HealthBench gives the fake capture
    // layer the same names, and channels name their devices by these names. Channel folders go
    // under rec in the current directory.
    TConf conf;
    conf.LoadSettings();
    conf.remoteEnabled = false;
    for (int d = 0; d < kHealthDevices; ++d) {
        auto device = std::make_unique<TConfDevice>();
        device->name = "Radio " + std::string(1, static_cast<char>('A' + d));
        device->sampleRate = kHealthRate;
        conf.devices.push_back(std::move(device));
    }
    for (int c = 0; c < kHealthChannels; ++c) {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        conf.InitNewChannel(c);
        TConfChannel& channel = *conf.channels.back();
        channel.name = "Channel " + std::to_string(c + 1);
        channel.deviceName = conf.devices[static_cast<std::size_t>(c / 2)]->name;
        channel.stereoChan = c % 2;
        channel.path = (fs::current_path() / "rec" / channel.name).string();
        channel.recVox = true;
        channel.recMode = 0;
        channel.addDate = false;
        channel.silenceAlarmMinutes = 60;
        channel.openAlarmMinutes = 60;
        channel.deadAlarmMinutes = 60;
    }
    conf.alarms.enable = true;
    conf.alarms.freeMB = 100;
    conf.SaveSettings();
}

struct THealthPass {
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

// `ticks` ticks of the channel set, each after 90 ms of sound on every
// device (a low hum under the VOX threshold, so that no file is written);
// with `health` the alarms and metrics as the program runs them.
THealthPass RunHealthPass(TProgram& program, TFakeCaptureLayer& fake, int ticks, bool health)
{
    // The alarm book, monitor and metrics are new for each pass, so no pass inherits alarm state
    // or a tick count from the one before; building them is outside the timed loop.
    TConf& conf = *program.Configuration();
    TChannelsObjects& channels = *program.Channels();
    TAlarmBook book;
    TAlarmMonitor monitor(book);
    TMetrics metrics("bench");
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    // Frames of sound per tick at 22050 Hz; with 90 ms ticks that is 22050 × 90 / 1000 = 1984
    // frames. The hum is a 50 Hz tone of amplitude 300, the same on both interleaved sides.
    const uint32_t frames = kHealthRate * TProgram::kTickIntervalMs / 1000;
    std::vector<int16_t> hum(2 * frames);
    for (uint32_t i = 0; i < frames; ++i)
        hum[2 * i] = hum[2 * i + 1] = static_cast<int16_t>(300 * std::sin(2 * M_PI * 50.0 * i / kHealthRate));

    THealthPass pass;
    for (int tick = 1; tick <= ticks; ++tick) {
        // Every device gets its tick of sound before the timing starts; a device that does not
        // capture it stops the bench with an exception.
        for (int d = 0; d < kHealthDevices; ++d)
            if (!fake.Fire(fake.HandleOf(d), hum.data(), frames))
                throw std::runtime_error("device " + std::to_string(d) + " does not capture");
        const double cpu0 = ThreadCpuSeconds();
        const double wall0 = WallSeconds();
        const auto started = std::chrono::steady_clock::now();
        // Whether this tick started late is worked out from the previous start before Tick runs.
        // In the plain pass TickStartsLate is not called, and lastStart stays empty.
        const bool late = health && TickStartsLate(lastStart, started);
        channels.Tick();
        // Every kSlowTicks ticks, the alarm inputs and channel samples are read under the settings
        // lock and then the channel-set lock, in that order. Both locks are released before the
        // monitor steps and the sample is published.
        if (health && tick % TProgram::kSlowTicks == 0) {
            TAlarmInputs inputs;
            TMetricsSample sample;
            {
                TLockGuard confGuard(conf.confLock);
                TLockGuard setGuard(channels.channelsLock);
                inputs = ReadAlarmInputs(conf, channels, program.FreeSpace(), program.Storage());
                ReadChannelSamples(channels, sample);
            }
            // Alarm time follows the tick count, not the clock: with 90 ms ticks, tick 30 is 2700
            // ms, however fast the pass runs.
            const int64_t nowMs = static_cast<int64_t>(tick) * TProgram::kTickIntervalMs;
            monitor.Step(inputs, nowMs, std::time(nullptr));
            sample.space = inputs.space;
            sample.alarms = book.Watched();
            metrics.Publish(std::move(sample));
        }
        // On every tick of the health pass, the tick's own duration is recorded, measured from
        // before Tick through the alarms and metrics.
        if (health)
            metrics.ObserveTick(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), late);
        pass.cpuSeconds += ThreadCpuSeconds() - cpu0;
        pass.wallSeconds += WallSeconds() - wall0;
    }
    // The exposition text must show a tick count equal to ticks; otherwise the pass throws, so
    // metrics that dropped ticks cannot pass unnoticed.
    if (health && metrics.Exposition().find("kestrova_tick_duration_seconds_count " + std::to_string(ticks)) ==
                      std::string::npos)
        throw std::runtime_error("the metrics did not see every tick");
    return pass;
}

// The fake capture layer is installed before the settings are written and the program opens its
// devices. The program comes up in this order: catalogue, configuration, storage, devices,
// channels. Each trial times a plain pass and then a health pass on the same program and keeps the
// least CPU of each. The program is freed and the layer reset before the summary is printed.
int HealthBench(const Options& o, int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TWorkFolder folder("bench-health");
    TFakeCaptureLayer fake;
    for (int d = 0; d < kHealthDevices; ++d)
        fake.deviceNames.push_back("Radio " + std::string(1, static_cast<char>('A' + d)));
    SetCaptureLayer(&fake);
    WriteHealthSettings();
    THealthPass plain, health;
    {
        TProgram program;
        program.OpenCatalogue();
        program.LoadConfiguration();
        program.StartStorage();
        program.OpenDevices();
        program.BuildChannels(nullptr);
        // Every channel must have found its fake device; otherwise the bench stops with an
        // exception.
        for (const auto& recorder : program.Channels()->recChannels)
            if (!recorder->deviceReady)
                throw std::runtime_error("channel " + recorder->conf->name + " has no device");
        std::printf("tick of %zu channels on %d devices at %d Hz, %d ticks a pass, %d pairs of passes\n",
                    program.Channels()->recChannels.size(), kHealthDevices, kHealthRate, o.ticks, o.trials);
        for (int trial = 0; trial < o.trials; ++trial) {
            const THealthPass a = RunHealthPass(program, fake, o.ticks, false);
            const THealthPass b = RunHealthPass(program, fake, o.ticks, true);
            std::printf("  pair %d: plain %.2f us, with alarms and metrics %.2f us CPU a tick\n", trial + 1,
                        1e6 * a.cpuSeconds / o.ticks, 1e6 * b.cpuSeconds / o.ticks);
            if (trial == 0 || a.cpuSeconds < plain.cpuSeconds)
                plain = a;
            if (trial == 0 || b.cpuSeconds < health.cpuSeconds)
                health = b;
        }
        program.Free();
    }
    SetCaptureLayer(nullptr);
    std::printf("least CPU a tick: plain %.2f us (wall %.2f us), with alarms and metrics %.2f us (wall %.2f us)\n",
                1e6 * plain.cpuSeconds / o.ticks, 1e6 * plain.wallSeconds / o.ticks,
                1e6 * health.cpuSeconds / o.ticks, 1e6 * health.wallSeconds / o.ticks);
    // A ratio of 1.05 means alarms and metrics add 5 percent to the CPU of a tick.
    std::printf("ratio with / without: %.3f\n", health.cpuSeconds / plain.cpuSeconds);
    return 0;
}

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o))
        return 2;
    // The health bench returns before any recording folder is made.
    if (o.health)
        return HealthBench(o, argc, argv);

    TStereoInput input;
    if (!o.input.empty() && !ReadStereoWav(o.input, input)) {
        std::fprintf(stderr, "cannot read %s as a 16-bit stereo WAV file\n", o.input.c_str());
        return 1;
    }
    // A null input makes RunPass use synthetic traffic.
    const TStereoInput* in = o.input.empty() ? nullptr : &input;

    fs::path root;
    if (o.out.empty()) {
        // mkdtemp replaces the X's with a unique name and creates the folder.
        char pattern[] = "/tmp/kestrova-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
    } else {
        root = o.out;
        fs::create_directories(root);
    }

    if (in)
        std::printf("input: %s, %d Hz, %.1f s x %d, 2 channels\n", o.input.c_str(), input.rate,
                    static_cast<double>(input.side[0].size()) / input.rate, o.repeat);
    else
        std::printf("synthetic traffic: %d channels x %.2f h at %d Hz\n", o.channels, o.hours, o.rate);
    std::printf("settings: level %d dB, timeOn %d, timeOff %d, preRec %d ms, minDur %d, removeSilence %d, "
                "%d kbit/s\n\n",
                o.level, o.timeOn, o.timeOff, o.preRec, o.minDur, o.removeSilence ? 1 : 0, o.bitRate);

    double wavRecordedSeconds = 0;
    std::vector<WavFile> recorded;
    uint64_t recordedSamples = 0;
    // The WAV pass runs in wav and both modes. Its files are read back so the MP3 comparison can
    // feed bare libmp3lame the same samples.
    if (o.mode != "mp3") {
        const PassResult wav = RunPass(o, in, 0, root / "wav");
        recorded = ReadRecordedWavs(root / "wav", recordedSamples);
        const int rate = in ? input.rate : o.rate;
        wavRecordedSeconds = static_cast<double>(recordedSamples) / rate;
        Print("WAV", wav, wavRecordedSeconds);
        std::printf("\n");
    }
    if (o.mode != "wav") {
        // The machine may be shared: alternate the two measurements and keep
        // the least CPU time of each, the one least disturbed by other load.
        PassResult best;
        double bestBare = 0;
        uint64_t bareBytes = 0;
        for (int trial = 0; trial < o.trials; ++trial) {
            std::error_code ec;
            // The MP3 folder is emptied before each trial, so each pass counts only its own files
            // and bytes.
            fs::remove_all(root / "mp3", ec);
            const PassResult mp3 = RunPass(o, in, 1, root / "mp3");
            if (trial == 0 || mp3.cpuSeconds < best.cpuSeconds)
                best = mp3;
            // The bare encoder is timed only when the WAV pass left recordings; in mp3 mode
            // recorded is empty and the comparison is skipped.
            if (!recorded.empty()) {
                const double bare = BareLameSeconds(recorded, o.bitRate, bareBytes);
                if (trial == 0 || bare < bestBare)
                    bestBare = bare;
                std::printf("MP3 trial %d: recorder %.3f s, bare libmp3lame %.3f s CPU\n", trial + 1,
                            mp3.cpuSeconds, bare);
            }
        }
        // Without a WAV pass, the sound written is estimated from the MP3 bytes at the constant
        // bit rate: 3 MB at 24 kbit/s is 24,000,000 bits / 24,000 = 1000 s.
        const double mp3Seconds =
            wavRecordedSeconds > 0 ? wavRecordedSeconds : best.bytes * 8.0 / (o.bitRate * 1000.0);
        Print(o.trials > 1 ? "MP3 (least CPU of the trials)" : "MP3", best, mp3Seconds);
        if (!recorded.empty()) {
            std::printf("  bare libmp3lame:  %.3f s CPU for the same %.1f s of sound (%.1f MB)\n", bestBare,
                        wavRecordedSeconds, bareBytes / 1e6);
            std::printf("  CPU per second written, recorder / bare: %.4f\n", best.cpuSeconds / bestBare);
        }
    }

    // A folder given with --out is kept. The temporary one is removed with everything in it, and
    // errors are ignored.
    if (!o.keep) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return 0;
}
