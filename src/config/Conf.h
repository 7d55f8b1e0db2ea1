// The configuration: window bounds, remote-control settings, the capture
// devices in use and the recording channels, with the settings file that
// keeps them between runs.
#pragma once

#include "platform/NamedLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One capture device in use.
class TConfDevice {
public:
    std::string name;           // catalogue name, matched exactly
    int32_t sampleRate = 11025; // Hz
    int32_t gainL = 0;          // software gain, dB
    int32_t gainR = 0;
};

// One recording channel: one side of one device. A fresh record is all
// zero/false/empty until InitNewChannel or LoadSettings fills it.
class TConfChannel {
public:
    // Serial number from the owning TConf (NewChannelId), so that a remote
    // client's selection follows the channel, not its position or address.
    // 0: not given yet.
    uint64_t id = 0;
    std::string name;
    std::string deviceName;
    std::string info;
    uint8_t stereoChan = 0;       // 0 left, 1 right
    bool recVox = false;
    int32_t level = 0;            // threshold, dB
    int32_t timeOff = 0;          // release delay, blocks
    int32_t timeOn = 0;           // attack, blocks (1..8)
    uint32_t blockMs = 0;         // always 250 once filled
    uint32_t preRecTime = 0;      // ms
    uint32_t minDuration = 0;     // tenths of a second
    bool removeSilence = false;
    std::string path;
    std::string prefix;
    std::string suffix;
    bool addDate = false;
    uint8_t recMode = 0;          // 0 WAV, 1 MP3
    uint16_t mp3BitRate = 0;      // kbit/s
    uint32_t maxFileMinutes = 0;  // a recording goes on in a new file after this long; 0 = no limit
    bool tags = false;            // channel name, info and start time written into each file
    // Alarm limits of this channel; 0 = that alarm is off.
    int32_t silenceAlarmMinutes = 0; // VOX on and no recording started for this long
    int32_t openAlarmMinutes = 0;    // one VOX recording open for this long
    int32_t deadAlarmMinutes = 0;    // the level at the floor (no receiver noise either) for this long
};

// Looking after finished recordings: deleting them by age and to keep free
// space, the daily call log and the command run for each finished one. All
// off by default.
class TConfStorage {
public:
    int32_t keepDays = 0;         // delete finished recordings older than this; 0 = keep
    int32_t minFreeMB = 0;        // delete the oldest to keep this much free; 0 = off
    bool callLog = false;         // calls-yyyy_MM_dd.csv
    std::string callLogPath;      // folder of the call log; empty = beside TConf::loadedFirstChannelPath
    std::string onFinished;       // command run for each finished recording; empty = none
    // The call index: a row for every recording file, in calls.db in the
    // working folder, or in the PostgreSQL database that indexUrl
    // (postgresql://...) names, shared by the recorders of a site, each
    // under its station name. Read when the program starts.
    bool index = true;            // off: no index is kept
    std::string indexUrl;         // empty = calls.db in the working folder
    std::string station;          // this recorder's name in the index; empty = the host name
};

// The web call browser, "web": off by default. With a certificate and its
// key (PEM files, relative to the working folder) it speaks only HTTPS;
// without them it listens on a loopback address only, unless plain HTTP is
// allowed on purpose. Read when the program starts.
class TConfWeb {
public:
    bool enable = false;
    uint16_t port = 8080;
    std::string bind = "127.0.0.1";
    std::string certFile;
    std::string keyFile;
    bool allowPlainHttp = false;
};

// Alarms on devices and storage, "alarms". The channels' own alarms go by
// their limits alone; these kinds need `enable`. Read by the alarm monitor on
// the main thread and by the alarm command's runner, under confLock.
class TConfAlarms {
public:
    bool enable = false;
    int32_t deviceLostSeconds = 30; // a device not capturing for longer than this
    bool overrunAlarm = true;
    bool retentionAlarm = true;     // retention cannot reach minFreeMB
    bool writeErrorAlarm = true;
    bool indexAlarm = true;         // the call index unreachable
    int32_t freeMB = 0;             // free space on a channel folder's file system below this; 0 = off
    std::string onAlarm;            // command run when an alarm is raised and when it clears; empty = none
};

