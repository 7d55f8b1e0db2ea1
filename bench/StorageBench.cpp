// Call index against recording: what a finished recording costs the index
// writer, that the tick does not pay for it, and that start-up does not wait
// for the reconciliation of the folders.
//
// 1. The writer: N finished recordings of 10 s (WAV, then MP3) are published
//    at once and the writer's thread is timed until every row is in the index
//    (the file's hash and one transaction a row), divided by N. The hash of
//    one such file is timed on its own beside it.
// 2. The tick: the code a tick runs when a recording finishes is the event's
//    publication on the hub, with its listeners. Many finishes are published,
//    paced like ticks, with the storage's index writer subscribed and, in the
//    same run, with the index off; p50/p99/max of each.
// 3. Start-up: the program's start-up (fake capture layer, one channel) in a
//    working folder whose channel folder holds K small WAV recordings in day
//    folders, and in one that holds none: how long Start takes, how long until
//    the channel records, and how long the reconciliation that Start set off
//    takes in all.
//
// Not a test; run it by hand:  kestrova_storage_bench --help

#include "app/Program.h"
#include "capture/CaptureLayer.h"
#include "capture/FakeCaptureLayer.h"
#include "channels/ChannelsObjects.h"
#include "recording/RecChannel.h"
#include "recording/RecordingEvents.h"
#include "recording/Recovery.h"
#include "index/FileHash.h"
#include "storage/CallIndexWriter.h"
#include "storage/Storage.h"
#include "support/OneChannelSettings.h"

#include <lame/lame.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 22050;
constexpr int kSeconds = 10;
constexpr int kMp3BitRate = 24; // a new channel's default

struct Options {
    int rows = 200;          // finished recordings per format for the writer
    int finishes = 2000;     // finishes published per case for the tick
    int paceUs = 1000;       // between two finishes
    int files = 100000;      // recordings on disk for the start-up
    int perDay = 1000;       // ... in day folders of this many
    std::string base;        // where the temporary folders go
    std::string only;        // writer, tick or start; empty: all three
};

void Usage()
{
    std::puts("kestrova_storage_bench [options]\n"
              "  --rows N      finished 10 s recordings per format timed through the writer (200)\n"
              "  --finishes N  finishes published per case for the tick (2000)\n"
              "  --pace US     microseconds between two finishes (1000)\n"
              "  --files N     recordings on disk for the start-up (100000)\n"
              "  --perday N    recordings per day folder (1000)\n"
              "  --base DIR    folder for the temporary folders (the system's temporary folder)\n"
              "  --only WHAT   writer, tick or start: that measurement alone (all three)");
}

