// Captures real sound through the PortAudio layer and the capture set, and
// compares what reached the rings with what was played.
//
//   capture_pulse_probe <sink>=<device>@<rate>:<source.wav>:<source.raw> ... [missing=<name>]
//
// Each source is stereo 16-bit; its .raw twin holds the same samples
// headerless, with the rate in the .wav. The probe opens every named
// capture device (and the missing one, which must not be found) through
// TRecDevices, plays each source into its sink with paplay, all at once, and
// then checks per device and side: the level over the source's length
// within 1 dB of the source's, a silent side silent, and about as many
// samples as the rate gives for the time captured.
//
// Run inside a sound session prepared by pulse_capture_test.sh.
#include "capture/CaptureLayer.h"
#include "capture/UnitRecDevInfoList.h"
#include "capture/UnitRecDevices.h"
#include "config/UnitConf.h"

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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Source {
    std::string sink;
    std::string device;
    int rate = 0;
    std::string wav;
    std::string raw;
    int sourceRate = 0;
    std::vector<int16_t> side[2];
};

// Sum of squares of a side; silence is anything within +-1.
struct Measure {
    double sumSquares = 0;
    int peak = 0;
};

Measure MeasureSide(const int16_t* samples, size_t count)
{
    Measure m;
    for (size_t i = 0; i < count; ++i) {
        m.sumSquares += double(samples[i]) * samples[i];
        m.peak = std::max(m.peak, std::abs(int(samples[i])));
    }
    return m;
}

