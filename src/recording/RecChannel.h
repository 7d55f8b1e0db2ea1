// One channel recorder: follows one side of one capture device in 250 ms
// blocks, measures each block's level, runs the voice-operated switch and
// writes the recordings as WAV or MP3 files.
#pragma once

#include "capture/RecDevices.h"
#include "config/Conf.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

class TMp3Encoder; // recording/Mp3Encoder.h

class TRecChannel {
public:
    TRecChannel();
    ~TRecChannel(); // StopRecording, then frees

    TRecChannel(const TRecChannel&) = delete;
    TRecChannel& operator=(const TRecChannel&) = delete;

    uint32_t readPos = 0;
    uint32_t blockEnd = 0;
    uint32_t filePos = 0;
    int32_t quietCount = 0;
    std::string fileName;
    std::string tmpFileName;
    uint32_t durationTenths = 0;
    int32_t levelHistory[8] = {};

    TRecDeviceData* device = nullptr; // not owned
    TConfChannel* conf = nullptr;    // not owned; read afresh at each use

    // Flags shared with the row (main thread) and remote handlers (under the
    // Configuration lock).
    std::atomic<bool> recording{false};
    std::atomic<bool> voxEnabled{false};
    std::atomic<bool> manualRec{false};
    std::atomic<bool> deviceReady{false};
    std::atomic<bool> deleteRequested{false};
    std::atomic<int32_t> levelDb{0};

    // Local time source for file names; tests pin it.
    std::function<std::tm()> clock;

    bool Bind();
    void Tick();
    void StopRecording();

    void SyncReadPos();
    uint32_t PendingSamples() const;
    uint32_t PendingMs() const;
    void MeasureLevel();
    void WriteRange(uint32_t from, uint32_t to);

    // File side. Failures throw std::runtime_error with the user-facing
    // message; the channel is then Idle again (recording false, the failed
    // file closed and never touched again) and starts a new file at the next
    // trigger.
    //
    // A write that fails or falls short (a full disk) raises
    // "Error: FileWrite(\"<temporary name>\")" for WAV and MP3 alike. What
    // reached the file is kept: the file is cut back to whole samples (WAV)
    // or to the whole frames of the calls that were written (MP3), finished
    // and renamed like any recording (or deleted when shorter than
    // minDuration or empty). The switches stay as they are, so the channel
    // records again by itself once the disk takes files: after a failed
    // create or write it waits kRetryHoldBlocks blocks before its switch may
    // fire again, and further failures of this kind are handled the same way
    // but not raised again until a file has reached the disk (a sync or a
    // finish succeeded) or the channel is bound afresh. Other failures leave
    // their data under the temporary name, for the start-up recovery.
    //
    // While a file is open it is held locked (flock), and its data is synced
    // every kSyncSeconds of sound written, the WAV header's sizes brought up
    // to date first; a finished file is synced before its rename, and its
    // folder after.
    //
    // StartFile names the file path/yyyy_MM_dd/prefix[yyyyMMdd-]hhmmss suffix
    // .wav|.mp3 (straight into path when the day folder cannot be made) and
    // writes it as that name + ".tmp". A name whose final or temporary file
    // exists already gets "-2", "-3", ... before the extension; so does a
    // final name that is taken by the time FinishFile renames. A prefix or
    // suffix holding "/" or "\0" is refused with
    // "Error: bad file name prefix/suffix".
    void StartFile(const std::tm& now);
    void WriteSamples(uint32_t start, uint32_t count);
    void FinishFile();
    static int32_t Mp3OutputRate(int32_t bitRate, int32_t inputRate);

    static constexpr uint32_t kSyncSeconds = 4;
    static constexpr uint32_t kRetryHoldBlocks = 16;

private:
    struct FileState;
    std::unique_ptr<FileState> file_;
    // Samples of quiet blocks held back (not yet written) while recording.
    uint32_t heldBack_ = 0;

    const TSampleRing& Ring() const;
    uint32_t BlockSamples() const;
    // Blocks left before the switch may fire again after a failed file.
    uint32_t retryHold_ = 0;
    // A create or write failure was raised and no file has reached the disk
    // since.
    bool failing_ = false;

    // Drops the open file and encoder without touching them further and
    // returns to Idle; the caller then raises `message`.
    [[noreturn]] void Fail(const std::string& message, bool clearSwitches);
    // As Fail, keeping the switches, holding the next start back for
    // kRetryHoldBlocks blocks, and raising only the first of a run.
    [[noreturn]] void FailAndRetry(const std::string& message);
    // Keeps what reached the file, then FailAndRetry with FileWrite.
    [[noreturn]] void FailWrite();
    void KeepWhatWasWritten();
    // Renames the temporary file to the first free final name; 0 or errno,
    // `target` holding the name last tried.
    int TakeFinalName(std::string& target);
    void SyncFile();
};
