// How recordings are named, in one place: the names the recorder makes and
// the names that the start-up recovery and the storage keeper take for its
// own, so that nothing else in a channel's folder is ever touched.
//
//   path/yyyy_MM_dd/prefix[yyyyMMdd-]hhmmss suffix[-N].wav|.mp3[.tmp]
//
// The day folder and the date are the local day the recording started on;
// "-N" (from 2 on, no leading zeros, at most kMaxNameIndex) is given to a
// name that is taken already; ".tmp" is added while the file is written.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

class TConfChannel;

// The parts of a channel's settings that its file names are made of.
struct TRecordingNaming {
    std::string prefix;
    std::string suffix;
    bool addDate = false;

    static TRecordingNaming Of(const TConfChannel& channel);

    // A prefix or suffix holding "/" or "\0" makes no files at all.
    bool Usable() const;
};

// Highest "-N" a recording's name is ever given.
inline constexpr int kMaxNameIndex = 10000;

inline constexpr std::string_view kTmpExtension = ".tmp";

// ".mp3" or ".wav".
std::string_view RecordingExtension(bool mp3);

// prefix[yyyyMMdd-]hhmmss suffix .wav|.mp3 for a recording started at the
// local time `local`; no folder, no index.
std::string RecordingFileName(const TRecordingNaming& naming, const std::tm& local, bool mp3);

// The day folder of recordings started on the local day `local`,
// "yyyy_MM_dd"; the call log names its files by the same day.
std::string DayFolderName(const std::tm& local);

// "x.wav" with index 1 is "x.wav", with index 3 "x-3.wav": the number goes
// before the extension (the last "." after the last "/"), or at the end.
std::string IndexedName(const std::string& name, int index);

// "yyyy_MM_dd" with a month 01-12 and a day 01-31: a day folder the
// recorder makes below the channel's folder. The storage keeper deletes in
// these only.
bool IsDayFolderName(std::string_view name);

// "yyyy_MM_dd" in digits, whatever the date: where the start-up recovery
// looks for leftovers, which it rather finds in too many folders than in
// too few.
bool HasDayFolderShape(std::string_view name);

// Whether `name` is a finished recording of a channel named by `naming`:
// prefix [yyyyMMdd-] hhmmss suffix [-N] .wav|.mp3, N from 2 on without
// leading zeros. `dayFolder` is the day folder holding it, or empty when it
// lies straight in the channel's folder; in a day folder the date in the
// name must be that folder's. Either format's extension counts, as the
// format may have been changed since; temporary (".tmp") names never do.
bool IsRecordingName(const TRecordingNaming& naming, std::string_view name, std::string_view dayFolder);

// The local start time a recording's name (IsRecordingName holds) gives:
// the time from the name, the day from the name or else from `dayFolder`;
// what neither gives (the day of a dateless name straight in the channel's
// folder) is taken from `fallback`. tm_isdst is -1, ready for mktime.
std::tm RecordingStartOfName(const TRecordingNaming& naming, std::string_view name, std::string_view dayFolder,
                             std::tm fallback);

// Whether `name` may be a recording still under its temporary name: it ends
// in ".wav.tmp" or ".mp3.tmp". The start-up recovery takes such a file only
// when its name less ".tmp" also fits the naming of a channel that writes
// into its folder (IsRecordingName).
bool IsTmpRecordingName(std::string_view name);

// The name a recording is written under, and the one it is to have.
std::string TmpName(const std::string& finalName);
std::string FinalNameOfTmp(const std::string& tmpName);