// RMS in dBFS over `seconds` of sound.
double LevelDb(double sumSquares, double seconds, int rate)
{
    if (sumSquares <= 0)
        return -200;
    return 10 * std::log10(sumSquares / (seconds * rate) / (32768.0 * 32768.0));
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

bool LoadRaw(Source& s)
{
    std::ifstream f(s.raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % 4 != 0)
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

} // namespace

int main(int argc, char** argv)
{
    HoldAlsaPluginsLoaded();
    std::vector<Source> sources;
    std::string missing;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("missing=", 0) == 0) {
            missing = a.substr(8);
            continue;
        }
        // sink=device@rate:wav:raw
        Source s;
        const size_t eq = a.find('='), at = a.find('@'), c1 = a.find(':'),
                     c2 = a.find(':', c1 + 1);
        if (eq == std::string::npos || at == std::string::npos || c1 == std::string::npos ||
            c2 == std::string::npos) {
            std::cerr << "bad argument: " << a << std::endl;
            return 2;
        }
        s.sink = a.substr(0, eq);
        s.device = a.substr(eq + 1, at - eq - 1);
        s.rate = std::atoi(a.substr(at + 1, c1 - at - 1).c_str());
        s.wav = a.substr(c1 + 1, c2 - c1 - 1);
        s.raw = a.substr(c2 + 1);
        s.sourceRate = ReadWavRate(s.wav);
        if (s.sourceRate <= 0 || !LoadRaw(s)) {
            std::cerr << "cannot read " << s.wav << " / " << s.raw << std::endl;
            return 2;
        }
        sources.push_back(std::move(s));
    }

    Check(CaptureLayer().GetVersion() >> 16 == 0x0204, "layer reports interface 2.4");

    RecDevInfoList = new TRecDevInfoList;
    RecDevInfoList->Enumerate();
    std::cout << "catalogue:";
    for (int i = 0; i < RecDevInfoList->Count(); ++i)
        std::cout << " [" << RecDevInfoList->ItemAt(i)->name << "]";
    std::cout << std::endl;

    Conf = new TConf;
    auto addDevice = [](const std::string& name, int rate) {
        auto d = std::make_unique<TConfDevices>();
        d->name = name;
        d->sampleRate = rate;
        Conf->devices.push_back(std::move(d));
    };
    if (!missing.empty())
        addDevice(missing, 11025);
    for (const Source& s : sources)
        addDevice(s.device, s.rate);

    RecDevices = new TRecDevices;
    const auto started = std::chrono::steady_clock::now();
    RecDevices->OpenAll();
    if (!missing.empty()) {
        const TRecDeviceData* d = RecDevices->ItemAt(RecDevices->IndexOfName(missing));
        Check(d->deviceNumber == -1 && !d->ready && d->recordHandle == 0,
              "configured device '" + missing + "' absent from the system is not ready");
    }
    bool allReady = true;
    for (const Source& s : sources) {
        const TRecDeviceData* d = RecDevices->ItemAt(RecDevices->IndexOfName(s.device));
        Check(d->ready, "device '" + s.device + "' at " + std::to_string(s.rate) + " Hz is ready");
        allReady = allReady && d->ready;
    }
    if (!allReady) {
        delete RecDevices;
        return 1;
    }

    // Sound flows a moment after the start (a null sink's first blocks are
    // long). The rate check counts the samples gained between two moments
    // after that, so start-up drops out of it.
    const auto flowing = [&] {
        for (const Source& s : sources)
            if (RecDevices->ItemAt(RecDevices->IndexOfName(s.device))->rings[0].writeIndex.load() == 0)
                return false;
        return true;
    };
    while (!flowing() && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Check(flowing(), "sound arrives from every device");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<uint32_t> firstCount;
    for (const Source& s : sources)
        firstCount.push_back(
            RecDevices->ItemAt(RecDevices->IndexOfName(s.device))->rings[0].writeIndex.load());
    const auto firstMoment = std::chrono::steady_clock::now();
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

    // Capture stops before the rings are read, so that both sides of a
    // device are read at the same count.
    const auto lastMoment = std::chrono::steady_clock::now();
    CaptureLayer().Stop();
    struct Captured {
        std::vector<int16_t> side[2];
    };
    std::vector<Captured> captured(sources.size());
    const double elapsed = std::chrono::duration<double>(lastMoment - firstMoment).count();
    std::cout << "sound flowing after "
              << std::chrono::duration<double>(firstMoment - started).count() - 0.3 << " s"
              << std::endl;
    for (size_t k = 0; k < sources.size(); ++k) {
        const TRecDeviceData* d = RecDevices->ItemAt(RecDevices->IndexOfName(sources[k].device));
        for (int c = 0; c < 2; ++c) {
            const uint32_t end = d->rings[c].writeIndex.load(std::memory_order_acquire);
            captured[k].side[c].assign(d->rings[c].samples.get(), d->rings[c].samples.get() + end);
        }
    }
    delete RecDevices; // stops every stream before the rings go
    RecDevices = nullptr;

    for (size_t k = 0; k < sources.size(); ++k) {
        const Source& s = sources[k];
        const double seconds = double(s.side[0].size()) / s.sourceRate;
        const size_t got = captured[k].side[0].size();
        const double measuredRate = (got - firstCount[k]) / elapsed;
        char line[200];
        std::snprintf(line, sizeof line, "%s: %.0f samples a second over %.2f s (rate %d)",
                      s.device.c_str(), measuredRate, elapsed, s.rate);
        // A wrong rate would be off by a factor; delivery in blocks makes a
        // few percent.
        Check(std::abs(measuredRate / s.rate - 1) < 0.1, line);
        Check(captured[k].side[0].size() == captured[k].side[1].size(), s.device + ": both rings advance together");
        for (int c = 0; c < 2; ++c) {
            const Measure src = MeasureSide(s.side[c].data(), s.side[c].size());
            const Measure cap = MeasureSide(captured[k].side[c].data(), captured[k].side[c].size());
            const char* sideName = c == 0 ? "left" : "right";
            if (src.peak == 0) {
                std::snprintf(line, sizeof line, "%s %s: silent source, captured peak %d",
                              s.device.c_str(), sideName, cap.peak);
                Check(cap.peak <= 1, line);
                continue;
            }
            const double srcDb = LevelDb(src.sumSquares, seconds, s.sourceRate);
            const double capDb = LevelDb(cap.sumSquares, seconds, s.rate);
            std::snprintf(line, sizeof line,
                          "%s %s: source %.2f dBFS, captured %.2f dBFS (diff %+.2f dB), peaks %d/%d",
                          s.device.c_str(), sideName, srcDb, capDb, capDb - srcDb, src.peak,
                          cap.peak);
            Check(std::abs(capDb - srcDb) <= 1.0, line);
        }
    }

    delete RecDevInfoList;
    delete Conf;
    std::cout << (failures == 0 ? "all checks passed" : "some checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}
