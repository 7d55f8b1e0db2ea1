// Drives a capture layer against a real PulseAudio server and tells when its
// streams fail. pulse_layer_test.py runs it and does to the server what the
// probe waits for.
//
//   pulse_layer_probe pulse <source A> <source B>
//   pulse_layer_probe portaudio <PCM A> <PCM B>
//
// The probe opens a stream on each device (22050 Hz stereo) through the
// PulseAudio layer or the PortAudio layer and waits until sound arrives on
// both. Then it talks with its caller line by line on stdin and stdout:
//   probe:  "flowing"
//   pulse only:
//     caller: unloads A's sink, then "unloaded"
//     probe:  checks A fails within 2 s while B goes on, then "next"
//     (ALSA's pulse plugin moves its stream to another source instead.)
//   caller: kills the server, then "killed"
//   probe:  checks the running streams fail within 2 s, that stopping them
//           returns at once, and that nothing starts any more.
//
//   pulse_layer_probe pulse-new <source A> <source N>
//
// Sources that come and go while the layer stays connected: the probe
// connects (listing A, not N) and says "listed"; the caller loads N's sink
// and says "loaded"; the probe checks that the catalogue lists N within 2 s
// and that N opens and delivers sound, then says "flowing"; the caller
// unloads N's sink and says "unloaded"; the probe checks that N's stream
// fails and that N leaves the catalogue while A keeps its number, then says
// "next"; the caller loads N's sink again and says "reloaded"; the probe
// checks that N is back under its old number and opens again.
// Every check prints "ok" or "FAIL"; the exit status is 0 when all passed.
#include "capture/PortAudioCaptureLayer.h"
#include "capture/PulseCaptureLayer.h"
#include "capture/RecDevInfoList.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

struct Counter {
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> bytes{0};
};

bool Count(uint32_t, const void*, uint32_t length, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->blocks.fetch_add(1, std::memory_order_relaxed);
    c->bytes.fetch_add(length, std::memory_order_relaxed);
    return true;
}

int failures = 0;

void Check(bool ok, const std::string& what)
{
    std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
    if (!ok)
        ++failures;
}

int32_t Find(TCaptureLayer& layer, const std::string& wanted)
{
    std::string name;
    for (uint32_t n = 0; layer.RecordGetDeviceInfo(n, name); ++n)
        if (name == wanted)
            return static_cast<int32_t>(n);
    return -1;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds until `done` holds, or a negative number after `limit` seconds.
template <typename Done>
double TimeUntil(Done done, double limit)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (Seconds(start) > limit)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Seconds(start);
}

