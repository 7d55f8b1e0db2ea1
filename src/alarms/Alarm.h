// An alarm: a condition that needs a person (a channel that has gone quiet,
// a device away, a disk filling up), raised once when it starts and cleared
// by itself when it ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

enum class TAlarmKind : uint8_t {
    Silence,    // VOX on and nothing recorded for the channel's limit
    Open,       // one recording open for the channel's limit
    Dead,       // the level at the floor for the channel's limit
    DeviceLost, // a device not capturing for longer than deviceLostSeconds
    Overrun,    // a device's ring overran
    LowSpace,   // a channel folder's file system under freeMB
    Retention,  // retention cannot free minFreeMB
    WriteError, // a channel's file could not be written
    IndexDown,  // the call index unreachable
};

inline constexpr TAlarmKind kAlarmKinds[] = {
    TAlarmKind::Silence,  TAlarmKind::Open,      TAlarmKind::Dead,       TAlarmKind::DeviceLost, TAlarmKind::Overrun,
    TAlarmKind::LowSpace, TAlarmKind::Retention, TAlarmKind::WriteError, TAlarmKind::IndexDown,
};

// silence open dead device_lost overrun low_space retention write_error index_down
std::string_view AlarmKindName(TAlarmKind kind);
// What the subject of a kind is: "channel", "device", "path", or "" (the index).
std::string_view AlarmSubjectLabel(TAlarmKind kind);
std::optional<TAlarmKind> AlarmKindOf(std::string_view name);

struct TAlarm {
    TAlarmKind kind{};
    std::string subject;   // the channel, device or folder; empty for the index
    std::string text;      // Russian, fixed when raised
    std::time_t since = 0; // when it was raised
    bool acknowledged = false;
};

// A condition the rules look at, active or not: the metrics show each as 0 or 1.
struct TAlarmWatched {
    TAlarmKind kind{};
    std::string subject;
    bool active = false;
};