// The Prometheus metrics: served on the web server when it runs, and on a
// plain-HTTP listener of their own when `port` is set. Read at start.
class TConfMetrics {
public:
    uint16_t port = 0;              // 0: no listener of its own
    std::string bind = "127.0.0.1";
    // When set, a scrape must send "Authorization: Bearer <token>"; only the
    // token's SHA-256 (hex) is kept, never the token itself.
    std::string tokenSha256;
};

// What OpenCallIndex is given for these settings: the URL, or "calls.db".
std::string CallIndexTarget(const TConfStorage& storage);
// The station name the index rows of this recorder carry.
std::string StationName(const TConfStorage& storage);

class TConf {
public:
    TConf();
    virtual ~TConf();
    TConf(const TConf&) = delete;
    TConf& operator=(const TConf&) = delete;

    std::vector<std::unique_ptr<TConfDevice>> devices;
    std::vector<std::unique_ptr<TConfChannel>> channels;
    int32_t saveCountdown = 0;    // row refreshes left until a deferred save; main thread only
    int32_t top = 0;
    int32_t left = 0;
    int32_t height = 0;
    int32_t width = 0;
    // Read by the listener and connection threads without the lock; each is
    // a single whole-value store.
    std::atomic<bool> remoteEnabled{false};
    std::atomic<uint16_t> port{0};
    std::atomic<int32_t> maxConn{0};
    // Remote access code, "remoteCtl"/"accessCode". When the file has none a
    // random one is made on load and written with the next save. Changed only
    // by LoadSettings, before any connection exists or under confLock.
    std::string accessCode;
    // Where the listener is reached, "remoteCtl"/"bindAddress" (empty: every
    // interface), and the PEM files that make it speak TLS, "tlsCert" and
    // "tlsKey" (relative to the working folder; both empty: plain text).
    // Read on the main thread when the listener is opened.
    std::string bindAddress;
    std::string tlsCert;
    std::string tlsKey;
    // "remoteCtl"/"pathRoot": the folder that a remote client's channel
    // folders must lie in, relative to the working folder; empty: any folder.
    // Read by the connection threads under confLock.
    std::string pathRoot;
    // Read by the storage keeper's thread under confLock.
    TConfStorage storage;
    // Read on the main thread when the web server is started.
    TConfWeb web;
    TConfAlarms alarms;
    // Read on the main thread when the listeners are opened.
    TConfMetrics metrics;
    // The first channel's folder as LoadSettings read it from the file: the
    // call log's default folder is beside it, never beside a folder that a
    // remote client set since. Set by LoadSettings, and by InitNewChannel for
    // the first channel made while the file had none; under confLock.
    std::string loadedFirstChannelPath;
    std::string version;          // program file version, empty if none
    uint32_t processId = 0;
    TNamedLock confLock;          // "Kestrova-Conf-" + processId

    TConfDevice* DeviceAt(int index) const { return devices[index].get(); }
    TConfChannel* ChannelAt(int index) const { return channels[index].get(); }

    // settings.ini in the current working directory, worked out on each call.
    // A record that comes back at the position it had, under the same name,
    // keeps its id; every other record gets a new one.
    void LoadSettings();
    // Throws std::runtime_error("Unable to write to <path>") when the file
    // cannot be written; the previous file is then left whole.
    void SaveSettings();
    // Also gives the record an id when it has none.
    void InitNewChannel(int index);

    // A channel id not handed out before by this configuration; never 0.
    uint64_t NewChannelId() { return lastChannelId_.fetch_add(1) + 1; }

    static std::string SettingsPath();

private:
    std::atomic<uint64_t> lastChannelId_{0};
};

// "FileVersion" stamped into the program file `fileName`, or empty text.
std::string ReadFileVersion(const std::string& fileName);

// A new random remote access code: 21 characters of a-z and 0-9.
std::string MakeAccessCode();