std::string Format(const char* format, double value)
{
    char text[200];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

bool Expect(const std::string& word)
{
    std::string line;
    if (!std::getline(std::cin, line) || line != word) {
        Check(false, "caller said '" + word + "' (got '" + line + "')");
        return false;
    }
    return true;
}

// The catalogue's number for `name`, read afresh; -1 when it is not listed.
int32_t Listed(const std::string& name)
{
    TRecDevInfoList catalogue;
    catalogue.Enumerate();
    const int32_t position = catalogue.FindByStoredName(name);
    return position < 0 ? -1 : catalogue.ItemAt(position)->deviceNumber;
}

// Opens `device` and waits for sound from it; the handle, 0 when none came.
uint32_t OpenAndHear(TCaptureLayer& layer, int32_t device, Counter& counter)
{
    const uint64_t before = counter.blocks.load();
    const uint32_t handle = layer.RecordInit(device) ? layer.RecordStart(22050, 2, 0, &Count, &counter) : 0;
    if (handle == 0)
        return 0;
    return TimeUntil([&] { return counter.blocks.load() > before; }, 5) >= 0 ? handle : 0;
}

int NewSource(const std::string& old, const std::string& added)
{
    constexpr double kListLimit = 2.0;
    TPulseCaptureLayer layer;
    SetCaptureLayer(&layer);
    const int32_t oldNumber = Listed(old);
    Check(oldNumber >= 0 && Listed(added) < 0, old + " is listed and " + added + " is not yet");
    std::cout << "listed" << std::endl;

    if (!Expect("loaded"))
        return 1;
    int32_t number = -1;
    const double seen = TimeUntil([&] { return (number = Listed(added)) >= 0; }, 5);
    Check(seen >= 0 && seen <= kListLimit, Format("the new source is listed %.2f s after it came", seen));
    TCaptureDeviceDetails details;
    const bool detailed = number >= 0 && layer.RecordGetDeviceDetails(static_cast<uint32_t>(number), details) &&
                          !details.description.empty() && details.defaultSampleRate == 22050;
    Check(detailed, "the new source has its description and rate: '" + details.description + "'");
    Counter counter;
    uint32_t handle = number >= 0 ? OpenAndHear(layer, number, counter) : 0;
    Check(handle != 0, "the new source opens and delivers sound");
    std::cout << "flowing" << std::endl;

    if (!Expect("unloaded"))
        return 1;
    const double failed = TimeUntil([&] { return handle != 0 && layer.StreamFailed(handle); }, 5);
    Check(failed >= 0 && failed <= kListLimit, Format("its stream failed %.2f s after it went", failed));
    const double gone = TimeUntil([&] { return Listed(added) < 0; }, 5);
    Check(gone >= 0 && gone <= kListLimit, Format("it left the catalogue %.2f s after it went", gone));
    Check(Listed(old) == oldNumber, "the other source keeps its number");
    Check(!layer.RecordInit(number), "a source that went does not open");
    if (handle != 0)
        layer.ChannelStop(handle);
    std::cout << "next" << std::endl;

    if (!Expect("reloaded"))
        return 1;
    const double back = TimeUntil([&] { return Listed(added) >= 0; }, 5);
    Check(back >= 0 && back <= kListLimit, Format("it is listed again %.2f s after it came back", back));
    Check(Listed(added) == number, "under its old number");
    handle = OpenAndHear(layer, number, counter);
    Check(handle != 0, "it opens and delivers sound again");
    if (handle != 0)
        layer.ChannelStop(handle);
    SetCaptureLayer(nullptr);
    std::cout << (failures == 0 ? "all checks passed" : "some checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc == 4 ? argv[1] : "";
    if (kind == "pulse-new")
        return NewSource(argv[2], argv[3]);
    if (kind != "pulse" && kind != "portaudio") {
        std::cerr << "usage: pulse_layer_probe pulse|portaudio|pulse-new <device A> <device B>" << std::endl;
        return 2;
    }
    const bool pulse = kind == "pulse";
    const std::string names[2] = {argv[2], argv[3]};
    constexpr double kFailLimit = 2.0;
    TPulseCaptureLayer pulseLayer;
    TCaptureLayer& layer = pulse ? static_cast<TCaptureLayer&>(pulseLayer)
                                 : TPortAudioCaptureLayer::Instance();
    const int32_t devices[2] = {Find(layer, names[0]), Find(layer, names[1])};
    Check(devices[0] >= 0 && devices[1] >= 0, "both devices are listed");
    if (devices[0] < 0 || devices[1] < 0)
        return 1;

    Counter counters[2];
    uint32_t handles[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const bool init = layer.RecordInit(devices[i]);
        handles[i] = init ? layer.RecordStart(22050, 2, 0, &Count, &counters[i]) : 0;
        Check(handles[i] != 0, "stream on " + names[i] + " started");
    }
    if (handles[0] == 0 || handles[1] == 0)
        return 1;
    Check(handles[0] != handles[1], "the streams have handles of their own");

    const double flowing = TimeUntil(
        [&] { return counters[0].blocks.load() > 0 && counters[1].blocks.load() > 0; }, 10);
    Check(flowing >= 0, "sound arrives on both streams");
    // How the server hands the sound over, for the record.
    const uint64_t blocksBefore = counters[0].blocks.load();
    const uint64_t bytesBefore = counters[0].bytes.load();
    const auto window = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double elapsed = Seconds(window);
    const uint64_t blocks = counters[0].blocks.load() - blocksBefore;
    const uint64_t frames = (counters[0].bytes.load() - bytesBefore) / 4;
    std::printf("info A: %.1f blocks a second, %.0f ms each, %.0f frames a second\n",
                blocks / elapsed, blocks ? frames * 1000.0 / 22050 / blocks : 0.0, frames / elapsed);
    Check(!layer.StreamFailed(handles[0]) && !layer.StreamFailed(handles[1]),
          "running streams are not failed");
    Check(!layer.StreamFailed(999), "an unknown handle is not failed");

    std::cout << "flowing" << std::endl;
    bool running[2] = {true, true};
    if (pulse) {
        if (!Expect("unloaded"))
            return 1;
        const double aFailed = TimeUntil([&] { return layer.StreamFailed(handles[0]); }, 5);
        Check(aFailed >= 0 && aFailed <= kFailLimit,
              Format("A's stream failed %.2f s after its source went away", aFailed));
        const uint64_t bBefore = counters[1].blocks.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Check(!layer.StreamFailed(handles[1]) && counters[1].blocks.load() > bBefore,
              "B's stream goes on");
        Check(layer.RecordSetDevice(static_cast<uint32_t>(devices[0])) &&
                  layer.RecordStart(22050, 2, 0, &Count, &counters[0]) == 0,
              "a source that went away does not start again (no other source stands in)");
        running[0] = false;
        std::cout << "next" << std::endl;
    }

    if (!Expect("killed"))
        return 1;
    for (int i = 0; i < 2; ++i) {
        if (!running[i])
            continue;
        const double failed = TimeUntil([&] { return layer.StreamFailed(handles[i]); }, 5);
        Check(failed >= 0 && failed <= kFailLimit,
              names[i] + Format(": the stream failed %.2f s after the server died", failed));
    }
    const auto stopping = std::chrono::steady_clock::now();
    Check(layer.ChannelStop(handles[0]) && layer.ChannelStop(handles[1]) && Seconds(stopping) < 1,
          "failed streams stop at once");
    Check(!layer.StreamFailed(handles[1]), "a stopped stream is no longer failed");
    Check(layer.RecordSetDevice(static_cast<uint32_t>(devices[1])) &&
              layer.RecordStart(22050, 2, 0, &Count, &counters[1]) == 0,
          "nothing starts without a server");
    std::cout << (failures == 0 ? "all checks passed" : "some checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}
