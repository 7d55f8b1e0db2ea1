// Fuzz target: an arbitrary settings.ini.
//
// The input becomes settings.ini in a private working folder. It is loaded,
// saved and loaded again. Whatever the first load made of the file must
// come back unchanged from the saved one: the save writes every value it
// holds, and a value that cannot be written back as it was read is a fault.
// Loading and saving must not crash, leak or fail.
//
// Then the program starts up on what was loaded, as far as that goes without
// a window: the configured devices open on a fake capture layer that has
// devices of those names, a few blocks of sound (silence, full scale, the
// most negative sample) go through the capture callback with the configured
// gains, the channel set is built and ticked, so that every level is
// measured with the configured rates, sides and attack times. The switches
// are held off, so no file is ever written where a hostile path points.
#include "FuzzWorkDir.h"

#include "app/Program.h"
#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevices.h"
#include "platform/EventLog.h"
#include "config/Conf.h"
#include "platform/IniFile.h"
#include "channels/ChannelsObjects.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>
#include <unistd.h>

namespace {

[[noreturn]] void Fault(const std::string& what)
{
    std::fprintf(stderr, "settings round trip: %s\n", what.c_str());
    std::abort();
}

void WriteSettingsFile(const uint8_t* data, size_t size)
{
    const int fd = ::open("settings.ini", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Fault("cannot create settings.ini");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            Fault("cannot write settings.ini");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// A text as LoadSettings hands it out: at most the longest value, whole
// UTF-8 sequences aside, and no byte that would end a line or the text.
void CheckText(const std::string& field, const std::string& text)
{
    size_t chars = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++chars;
        if (c == '\r' || c == '\n' || c == '\0')
            Fault(field + " holds a line break or a 0 byte");
    }
    if (chars > TIniFile::kMaxValueChars)
        Fault(field + " is longer than a value may be");
}

template <class T>
void Same(const std::string& field, const T& loaded, const T& reloaded)
{
    if (!(loaded == reloaded)) {
        if constexpr (std::is_same_v<T, std::string>)
            Fault(field + ": \"" + loaded + "\" came back as \"" + reloaded + "\"");
        else
            Fault(field + ": " + std::to_string(loaded) + " came back as " + std::to_string(reloaded));
    }
}

void Compare(const TConf& a, const TConf& b)
{
    Same("top", a.top, b.top);
    Same("left", a.left, b.left);
    Same("width", a.width, b.width);
    Same("height", a.height, b.height);
    Same("remoteEnabled", a.remoteEnabled.load(), b.remoteEnabled.load());
    Same("port", a.port.load(), b.port.load());
    Same("maxConn", a.maxConn.load(), b.maxConn.load());
    Same("accessCode", a.accessCode, b.accessCode);
    CheckText("accessCode", a.accessCode);
    if (a.accessCode.empty())
        Fault("no access code after loading");

    Same("device count", a.devices.size(), b.devices.size());
    for (size_t i = 0; i < a.devices.size(); ++i) {
        const TConfDevice& x = *a.devices[i];
        const TConfDevice& y = *b.devices[i];
        const std::string d = "device " + std::to_string(i) + " ";
        CheckText(d + "name", x.name);
        Same(d + "name", x.name, y.name);
        Same(d + "sampleRate", x.sampleRate, y.sampleRate);
        Same(d + "gainL", x.gainL, y.gainL);
        Same(d + "gainR", x.gainR, y.gainR);
    }

    Same("channel count", a.channels.size(), b.channels.size());
    for (size_t i = 0; i < a.channels.size(); ++i) {
        const TConfChannel& x = *a.channels[i];
        const TConfChannel& y = *b.channels[i];
        const std::string c = "channel " + std::to_string(i) + " ";
        for (const std::string* text : {&x.name, &x.deviceName, &x.info, &x.path, &x.prefix, &x.suffix})
            CheckText(c + "text", *text);
        Same(c + "name", x.name, y.name);
        Same(c + "device-name", x.deviceName, y.deviceName);
        Same(c + "info", x.info, y.info);
        Same(c + "stereo-chan", x.stereoChan, y.stereoChan);
        Same(c + "recVox", x.recVox, y.recVox);
        Same(c + "level", x.level, y.level);
        Same(c + "timeOn", x.timeOn, y.timeOn);
        Same(c + "timeOff", x.timeOff, y.timeOff);
        Same(c + "blockMs", x.blockMs, y.blockMs);
        Same(c + "removeSilence", x.removeSilence, y.removeSilence);
        Same(c + "path", x.path, y.path);
        Same(c + "prefix", x.prefix, y.prefix);
        Same(c + "suffix", x.suffix, y.suffix);
        Same(c + "addDate", x.addDate, y.addDate);
        Same(c + "recMode", x.recMode, y.recMode);
        Same(c + "mp3BitRate", x.mp3BitRate, y.mp3BitRate);
        Same(c + "preRecTime", x.preRecTime, y.preRecTime);
        Same(c + "minDuration", x.minDuration, y.minDuration);
        if (x.blockMs != 250)
            Fault(c + "blockMs is not 250");
    }
}

// Few enough that the rings (8 MB a device, zeroed) do not make every run
// slow; the channels of the first device are enough to reach every path.
constexpr size_t kMaxStartDevices = 1;
constexpr size_t kMaxStartChannels = 6;

void StartUp(TConf& loaded)
{
    if (loaded.devices.size() > kMaxStartDevices)
        loaded.devices.resize(kMaxStartDevices);
    if (loaded.channels.size() > kMaxStartChannels)
        loaded.channels.resize(kMaxStartChannels);
    TFakeCaptureLayer fake;
    for (const auto& device : loaded.devices)
        fake.deviceNames.push_back(device->name);
    SetCaptureLayer(&fake);
    TProgram program;
    program.OpenCatalogue();
    // The loaded records move over; the next input loads them afresh.
    TConf& conf = program.MakeConfiguration();
    conf.devices.swap(loaded.devices);
    conf.channels.swap(loaded.channels);
    const TRecDevices& devices = program.OpenDevices();

    // More than one block's worth at any rate a device would run at.
    static std::vector<int16_t> frames = [] {
        std::vector<int16_t> f(2 * 16384);
        const int16_t pattern[] = {0, 32767, -32768, 1, -1, 12345, -12345, 0};
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = pattern[(i / 2 + i % 2) % 8];
        return f;
    }();
    TChannelsObjects& channels = program.BuildChannels(nullptr);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < devices.Count(); ++i) {
            const TRecDeviceData& device = *devices.ItemAt(i);
            // A block and a bit at the device's rate, so that every tick
            // has one to measure.
            const uint32_t count = static_cast<uint32_t>(
                std::clamp<int64_t>(device.sampleRate / 3, 64, static_cast<int64_t>(frames.size() / 2)));
            if (device.recordHandle != 0)
                fake.Fire(device.recordHandle, frames.data(), count);
        }
        for (const auto& recorder : channels.recChannels) {
            recorder->voxEnabled = false;
            recorder->manualRec = false;
        }
        channels.Tick();
        for (const auto& recorder : channels.recChannels) {
            const int32_t level = recorder->levelDb;
            if (recorder->recording || level < -60 || level > 0)
                Fault("a held-off channel records, or its level is out of range");
        }
    }

    program.Free();
    SetCaptureLayer(nullptr);
}

// Loads as a program start would: no access code known beforehand.
void Load(TConf& conf)
{
    conf.accessCode.clear();
    conf.LoadSettings();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    AbsoluteFuzzArguments(argc, argv);
    // Events are formatted as usual but not written: a line per login or
    // save would slow every run down.
    SetEventLogSink([](TLogLevel, const std::string&) {});
    FuzzWorkDir("settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made once: a configuration opens its lock and reads the program's
    // version when it is made, which is not what is tested here.
    static TConf* loaded = new TConf;
    static TConf* reloaded = new TConf;

    WriteSettingsFile(data, size);
    Load(*loaded);
    try {
        loaded->SaveSettings();
    } catch (const std::runtime_error& e) {
        Fault(std::string("save failed: ") + e.what());
    }
    Load(*reloaded);
    Compare(*loaded, *reloaded);
    StartUp(*loaded);
    return 0;
}
