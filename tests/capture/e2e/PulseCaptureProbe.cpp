// Captures real sound through the PortAudio layer and the capture set, and
// compares what reached the rings with what was played.
//
//   capture_pulse_probe [play=<sink>:<source.wav>:<source.raw>]...
//                       [capture=<device>@<rate>:<sink>:<gainL>:<gainR>]...
//                       [missing=<device>]
//
// Each source is stereo 16-bit; the .raw twin holds the same samples
// headerless, the .wav gives their rate. Every capture device is configured
// (with the missing one, which must not be found) and opened through
// TRecDevices; then every source is played into its sink with paplay, all at
// once. Per device and side the probe then checks: the level over the
// source's length within 1 dB of the source's plus the side's gain, a silent
// side silent, and about as many samples a second as the rate.
//
// Run inside the sound session that pulse_capture_test.sh prepares.
#include "capture/CaptureLayer.h"
#include "capture/RecDevInfoList.h"
#include "capture/RecDevices.h"
#include "config/Conf.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Source {
    std::string sink;
    std::string wav;
    int rate = 0;
    std::vector<int16_t> side[2];
};

struct Capture {
    std::string device;
    int rate = 0;
    std::string sink;
    int gain[2] = {0, 0};
    const Source* source = nullptr;
    double measuredRate = 0;
    std::vector<int16_t> side[2];
};

std::vector<std::string> Split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

int ReadWavRate(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    unsigned char header[28] = {};
    f.read(reinterpret_cast<char*>(header), sizeof header);
    if (!f || std::string(reinterpret_cast<char*>(header), 4) != "RIFF")
        return 0;
    return header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24;
}

bool LoadSource(Source& s, const std::string& raw)
{
    s.rate = ReadWavRate(s.wav);
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (s.rate <= 0 || bytes.empty() || bytes.size() % 4 != 0)
        return false;
    const size_t frames = bytes.size() / 4;
    const auto* p = reinterpret_cast<const int16_t*>(bytes.data());
    for (int c = 0; c < 2; ++c)
        s.side[c].resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        s.side[0][i] = p[2 * i];
        s.side[1][i] = p[2 * i + 1];
    }
    return true;
}

double SumSquares(const std::vector<int16_t>& samples)
{
    double sum = 0;
    for (int16_t v : samples)
        sum += double(v) * v;
    return sum;
}

int Peak(const std::vector<int16_t>& samples)
{
    int peak = 0;
    for (int16_t v : samples)
        peak = std::max(peak, std::abs(int(v)));
    return peak;
}

// RMS in dBFS as if the energy were spread over `seconds`.
double LevelDb(double sumSquares, double seconds, int rate)
{
    if (sumSquares <= 0)
        return -200;
    return 10 * std::log10(sumSquares / (seconds * rate) / (32768.0 * 32768.0));
}

pid_t Play(const Source& s)
{
    const std::string device = "--device=" + s.sink;
    const char* argv[] = {"paplay", device.c_str(), s.wav.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

// While PortAudio lists devices, ALSA loads its a52 encoder plugin to probe
// the "a52" PCM and unloads it again; the codec library behind it keeps
// memory for good at load time, which then looks leaked to the leak checker
// (once per process, not ours). Held open here, it stays reachable.
void HoldAlsaPluginsLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&snd_pcm_open), &info) == 0 || info.dli_fname == nullptr)
        return;
    std::string dir = info.dli_fname;
    dir.erase(dir.find_last_of('/') + 1);
    dlopen((dir + "alsa-lib/libasound_module_pcm_a52.so").c_str(), RTLD_NOW | RTLD_NODELETE);
}

int failures = 0;

