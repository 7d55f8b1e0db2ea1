// Which names in a channel's folder are recordings this program made: the
// rule the storage keeper deletes by, so that nothing else is ever touched.
#pragma once

#include <string>
#include <string_view>

// The parts of a channel's settings that its file names are made of.
struct TRecordingNaming {
    std::string prefix;
    std::string suffix;
    bool addDate = false;

    // A prefix or suffix holding "/" or "\0" makes no files at all.
    bool Usable() const;
};

// "yyyy_MM_dd" with a month 01-12 and a day 01-31: a day folder the
// recorder makes below the channel's folder.
bool IsDayFolderName(std::string_view name);

// Whether `name` is a finished recording of a channel named by `naming`:
// prefix [yyyyMMdd-] hhmmss suffix [-N] .wav|.mp3, N from 2 on without
// leading zeros. `dayFolder` is the day folder holding it, or empty when it
// lies straight in the channel's folder; in a day folder the date in the
// name must be that folder's. Either format's extension counts, as the
// format may have been changed since; temporary (".tmp") names never do.
bool IsRecordingName(const TRecordingNaming& naming, std::string_view name, std::string_view dayFolder);
