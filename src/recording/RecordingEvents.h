// What happens to recordings and devices, for whoever follows it besides the
// event log: the call log, the finished-recording hook and remote clients
// that asked to watch. Published on the thread where it happened (the
// channel set's tick, or the storage keeper's thread for deletions by age or
// space); a listener is called right there, under the hub's lock, so it only
// copies the event into its own queue and returns.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class TRecordingEventKind : uint8_t {
    Started,       // a recording was opened
    Finished,      // ... and is finished under `file`
    DeletedShort,  // ... and was deleted as shorter than its minimum
    Deleted,       // a finished recording was deleted to keep storage within bounds
    DeviceLost,
    DeviceRestored,
    AlarmRaised,   // an alarm started: `alarmKind`, `subject`, `text`
    AlarmCleared,  // ... and ended by itself
};

struct TRecordingEvent {
    TRecordingEventKind kind = TRecordingEventKind::Started;
    std::string channel; // channel name; empty for device events
    std::string file;    // the recording's (final) path; empty for device events
    std::string device;  // device name for device events, the channel's otherwise
    std::string info;    // the channel's info text (recording events)
    std::string reason;  // why a device was lost
    // Wall-clock start and end of the recording (end = start for Started).
    std::time_t start = 0;
    std::time_t end = 0;
    // Sound in the file, in seconds, and the loudest block's level in dB
    // (Finished and DeletedShort).
    double seconds = 0;
    int32_t peakDb = -100;
    // The file as written (Started, Finished, DeletedShort): MP3 or WAV, the
    // MP3's bit rate (0 for WAV), the file's sample rate, and the side of
    // the device the channel takes (0 left, 1 right).
    bool mp3 = false;
    int32_t bitRate = 0;
    int32_t sampleRate = 0;
    int32_t side = 0;
    // Shared by the files of one recording, which goes on in a new file
    // when one is full; `part` counts them from 1.
    std::string recordingId;
    int32_t part = 0;
    // Alarm events: the kind's name, the channel, device or folder it is
    // about, and its text; `start` is when it was raised (both edges).
    std::string alarmKind;
    std::string subject;
    std::string text;
};

// A new recording id: 32 random hex digits, unique across recorders.
std::string NewRecordingId();

class TRecordingEventHub {
public:
    using TListener = std::function<void(const TRecordingEvent&)>;

    // Returns an id for Unsubscribe. After Unsubscribe returns the listener
    // is never called again. Any thread (a connection that starts or stops
    // watching), but never from inside a listener.
    int Subscribe(TListener listener);
    void Unsubscribe(int id);
    // Any thread: the channel set's tick, a remote handler whose command
    // finished a recording (under confLock), the storage keeper.
    void Publish(const TRecordingEvent& event);

private:
    std::mutex mutex_;
    int nextId_ = 1;
    std::vector<std::pair<int, TListener>> listeners_;
};

// The program's one hub. Any thread.
TRecordingEventHub& RecordingEvents();

// A subscription for as long as it lives.
class TRecordingEventSubscription {
public:
    explicit TRecordingEventSubscription(TRecordingEventHub::TListener listener)
        : id_(RecordingEvents().Subscribe(std::move(listener)))
    {
    }
    ~TRecordingEventSubscription() { RecordingEvents().Unsubscribe(id_); }
    TRecordingEventSubscription(const TRecordingEventSubscription&) = delete;
    TRecordingEventSubscription& operator=(const TRecordingEventSubscription&) = delete;

private:
    int id_;
};
