// One row of the call index: a finished recording file as the index knows
// it, and the query the search takes. Plain data, shared by the database
// engines, the command line and the storage layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class TCallState {
    Kept,              // the file is on disk
    DeletedShort,      // deleted at once as shorter than the channel's minimum
    DeletedRetention,  // deleted later by the retention rules
    Missing,           // the row has no file any more and nobody here deleted it
};

// The names the database and the command line use ("kept", "deleted_short", ...).
const char* CallStateName(TCallState state);
// The state of a name; nullopt for a name it does not know.
std::optional<TCallState> ParseCallState(const std::string& name);

struct TCallRow {
    std::int64_t id = 0;         // given by the index; 0 in a row not stored yet
    std::string station;         // which recorder wrote it
    std::string channel;         // the channel's name
    std::string device;          // the capture device's name
    int side = 0;                // 0 left, 1 right
    std::int64_t startUtc = 0;   // seconds since 1970, UTC
    int startOffsetMin = 0;      // local time minus UTC at the start, in minutes
    std::int64_t endUtc = 0;
    int endOffsetMin = 0;
    double seconds = 0;          // length of the sound, from the samples
    double peakDb = 0;
    std::string format;          // "wav" or "mp3"
    int bitRate = 0;             // kbit/s of an MP3; 0 for WAV
    int sampleRate = 0;
    std::string path;            // relative to the working folder, '/' separated
    std::int64_t size = 0;       // bytes
    std::string sha256;          // lower-case hex of the finished file
    std::string recordingId;     // shared by the parts of a rotated recording
    int part = 0;
    TCallState state = TCallState::Kept;
    std::int64_t deletedAt = 0;  // UTC seconds of the state change; 0 while kept
    bool isProtected = false;    // legal hold: retention never deletes it
    std::string info;            // the channel's info text when it recorded

    bool operator==(const TCallRow&) const = default;
};

struct TCallQuery {
    std::vector<std::string> channels;    // any of these; empty for every channel
    std::optional<std::int64_t> fromUtc;  // calls that start at or after this
    std::optional<std::int64_t> toUtc;    // ... and before this
    double minSeconds = 0;                // at least this much sound
    std::string text;                     // in the channel name, its info or the path, any case
    std::optional<std::string> station;   // one station's calls; all when unset
    std::optional<std::int64_t> id;       // the one row with this id
    std::optional<std::string> path;      // the row of this file (as the index names it)
    int limit = 1000;                     // at most this many rows; 0 for no limit
    int offset = 0;                       // rows skipped before the first one given
};
