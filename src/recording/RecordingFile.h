// The recording files of one channel, one open at a time: naming, creating,
// writing WAV or MP3 through the format, syncing, finishing and renaming, and
// what is kept of a file that the disk stopped taking.
#pragma once

#include "config/Conf.h"
#include "recording/RecordingFormat.h"
#include "recording/RecordingNames.h"
#include "recording/WavFile.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>

// What a failed file operation asks of the channel. The failed file is
// closed and never touched again, whatever the kind.
enum class TFileFailure : uint8_t {
    None,
    // A create or write failed, as on a full disk: what reached the file is
    // kept; the channel tries again by itself after a hold.
    Retry,
    // The encoder or an MP3 file could not be opened: the channel's switches
    // go off.
    SwitchOff,
    // Anything else: the file stays under its temporary name for the
    // start-up recovery; the switches stay as they are.
    Drop,
};

struct TFileResult {
    TFileFailure failure = TFileFailure::None;
    // The user is to be told: false for a Retry failure that follows another
    // one with no file reaching the disk in between.
    bool report = false;
    std::string message; // the user-facing error
    bool Ok() const { return failure == TFileFailure::None; }
};

class TRecordingFile {
public:
    TRecordingFile();
    ~TRecordingFile(); // an open file is closed as it is, under its temporary name

    TRecordingFile(const TRecordingFile&) = delete;
    TRecordingFile& operator=(const TRecordingFile&) = delete;

    // Opens a new file for `conf` (kept, and read again for minDuration when
    // the file ends) at `sampleRate` Hz, named for the local time `now`; a
    // file still open is dropped first.
    //
    // The name is path/yyyy_MM_dd/prefix[yyyyMMdd-]hhmmss suffix .wav|.mp3
    // (straight into path when the day folder cannot be made), written as
    // that name + ".tmp". A name whose final or temporary file exists already
    // gets "-2", "-3", ... before the extension; so does a final name that is
    // taken by the time the file is finished. A prefix or suffix holding "/"
    // or "\0" is refused. While the file is open it is held locked (flock).
    // With conf.tags the file carries the channel's name, info text and
    // `now`: an ID3v2 tag at an MP3 file's start, a LIST/INFO chunk before
    // a WAV file's data.
    TFileResult Start(const TConfChannel& conf, int32_t sampleRate, const std::tm& now);

    // Opens the next file of the recording that FinishPart ended, as Start
    // does, named for `now`: the local time its first sample was taken.
    TFileResult Continue(const std::tm& now);

    // Samples the open file takes before the recording must go on in the
    // next one: conf.maxFileMinutes of sound, and a WAV file's size limit
    // whatever the setting. UINT64_MAX when neither holds (or no file is
    // open); never 0 right after Start or Continue.
    uint64_t Room() const;

    // Appends samples. An MP3 file takes no sound while `switchedOn` is
    // false (both of the channel's switches off); their time counts all the
    // same. The data is synced every kSyncSeconds of sound written, a WAV
    // header's sizes brought up to date first.
    //
    // A write that fails or falls short (a full disk) fails with
    // "Error: FileWrite(\"<temporary name>\")". What reached the file is
    // kept: it is cut back to whole samples (WAV) or whole frames (MP3),
    // described and renamed like any recording, or deleted when shorter than
    // minDuration or empty.
    TFileResult Write(std::span<const int16_t> samples, bool switchedOn);

    // Ends the open file (nothing to do without one): the format's last
    // bytes, a sync, then the rename to its final name and a sync of its
    // folder; a recording shorter than minDuration is deleted instead.
    //
    // "Shorter than minDuration" means the whole recording: the files of it
    // that were ended by FinishPart count with this one.
    TFileResult Finish();
    // Ends the open file as Finish does, because the recording goes on in
    // the next one: the file is kept whatever its length.
    TFileResult FinishPart();

    // The largest WAV file, header included; kWavMaxFileBytes unless a
    // test makes it small enough to be reached. Taken by the next Start.
    void SetWavMaxFileBytes(uint64_t bytes) { wavMaxFileBytes_ = bytes; }

    // Retry failures are reported again from the next one on, as after a
    // file that reached the disk.
    void NewRun() { failing_ = false; }

    bool IsOpen() const { return open_ != nullptr; }
    // The name the recording has or is to have, and the one it is written
    // under while open.
    const std::string& FileName() const { return fileName_; }
    const std::string& TmpFileName() const { return tmpFileName_; }
    // Sound written to the file since Start, in tenths of a second, each
    // write's share rounded down.
    uint32_t DurationTenths() const { return durationTenths_; }
    // The same, exact: samples written since Start, and the rate.
    uint64_t Samples() const { return samples_; }
    uint32_t SampleRate() const { return sampleRate_; }
    // What the user should know of the file Start opened although nothing
    // failed (an MP3 bit rate that had to change); empty otherwise.
    const std::string& Notice() const { return notice_; }
    // The format of the last file opened, as written: MP3 or WAV, an MP3's
    // bit rate (0 for WAV) and the rate of the samples in the file (an MP3
    // may have fewer than the device gives).
    bool IsMp3() const { return mp3_; }
    uint32_t BitRate() const { return bitRate_; }
    uint32_t FileSampleRate() const { return fileSampleRate_; }
    // The last Finish deleted the file as shorter than minDuration.
    bool DeletedAsShort() const { return deletedAsShort_; }

    static constexpr uint32_t kSyncSeconds = 4;

private:
    struct TOpenFile;

    TFileResult Open(const std::tm& now);
    TFileResult End(bool goesOn);
    bool TooShort(uint64_t tenths) const;
    int Create();
    TFileResult Sync();
    TFileResult FailWrite();
    // Closes the file as it stands and fails with `failure`.
    TFileResult Fail(TFileFailure failure, std::string message);

    std::unique_ptr<TOpenFile> open_;
    const TConfChannel* conf_ = nullptr;
    std::string fileName_;
    std::string tmpFileName_;
    std::string notice_;
    bool deletedAsShort_ = false;
    bool mp3_ = false;
    uint32_t bitRate_ = 0;
    uint32_t fileSampleRate_ = 0;
    uint64_t samples_ = 0;
    uint32_t sampleRate_ = 0;
    uint32_t durationTenths_ = 0;
    // Sound in the recording's earlier files (see Continue), in tenths.
    uint64_t priorTenths_ = 0;
    uint64_t wavMaxFileBytes_ = kWavMaxFileBytes;
    // A Retry failure was reported and no file has reached the disk since.
    bool failing_ = false;
};

// Moves `from` to IndexedName(name, index) for the first index from
// `firstIndex` on whose name is free; nothing is replaced. Returns 0 or the
// errno of the last try (EEXIST when every name was taken), `taken` holding
// the name last tried.
int RenameToFreeName(const std::string& from, const std::string& name, int firstIndex, std::string& taken);
