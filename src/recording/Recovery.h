// Completes the recordings that a power cut or a kill left under their
// temporary names, at start-up, before any recorder exists.
#pragma once

#include "config/Conf.h"
#include "recording/RecordingNames.h"

#include <cstdint>
#include <string>
#include <vector>

struct TRecoveredFile {
    enum class TAction {
        Completed, // repaired where needed and renamed to `finalName`
        Deleted,   // shorter than the channel's minimum length, or no sound at all
        Left,      // not one of ours, in use by a running recorder, or could not be renamed
    };
    std::string tmpName;
    std::string finalName; // Completed only
    TAction action = TAction::Left;
};

// Looks in the folder of every configured channel and in the date folders
// (yyyy_MM_dd) directly below it for files ending in ".wav.tmp" or
// ".mp3.tmp" whose name, less ".tmp", is one that a channel writing into
// that folder makes (its prefix, date, time and suffix: IsRecordingName).
// Any other file is not ours and is never touched, whatever its name ends
// with. Each leftover of ours is completed:
// - WAV: the file is cut to whole samples and its header's sizes are set
//   from the file's size; other chunks (a LIST/INFO tag) before the data are
//   kept, and so is one right after the data that the header's data size
//   points at and that ends the file. A file without a whole header holds
//   no sound and is deleted; one whose header is not a PCM header is left.
// - MP3: frames stand on their own; the file is renamed as it is, an ID3v2
//   tag at its start kept (a file that is nothing but a tag is deleted).
// A recording shorter than the channel's minDuration is deleted: WAV by its
// data size and the header's rate; MP3 by its whole frames from the start
// (samples per frame over the frame's rate), kept when the file does not
// begin with a frame header. Where several channels share a folder, the
// smallest minDuration among those whose naming the name fits counts.
// The rest are synced and renamed to the temporary name less ".tmp", or the
// first free name with "-2", "-3", ... before the extension; nothing is
// replaced. The folder is synced after. A file that another process holds
// locked (a recorder of a running instance) is left alone. Every completed
// or deleted leftover, and every one of ours that had to be left, is written
// to the event log.
std::vector<TRecoveredFile> RecoverRecordings(const TConf& conf);

// A channel that writes into a folder: its naming and minimum length, and
// the name of the day folder when the folder is one of its day folders
// (empty for the channel's own folder).
struct TLeftoverOwner {
    TRecordingNaming naming;
    uint32_t minDurationTenths = 0;
    std::string dayFolder;
};

// One folder's leftovers (not its subfolders) whose names fit one of
// `owners`; the rest of the folder stays as it is.
void RecoverFolder(const std::string& folder, const std::vector<TLeftoverOwner>& owners,
                   std::vector<TRecoveredFile>& done);

// One leftover; the caller has made sure that it is ours.
TRecoveredFile RecoverFile(const std::string& tmpName, uint32_t minDurationTenths);
