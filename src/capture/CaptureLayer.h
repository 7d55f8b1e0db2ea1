// The capture layer: the eight operations through which the program lists,
// opens, starts, stops and frees sound-capture devices, and the callback
// through which captured blocks arrive.
//
// The product layer combines two: PortAudio (ALSA PCMs and the like) and
// PulseAudio (its sources, by source name). Tests install a fake layer whose
// devices and callbacks they drive by hand.
#pragma once

#include <cstdint>
#include <string>

// What a device listing can say about one device beyond its name.
struct TCaptureDeviceDetails {
    std::string name;            // as RecordGetDeviceInfo reports it
    std::string description;     // for people; empty when the layer has none
    uint32_t defaultSampleRate = 0; // 0: unknown
    std::string hostApi;         // "ALSA", "PulseAudio", ...; empty when unknown
    // False for a number the layer keeps for a device that went away, so
    // that the numbers after it stay the same; such a device does not open.
    bool present = true;
};

// Called once per captured block on a capture thread: `buffer` holds
// `length` bytes of interleaved stereo 16-bit frames, left first; `user` is
// the value given to RecordStart. Returns true to keep capturing.
using TRecordProc = bool (*)(uint32_t handle, const void* buffer, uint32_t length, void* user);

class TCaptureLayer {
public:
    virtual ~TCaptureLayer() = default;

    // High word 0x0204 for the 2.4 interface.
    virtual uint32_t GetVersion() = 0;
    // True while `device` exists; fills its name.
    virtual bool RecordGetDeviceInfo(uint32_t device, std::string& name) = 0;
    // Opens `device`; it becomes the current recording device.
    virtual bool RecordInit(int32_t device) = 0;
    // Starts capture on the current device: 16-bit, `chans` channels at
    // `freq` Hz. Returns a recording handle, 0 on failure.
    virtual uint32_t RecordStart(uint32_t freq, uint32_t chans, uint32_t flags, TRecordProc proc,
                                 void* user) = 0;
    // Stops capture of `handle`; no callback runs after it returns.
    virtual bool ChannelStop(uint32_t handle) = 0;
    // Makes an initialised device the current one.
    virtual bool RecordSetDevice(uint32_t device) = 0;
    // Frees the current device.
    virtual bool RecordFree() = 0;
    // Stops all capture output.
    virtual bool Stop() = 0;

    // True while `device` exists; fills its details. The default knows only
    // the name.
    virtual bool RecordGetDeviceDetails(uint32_t device, TCaptureDeviceDetails& details);
    // True once the stream of `handle` has ended by itself: its device went
    // away, the sound server died, the driver gave up. A stream stopped
    // through this interface, or an unknown handle, is not failed. Meant for
    // polling from the main thread.
    virtual bool StreamFailed(uint32_t /*handle*/) { return false; }
    // Reads the list of devices afresh where the layer does not learn of new
    // ones by itself, so that a card plugged in after the start can be
    // found. Devices keep their numbers; new ones are numbered after the
    // last. A layer may put it off while it has streams open.
    virtual void Refresh() {}
};

// The layer in use: the combined PortAudio and PulseAudio layer unless a
// test installed another.
TCaptureLayer& CaptureLayer();
// Installs `layer` (not owned) for the rest of the run; nullptr goes back to
// the combined layer.
void SetCaptureLayer(TCaptureLayer* layer);
