// The alarm rules. The monitor is stepped on the main thread about once a
// second with a copy of what it looks at, and raises and clears alarms in
// the book; it keeps its clocks on the time it is given, so that tests drive
// it by hand.
#pragma once

#include "alarms/AlarmBook.h"
#include "alarms/FreeSpaceProbe.h"
#include "config/Conf.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TChannelsObjects;
class TStorage;

struct TAlarmChannelInput {
    uint64_t id = 0; // the clocks follow the channel through a rebuilt set
    std::string name;
    bool vox = false;
    bool manual = false;
    bool recording = false;
    bool deviceDown = false;
    uint64_t starts = 0;     // recordings started
    uint64_t loudBlocks = 0; // blocks above the floor
    uint64_t blocks = 0;     // all blocks
    std::string lastError;   // the recorder's last failure; empty when none
    int32_t silenceMinutes = 0;
    int32_t openMinutes = 0;
    int32_t deadMinutes = 0;
};

struct TAlarmDeviceInput {
    std::string name;
    bool down = false; // lost, or never opened
    uint32_t overruns = 0;
    bool overrunning = false;
};

struct TAlarmInputs {
    TConfAlarms settings;
    int32_t minFreeMB = 0; // retention's goal, for its alarm's text
    std::vector<TAlarmChannelInput> channels;
    std::vector<TAlarmDeviceInput> devices;
    std::vector<TFreeSpaceReading> space;
    std::vector<std::string> retentionShort; // folders retention could not free enough on
    std::optional<std::string> indexDown;    // the index target (no password) while unreachable
};

// Copies only. The caller holds confLock, then the channel set's lock.
TAlarmInputs ReadAlarmInputs(const TConf& conf, const TChannelsObjects& channels, const TFreeSpaceProbe* probe,
                             TStorage* storage);

class TAlarmMonitor {
public:
    explicit TAlarmMonitor(TAlarmBook& book) : book_(book) {}

    // Main thread. `nowMs` is a steady clock in milliseconds; `wallNow` the
    // time an alarm raised now is stamped with.
    void Step(const TAlarmInputs& inputs, int64_t nowMs, std::time_t wallNow);

private:
    TAlarmBook& book_;
};