double Ms(TClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Us(TClock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// CPU time of the calling thread: what it did itself, without the time it
// spent waiting or put aside for another thread.
double ThreadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// A fresh folder, made the working folder while it lives; removed at the end.
class TTempFolder {
public:
    TTempFolder(const std::string& base, const std::string& tag) : previous_(fs::current_path())
    {
        const fs::path parent = base.empty() ? fs::temp_directory_path() : fs::path(base);
        std::string pattern = (parent / ("kestrova-bench-" + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a folder like " + pattern);
        path_ = fs::canonical(pattern);
        fs::current_path(path_);
    }
    ~TTempFolder()
    {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
        fs::remove_all(path_, ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path previous_;
    fs::path path_;
};

void WriteLe(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string WavHeader(uint32_t dataBytes, uint32_t rate)
{
    std::string h = "RIFF";
    WriteLe(h, 36 + dataBytes, 4);
    h += "WAVEfmt ";
    WriteLe(h, 16, 4);
    WriteLe(h, 1, 2);        // PCM
    WriteLe(h, 1, 2);        // mono
    WriteLe(h, rate, 4);
    WriteLe(h, rate * 2, 4); // bytes a second
    WriteLe(h, 2, 2);        // block align
    WriteLe(h, 16, 2);       // bits
    h += "data";
    WriteLe(h, dataBytes, 4);
    return h;
}

// Ten seconds of speech-like sound: tones under an envelope, with noise.
std::vector<int16_t> Sound(int seconds)
{
    std::mt19937 random(7);
    std::vector<int16_t> samples(static_cast<size_t>(seconds) * kRate);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double env = 0.4 + 0.6 * std::fabs(std::sin(2 * M_PI * 4 * t));
        const double v = env * (8000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1370 * t)) +
                         static_cast<double>(static_cast<int>(random() % 3000) - 1500);
        samples[i] = static_cast<int16_t>(v);
    }
    return samples;
}

std::string WavFile(const std::vector<int16_t>& samples)
{
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string file = WavHeader(bytes, kRate);
    file.append(reinterpret_cast<const char*>(samples.data()), bytes);
    return file;
}

std::string Mp3File(std::vector<int16_t> samples)
{
    lame_t lame = lame_init();
    lame_set_in_samplerate(lame, kRate);
    lame_set_out_samplerate(lame, kRate);
    lame_set_num_channels(lame, 1);
    lame_set_mode(lame, MONO);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, kMp3BitRate);
    if (lame_init_params(lame) < 0)
        throw std::runtime_error("libmp3lame refused the settings");
    std::vector<unsigned char> out(samples.size() * 5 / 4 + 7200);
    const int n = lame_encode_buffer(lame, samples.data(), nullptr, static_cast<int>(samples.size()), out.data(),
                                     static_cast<int>(out.size()));
    const int m = lame_encode_flush(lame, out.data() + n, static_cast<int>(out.size()) - n);
    lame_close(lame);
    if (n < 0 || m < 0)
        throw std::runtime_error("libmp3lame failed");
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n + m));
}

void WriteFile(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// `count` names for the same file (hard links): distinct paths, each read
// from disk when hashed, at little cost in space.
std::vector<std::string> Copies(const fs::path& folder, const std::string& data, const std::string& ext, int count)
{
    fs::create_directories(folder);
    const fs::path first = folder / ("000000." + ext);
    WriteFile(first, data);
    std::vector<std::string> names;
    names.push_back(first.string());
    for (int i = 1; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%02d%02d%02d.%s", i / 3600 % 24, i / 60 % 60, i % 60, ext.c_str());
        const fs::path path = folder / name;
        fs::create_hard_link(first, path);
        names.push_back(path.string());
    }
    return names;
}

TRecordingEvent FinishedEvent(const std::string& file, bool mp3, int n)
{
    TRecordingEvent event;
    event.kind = TRecordingEventKind::Finished;
    event.channel = "one";
    event.device = "Radio A";
    event.file = file;
    event.start = 1767225600 + n * 20;
    event.end = event.start + kSeconds;
    event.seconds = kSeconds;
    event.peakDb = -6;
    event.mp3 = mp3;
    event.bitRate = mp3 ? kMp3BitRate : 0;
    event.sampleRate = kRate;
    event.recordingId = NewRecordingId();
    event.part = 1;
    return event;
}

void MakeConf(TConf& conf, bool index)
{
    conf.channels.push_back(std::make_unique<TConfChannel>());
    TConfChannel& channel = *conf.channels.back();
    channel.name = "one";
    channel.deviceName = "Radio A";
    channel.path = "rec/one";
    conf.storage.index = index;
    conf.storage.station = "bench";
}

// ---- 1: the writer's cost per row -------------------------------------------

void WriterCost(const Options& o)
{
    TTempFolder folder(o.base, "writer");
    const std::vector<int16_t> sound = Sound(kSeconds);
    struct TFormat {
        const char* name;
        bool mp3;
        std::string data;
    };
    const TFormat formats[] = {{"WAV", false, WavFile(sound)}, {"MP3", true, Mp3File(sound)}};

    TConf conf;
    MakeConf(conf, true);
    TStorageOptions options;
    options.workDir = folder.Path().string();
    TStorage storage(conf, options);
    TCallIndexWriter& writer = *storage.IndexWriter();

    std::printf("1. Index writer, one finished %d s recording a row (hash + one transaction), "
                "on the writer's thread\n",
                kSeconds);
    int n = 0;
    for (const TFormat& format : formats) {
        const std::string ext = format.mp3 ? "mp3" : "wav";
        const std::vector<std::string> files =
            Copies(folder.Path() / "rec" / "one" / ("2026_01_0" + std::string(format.mp3 ? "2" : "1")),
                   format.data, ext, o.rows + 1);
        // The first opens the index; not timed.
        RecordingEvents().Publish(FinishedEvent(files[0], format.mp3, n++));
        if (!writer.WaitWritten(60s))
            throw std::runtime_error("the index writer did not write its first row");

        const auto start = TClock::now();
        for (int i = 1; i <= o.rows; ++i)
            RecordingEvents().Publish(FinishedEvent(files[static_cast<size_t>(i)], format.mp3, n++));
        if (!writer.WaitWritten(600s))
            throw std::runtime_error("the index writer did not write the rows");
        const double total = Ms(TClock::now() - start);

        // One at a time: published, then waited for.
        std::vector<double> single;
        for (int i = 1; i <= std::min(o.rows, 50); ++i) {
            const auto t0 = TClock::now();
            RecordingEvents().Publish(FinishedEvent(files[static_cast<size_t>(i)], format.mp3, n++));
            if (!writer.WaitWritten(60s))
                throw std::runtime_error("the index writer did not write a row");
            single.push_back(Ms(TClock::now() - t0));
        }

        std::vector<double> hash;
        for (int i = 0; i < 21; ++i) {
            const auto t0 = TClock::now();
            const std::string sha = Sha256OfFile(files[static_cast<size_t>(i % files.size())]).value_or("");
            hash.push_back(Ms(TClock::now() - t0));
            if (sha.size() != 64)
                throw std::runtime_error("cannot hash " + files[0]);
        }
        std::printf("   %s (%zu bytes): %d rows queued together: %.1f ms, %.3f ms a row; "
                    "one at a time, published to written: p50 %.3f ms, max %.3f ms (%zu); "
                    "hash alone: median %.3f ms\n",
                    format.name, format.data.size(), o.rows, total, total / o.rows, Percentile(single, 0.5),
                    *std::max_element(single.begin(), single.end()), single.size(), Percentile(hash, 0.5));
    }
}

// ---- 2: what the tick pays when a recording finishes --------------------------

struct TPublishTimes {
    std::vector<double> wall; // us
    std::vector<double> cpu;  // us of the publishing thread
};

TPublishTimes PublishTimes(const Options& o, bool index, const std::vector<std::string>& wav,
                           const std::vector<std::string>& mp3, const std::string& workDir, bool& written)
{
    TConf conf;
    MakeConf(conf, index);
    TStorageOptions options;
    options.workDir = workDir;
    TStorage storage(conf, options);
    if (index) {
        RecordingEvents().Publish(FinishedEvent(wav[0], false, 0)); // opens the index
        storage.IndexWriter()->WaitWritten(60s);
    }
    TPublishTimes times;
    times.wall.reserve(static_cast<size_t>(o.finishes));
    times.cpu.reserve(static_cast<size_t>(o.finishes));
    for (int i = 0; i < o.finishes; ++i) {
        const bool isMp3 = i % 2 == 1;
        const std::vector<std::string>& files = isMp3 ? mp3 : wav;
        // Made before the clock starts: the recorder builds it from its own state.
        const TRecordingEvent event = FinishedEvent(files[static_cast<size_t>(i / 2) % files.size()], isMp3, i);
        const double cpu0 = ThreadCpuUs();
        const auto t0 = TClock::now();
        RecordingEvents().Publish(event);
        times.wall.push_back(Us(TClock::now() - t0));
        times.cpu.push_back(ThreadCpuUs() - cpu0);
        std::this_thread::sleep_for(std::chrono::microseconds(o.paceUs));
    }
    written = !index || storage.IndexWriter()->WaitWritten(600s);
    return times;
}

void TickCost(const Options& o)
{
    TTempFolder folder(o.base, "tick");
    const std::vector<int16_t> sound = Sound(kSeconds);
    const int each = (o.finishes + 1) / 2 + 1;
    const std::vector<std::string> wav = Copies(folder.Path() / "rec" / "one" / "2026_01_01", WavFile(sound), "wav", each);
    const std::vector<std::string> mp3 = Copies(folder.Path() / "rec" / "one" / "2026_01_02", Mp3File(sound), "mp3", each);

    std::printf("2. Tick: publishing a Finished event (the tick's part of a finish), %d finishes a case, "
                "one every %d us, WAV and MP3 alternately\n",
                o.finishes, o.paceUs);
    // Alternately, twice each, so that neither case has the machine to itself.
    TPublishTimes with, without;
    const auto append = [](TPublishTimes& to, const TPublishTimes& from) {
        to.wall.insert(to.wall.end(), from.wall.begin(), from.wall.end());
        to.cpu.insert(to.cpu.end(), from.cpu.begin(), from.cpu.end());
    };
    for (int round = 0; round < 2; ++round) {
        bool written = false;
        append(without, PublishTimes(o, false, wav, mp3, folder.Path().string(), written));
        append(with, PublishTimes(o, true, wav, mp3, folder.Path().string(), written));
        if (!written)
            throw std::runtime_error("the index writer did not write the rows");
    }
    const auto print = [](const char* what, const std::vector<double>& t) {
        std::printf("   %-40s p50 %6.2f us  p99 %6.2f us  max %8.2f us  (%zu finishes)\n", what, Percentile(t, 0.5),
                    Percentile(t, 0.99), *std::max_element(t.begin(), t.end()), t.size());
    };
    print("index off, wall:", without.wall);
    print("index writer subscribed, wall:", with.wall);
    print("index off, CPU of the tick's thread:", without.cpu);
    print("index writer subscribed, CPU, same:", with.cpu);
}

// ---- 3: start-up beside a reconciliation --------------------------------------

// `count` recordings of 0.1 s, "hhmmss.wav" spread over the day, in day
// folders of `perDay` each.
void MakeRecordings(const fs::path& channel, int count, int perDay)
{
    const uint32_t bytes = kRate / 10 * 2;
    std::string file = WavHeader(bytes, kRate);
    file.append(bytes, '\0');
    const int step = 86400 / perDay;
    for (int i = 0; i < count; ++i) {
        const int day = i / perDay;
        const int t = i % perDay * step;
        char dayName[32];
        std::snprintf(dayName, sizeof dayName, "%04d_%02d_%02d", 2000 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
        if (i % perDay == 0)
            fs::create_directories(channel / dayName);
        char path[80];
        std::snprintf(path, sizeof path, "%s/%02d%02d%02d.wav", dayName, t / 3600, t / 60 % 60, t % 60);
        const std::string full = (channel / path).string();
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            throw std::runtime_error("cannot write " + full);
        ::close(fd);
    }
}

struct TStartFigures {
    double start = 0;       // ms in TProgram::Start
    double recording = 0;   // ms from the start of Start until the channel records
    bool reconcilingThen = false;
    double reconciled = 0;  // ms from the start of Start until the reconciliation ended
    size_t rows = 0;
    double recovery = 0;    // ms for the start-up recovery's look through the folders, alone
};

TStartFigures StartUp(const Options& o, int files)
{
    TTempFolder folder(o.base, "start");
    if (files > 0) {
        const auto t0 = TClock::now();
        MakeRecordings(folder.Path() / "rec" / "one", files, o.perDay);
        std::printf("   made %d recordings of 0.1 s in day folders in %.0f ms\n", files, Ms(TClock::now() - t0));
    }
    WriteOneChannelSettings(folder.Path() / "rec" / "one", [](TConf& conf) { conf.storage.station = "bench"; });
    TFakeCaptureLayer fake;
    fake.deviceNames = {"Radio A"};
    SetCaptureLayer(&fake);
    TStartFigures figures;
    {
        TProgram program;
        const auto t0 = TClock::now();
        program.Start();
        figures.start = Ms(TClock::now() - t0);

        // The channel is switched on and given sound, as the tick would.
        TRecChannel& recorder = *program.Channels()->recChannels.at(0);
        recorder.manualRec = true;
        std::vector<int16_t> frames(2 * 3000, 8000);
        for (int i = 0; i < 10 && !recorder.recording; ++i) {
            fake.Fire(fake.HandleOf(0), frames.data(), 3000);
            program.Channels()->Tick();
        }
        if (!recorder.recording)
            throw std::runtime_error("the channel does not record");
        figures.recording = Ms(TClock::now() - t0);
        TCallIndexWriter& writer = *program.Storage()->IndexWriter();
        figures.reconcilingThen = !writer.WaitReconciled(0ms);
        if (!writer.WaitReconciled(3600s))
            throw std::runtime_error("the reconciliation did not end");
        figures.reconciled = Ms(TClock::now() - t0);
        recorder.manualRec = false;
        program.Shutdown();
        std::unique_ptr<TCallIndex> index = OpenCallIndex((folder.Path() / "calls.db").string());
        index->ForEachPath("bench", [&](const std::string&, TCallState) { ++figures.rows; });
    }
    {
        // The step of Start that looks through the channel folders itself,
        // timed again on its own (nothing left to complete by now).
        TConf conf;
        conf.LoadSettings();
        const auto t0 = TClock::now();
        RecoverRecordings(conf);
        figures.recovery = Ms(TClock::now() - t0);
    }
    SetCaptureLayer(nullptr);
    return figures;
}

void StartCost(const Options& o)
{
    std::printf("3. Start-up (TProgram::Start, fake capture layer, one WAV channel) and the reconciliation it sets off\n");
    for (const int files : {0, o.files}) {
        const TStartFigures f = StartUp(o, files);
        std::printf("   %6d recordings on disk: Start %.1f ms; channel recording %.1f ms after Start began "
                    "(reconciliation still running then: %s); reconciliation done %.1f ms after Start began; "
                    "%zu rows in the index; the recovery step of Start alone, run again after: %.1f ms\n",
                    files, f.start, f.recording, f.reconcilingThen ? "yes" : "no", f.reconciled, f.rows, f.recovery);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        }
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        if (arg == "--rows") o.rows = std::atoi(argv[++i]);
        else if (arg == "--finishes") o.finishes = std::atoi(argv[++i]);
        else if (arg == "--pace") o.paceUs = std::atoi(argv[++i]);
        else if (arg == "--files") o.files = std::atoi(argv[++i]);
        else if (arg == "--perday") o.perDay = std::atoi(argv[++i]);
        else if (arg == "--base") o.base = argv[++i];
        else if (arg == "--only") o.only = argv[++i];
        else {
            Usage();
            return 2;
        }
    }
    if (!o.only.empty() && o.only != "writer" && o.only != "tick" && o.only != "start") {
        Usage();
        return 2;
    }
    if (o.rows < 1 || o.finishes < 10 || o.paceUs < 0 || o.files < 1 || o.perDay < 1 || o.perDay > 86400) {
        Usage();
        return 2;
    }
    try {
        if (o.only.empty() || o.only == "writer")
            WriterCost(o);
        if (o.only.empty() || o.only == "tick")
            TickCost(o);
        if (o.only.empty() || o.only == "start")
            StartCost(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
