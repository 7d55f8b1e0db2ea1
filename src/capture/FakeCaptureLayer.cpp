/*
 * Plays a capture layer in memory for tests: each library call appends its text to calls and
 * checks the test's fail sets before it changes initialised, currentDevice or streams. Started
 * streams are kept for good and only marked stopped, so their handles stay unique and Fire can
 * still refuse them. fireLock is held around stream changes and around each callback Fire runs, so
 * a stop made on another thread waits until that callback returns.
 */
#include "capture/FakeCaptureLayer.h"

int TFakeCaptureLayer::CountCalls(const std::string& prefix) const
{
    int n = 0;
    // compare clamps to the call's length, so "RecordInit" counts both "RecordInit(0)" and
    // "RecordInit(1)", while a prefix longer than a call never matches it.
    for (const std::string& c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

uint32_t TFakeCaptureLayer::HandleOf(int32_t device) const
{
    std::lock_guard<std::recursive_mutex> guard(fireLock);
    // Searching from the end gives the latest start: with handles 1 and 3 on device 0, the answer
    // is 3.
    for (auto it = streams.rbegin(); it != streams.rend(); ++it)
        if (it->device == device)
            return it->handle;
    return 0;
}

TFakeCaptureLayer::TStream* TFakeCaptureLayer::Find(uint32_t handle)
{
    for (TStream& s : streams)
        if (s.handle == handle)
            return &s;
    return nullptr;
}

bool TFakeCaptureLayer::Fire(uint32_t handle, const int16_t* frames, uint32_t frameCount)
{
    // Recursive, so a callback that calls ChannelStop on this same thread does not deadlock.
    std::lock_guard<std::recursive_mutex> guard(fireLock);
    TStream* s = Find(handle);
    if (s == nullptr || s->stopped)
        return false;
    // Four bytes per frame, two 16-bit channels: four frames make a length of 16.
    s->proc(handle, frames, frameCount * 4, s->user);
    return true;
}

uint32_t TFakeCaptureLayer::GetVersion()
{
    calls.push_back("GetVersion");
    return version;
}

bool TFakeCaptureLayer::RecordGetDeviceInfo(uint32_t device, std::string& name)
{
    calls.push_back("RecordGetDeviceInfo(" + std::to_string(device) + ")");
    if (device >= deviceNames.size())
        return false;
    name = deviceNames[device];
    return true;
}

bool TFakeCaptureLayer::RecordInit(int32_t device)
{
    calls.push_back("RecordInit(" + std::to_string(device) + ")");
    if (device < 0 || static_cast<size_t>(device) >= deviceNames.size() || failInit.count(device))
        return false;
    initialised.insert(device);
    currentDevice = device;
    return true;
}

uint32_t TFakeCaptureLayer::RecordStart(uint32_t freq, uint32_t chans, uint32_t flags,
                                        TRecordProc proc, void* user)
{
    calls.push_back("RecordStart(" + std::to_string(freq) + "," + std::to_string(chans) + "," +
                    std::to_string(flags) + ")");
    // Checked before any stream is kept, so a refused start uses up no handle.
    if (currentDevice < 0 || failStart.count(currentDevice) || proc == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(fireLock);
    TStream s;
    // Streams are never removed, so size plus one gives 1, 2, 3, ... in the order of starts.
    s.handle = static_cast<uint32_t>(streams.size()) + 1;
    s.device = currentDevice;
    s.freq = freq;
    s.chans = chans;
    s.flags = flags;
    s.proc = proc;
    s.user = user;
    streams.push_back(s);
    return s.handle;
}

bool TFakeCaptureLayer::ChannelStop(uint32_t handle)
{
    calls.push_back("ChannelStop(" + std::to_string(handle) + ")");
    std::lock_guard<std::recursive_mutex> guard(fireLock);
    TStream* s = Find(handle);
    if (s == nullptr)
        return false;
    s->stopped = true;
    return true;
}

bool TFakeCaptureLayer::RecordSetDevice(uint32_t device)
{
    calls.push_back("RecordSetDevice(" + std::to_string(device) + ")");
    const auto d = static_cast<int32_t>(device);
    if (failSetDevice.count(d) || !initialised.count(d))
        return false;
    currentDevice = d;
    return true;
}

bool TFakeCaptureLayer::RecordFree()
{
    calls.push_back("RecordFree");
    // Appended before the check, so a call with no current device records -1.
    freed.push_back(currentDevice);
    if (currentDevice < 0)
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(fireLock);
        for (TStream& s : streams)
            if (s.device == currentDevice)
                s.stopped = true;
    }
    initialised.erase(currentDevice);
    currentDevice = -1;
    return true;
}

bool TFakeCaptureLayer::Stop()
{
    calls.push_back("Stop");
    std::lock_guard<std::recursive_mutex> guard(fireLock);
    for (TStream& s : streams)
        s.stopped = true;
    return true;
}

bool TFakeCaptureLayer::RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details)
{
    // The base call goes through RecordGetDeviceInfo, so it is recorded and the name comes from
    // deviceNames; a missing device fails before deviceDetails is read.
    if (!TCaptureLayer::RecordGetDeviceDetails(device, details))
        return false;
    auto it = deviceDetails.find(static_cast<int32_t>(device));
    if (it != deviceDetails.end()) {
        details.description = it->second.description;
        details.defaultSampleRate = it->second.defaultSampleRate;
        details.hostApi = it->second.hostApi;
        details.present = it->second.present;
    }
    return true;
}

bool TFakeCaptureLayer::StreamFailed(uint32_t handle)
{
    std::lock_guard<std::recursive_mutex> guard(fireLock);
    const TStream* s = Find(handle);
    return s != nullptr && !s->stopped && failedStreams.count(handle) != 0;
}