void Check(bool ok, const std::string& what)
{
    std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
    if (!ok)
        ++failures;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char line[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

// What the probe opens, in the program's order.
TRecDevInfoList* catalogue = nullptr;
TConf* conf = nullptr;
TRecDevices* devices = nullptr;

TRecDeviceData* Device(const std::string& name)
{
    return devices->ItemAt(devices->IndexOfName(name));
}

} // namespace

int main(int argc, char** argv)
{
    HoldAlsaPluginsLoaded();
    std::vector<Source> sources;
    std::vector<Capture> captures;
    std::string missing;
    sources.reserve(argc);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string kind = a.substr(0, eq);
        const std::vector<std::string> p = Split(a.substr(eq + 1), ':');
        if (kind == "missing") {
            missing = a.substr(eq + 1);
        } else if (kind == "play" && p.size() == 3) {
            Source s;
            s.sink = p[0];
            s.wav = p[1];
            if (!LoadSource(s, p[2])) {
                std::cerr << "cannot read " << p[1] << " / " << p[2] << std::endl;
                return 2;
            }
            sources.push_back(std::move(s));
        } else if (kind == "capture" && p.size() == 4) {
            Capture c;
            const size_t at = p[0].find('@');
            c.device = p[0].substr(0, at);
            c.rate = std::atoi(p[0].substr(at + 1).c_str());
            c.sink = p[1];
            c.gain[0] = std::atoi(p[2].c_str());
            c.gain[1] = std::atoi(p[3].c_str());
            captures.push_back(std::move(c));
        } else {
            std::cerr << "bad argument: " << a << std::endl;
            return 2;
        }
    }
    for (Capture& c : captures)
        for (const Source& s : sources)
            if (s.sink == c.sink)
                c.source = &s;

    TCaptureLayer& layer = CaptureLayer();
    Check(layer.GetVersion() >> 16 == 0x0204, "layer reports interface 2.4");

    catalogue = new TRecDevInfoList;
    catalogue->Enumerate();
    std::cout << "catalogue:";
    for (int i = 0; i < catalogue->Count(); ++i)
        std::cout << " [" << catalogue->ItemAt(i)->name << "]";
    std::cout << std::endl;
    Check(!layer.RecordInit(catalogue->Count()), "no device past the last one");
    Check(!layer.ChannelStop(999999), "unknown handle is not stopped");

    conf = new TConf;
    auto addDevice = [](const std::string& name, int rate, int gainL, int gainR) {
        auto d = std::make_unique<TConfDevice>();
        d->name = name;
        d->sampleRate = rate;
        d->gainL = gainL;
        d->gainR = gainR;
        conf->devices.push_back(std::move(d));
    };
    if (!missing.empty())
        addDevice(missing, 11025, 0, 0);
    for (const Capture& c : captures)
        addDevice(c.device, c.rate, c.gain[0], c.gain[1]);

    devices = new TRecDevices(catalogue);
    const auto started = std::chrono::steady_clock::now();
    devices->OpenAll(*conf);
    if (!missing.empty()) {
        const TRecDeviceData* d = Device(missing);
        Check(d->deviceNumber == -1 && !d->ready && d->recordHandle == 0,
              "configured device '" + missing + "' absent from the system is not ready");
    }
    bool allReady = true;
    for (const Capture& c : captures) {
        Check(Device(c.device)->ready, Format("%s at %d Hz is ready", c.device.c_str(), c.rate));
        allReady = allReady && Device(c.device)->ready;
    }
    if (!allReady) {
        delete devices;
        return 1;
    }

    // Sound flows a moment after the start (a null sink's first blocks are
    // long). The rate check counts the samples gained between two moments
    // after that, so start-up drops out of it.
    const auto flowing = [&] {
        for (const Capture& c : captures)
            if (Device(c.device)->rings[0].writeIndex.load() == 0)
                return false;
        return true;
    };
    while (!flowing() && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Check(flowing(), "sound arrives from every device");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::cout << Format("sound flowing after %.2f s",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 0.3)
              << std::endl;

    std::vector<pid_t> players;
    for (const Source& s : sources)
        players.push_back(Play(s));
    // The sources last a few seconds; a player that hangs is ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (pid_t pid : players) {
        int status = 0;
        pid_t done = 0;
        while (pid > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (pid > 0 && done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        Check(pid > 0 && done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "paplay finished");
    }
    // The monitor delivers the tail a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));

    // The rate: samples gained between two block arrivals some seconds
    // apart, once all is steady. Counted from the start instead it would
    // take in the null sink's start, whose first seconds a stream with long
    // periods receives late, all at once, and one with short periods never.
    const auto blockEdge = [&](const Capture& c, uint32_t& count) {
        const auto& ring = Device(c.device)->rings[0];
        const uint32_t before = ring.writeIndex.load();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while ((count = ring.writeIndex.load()) == before && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::chrono::steady_clock::now();
    };
    std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> edges(captures.size());
    for (size_t i = 0; i < captures.size(); ++i)
        edges[i].second = blockEdge(captures[i], edges[i].first);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (size_t i = 0; i < captures.size(); ++i) {
        uint32_t count = 0;
        const auto at = blockEdge(captures[i], count);
        captures[i].measuredRate =
            (count - edges[i].first) / std::chrono::duration<double>(at - edges[i].second).count();
    }

    // Capture stops before the rings are read, so that both sides of a
    // device are read at the same count.
    layer.Stop();
    for (Capture& c : captures) {
        const TRecDeviceData* d = Device(c.device);
        for (int side = 0; side < 2; ++side) {
            const uint32_t end = d->rings[side].writeIndex.load(std::memory_order_acquire);
            c.side[side].assign(d->rings[side].samples.get(), d->rings[side].samples.get() + end);
        }
    }
    std::vector<int32_t> freedNumbers;
    for (const Capture& c : captures)
        freedNumbers.push_back(Device(c.device)->deviceNumber);
    delete devices; // stops, selects and frees every device
    devices = nullptr;
    for (int32_t n : freedNumbers)
        Check(!layer.RecordSetDevice(static_cast<uint32_t>(n)),
              Format("device %d is freed after teardown", n));

    for (const Capture& c : captures) {
        const char* name = c.device.c_str();
        // A wrong rate would be off by a factor; the clocks of the server and
        // of this process make a little.
        Check(std::abs(c.measuredRate / c.rate - 1) < 0.1,
              Format("%s: %.0f samples a second (rate %d)", name, c.measuredRate, c.rate));
        Check(c.side[0].size() == c.side[1].size(), Format("%s: both rings advance together", name));
        if (c.source == nullptr)
            continue;
        const double seconds = double(c.source->side[0].size()) / c.source->rate;
        for (int side = 0; side < 2; ++side) {
            const std::vector<int16_t>& played = c.source->side[side];
            const char* sideName = side == 0 ? "left" : "right";
            if (Peak(played) == 0) {
                Check(Peak(c.side[side]) <= 1, Format("%s %s: silent source, captured peak %d",
                                                      name, sideName, Peak(c.side[side])));
                continue;
            }
            const double expected = LevelDb(SumSquares(played), seconds, c.source->rate) + c.gain[side];
            const double got = LevelDb(SumSquares(c.side[side]), seconds, c.rate);
            Check(std::abs(got - expected) <= 1.0,
                  Format("%s %s: expected %.2f dBFS (gain %+d dB), captured %.2f dBFS (%+.2f dB), "
                         "peaks %d/%d",
                         name, sideName, expected, c.gain[side], got, got - expected, Peak(played),
                         Peak(c.side[side])));
        }
    }

    delete catalogue;
    delete conf;
    std::cout << (failures == 0 ? "all checks passed" : "some checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}
