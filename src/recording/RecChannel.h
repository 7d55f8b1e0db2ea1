// One channel recorder: follows one side of one capture device in 250 ms
// blocks, and for each block has the level measured, the voice-operated
// switch stepped and its step carried out on the channel's recording file.
#pragma once

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "recording/RecordingEvents.h"
#include "recording/RecordingFile.h"
#include "recording/VoxSwitch.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>

class TRecChannel {
public:
    TRecChannel();
    ~TRecChannel(); // StopRecording, then frees

    TRecChannel(const TRecChannel&) = delete;
    TRecChannel& operator=(const TRecChannel&) = delete;

    // Ring position of the next block to process, and the end of the last
    // one (kRingSamples when it ended at the ring's end).
    uint32_t readPos = 0;
    uint32_t blockEnd = 0;
    // The name of the current or last recording.
    std::string fileName;
    // Set by a tick that started a file the user should know something of
    // (see TRecordingFile::Notice); the channel set tells it and clears it.
    std::string notice;
    // Why the channel's device is lost ("Устройство «...» потеряно в ...");
    // empty while it is not. Written by the channel set's tick, read by the row and the
    // remote handlers, all under the Configuration lock or on the main
    // thread.
    std::string deviceFault;

    TRecDevices* devices = nullptr;   // the capture set to bind in; not owned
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

    // Counted for the alarms and the metrics; main thread only, and never
    // reset while the recorder lives.
    uint64_t starts = 0;     // recordings started
    uint64_t loudBlocks = 0; // blocks above the -60 dB floor
    uint64_t blocks = 0;     // all blocks measured
    uint64_t errors = 0;     // failures the channel set caught from this recorder

    // Local time source for file names; tests pin it.
    std::function<std::tm()> clock;

    // Binds the channel to its configured device in `devices` and starts
    // reading at the device's write position; false when the device is missing or stopped
    // (both switches go off then).
    bool Bind();

    // Processes one block once more than a block's time is waiting.
    //
    // A recorder that has fallen more than a ring behind (less
    // OverrunGuard) finds the sound it had not read overwritten. It goes on
    // at the oldest sound still safe, OverrunKeep samples behind the capture
    // side, finishes the recording in progress there (the file does not run
    // on across the gap; with the switches on, the next block may start the
    // next file), and counts and logs the overrun on its device
    // (TRecDeviceData::overruns).
    //
    // A file failure throws std::runtime_error with the user-facing message;
    // the block is consumed all the same, and the channel is Idle again (the
    // failed file closed and never touched again). A failed create or write
    // (a full disk) keeps the switches: the channel waits
    // TVoxSwitch::kRetryHoldBlocks blocks and records again by itself once
    // the disk takes files. Of a run of such failures only the first is
    // raised; the run ends once a file has reached the disk (a sync or a
    // finish succeeded) or the channel is bound afresh. A failed encoder or
    // MP3 create switches the channel off. TRecordingFile tells what is kept
    // of a failed file.
    void Tick();
    // Processes every whole block waiting, the last one included, which Tick
    // leaves until more has arrived: for a device that delivers no more.
    // Fails as Tick does.
    void Drain();

    // Finishes the recording in progress, if any; a failure throws as in
    // Tick. Main thread, and remote handlers under confLock (a switch turned
    // off); the tick holds confLock as well.
    void StopRecording();

    uint32_t PendingSamples() const;
    uint32_t PendingMs() const;

    // Room for the block the capture side may be writing while a recorder
    // reads: a second of sound, an eighth of a ring at most.
    static uint32_t OverrunGuard(int32_t sampleRate);
    // How far behind an overrun recorder goes on: two guards short of a
    // ring, so that going on takes it out of reach of the capture side.
    static uint32_t OverrunKeep(int32_t sampleRate) { return kRingSamples - 2 * OverrunGuard(sampleRate); }

    // The MP3 output rate for a device rate and a bit rate.
    static int32_t Mp3OutputRate(int32_t bitRate, int32_t inputRate);

    const TVoxSwitch& Switch() const { return switch_; }
    const TRecordingFile& File() const { return file_; }
    TRecordingFile& File() { return file_; }

private:
    const TSampleRing& Ring() const;
    uint32_t BlockSamples() const;
    // Processes the block at readPos.
    void ProcessBlock();
    // Moves readPos on past the sound the capture side has overwritten, if
    // the recorder fell that far behind; may finish the recording, and
    // throws as StopRecording does.
    void SkipOverwritten();
    TFileResult CarryOut(const TVoxStep& step, uint32_t blockSamples);
    TFileResult Write(const TRingSpans& spans);
    // Writes samples to the open file, going on in the next file wherever
    // the open one is full (TRecordingFile::Room).
    TFileResult Write(std::span<const int16_t> samples);
    // Ends the full file and opens the next one of the recording, with
    // their events.
    TFileResult NextFile();
    // Logs and publishes the opening of the open file; `how`: "started" or
    // "continued".
    void Announce(const char* how);
    // Finishes the open file and writes the event: finished, or deleted as
    // too short. `goesOn`: the recording goes on in the next file.
    TFileResult FinishFile(bool goesOn = false);
    // Brings the channel back to Idle after a failed file, and raises the
    // failure when the user is to hear of it.
    void Failed(const TFileResult& result);
    // The open or just finished file as an event of `kind`.
    TRecordingEvent Event(TRecordingEventKind kind) const;

    TVoxSwitch switch_;
    TRecordingFile file_;
    // Wall-clock start of the current or last file, and its loudest block.
    std::time_t startTime_ = 0;
    int32_t peakDb_ = -100;
    // The wall-clock start of the recording's first file, and the samples
    // written to all its files.
    std::time_t recordingStartTime_ = 0;
    uint64_t recordingSamples_ = 0;
    // The recording's id, and the number of its open or last file from 1.
    std::string recordingId_;
    int32_t part_ = 0;
    // The open file's Started event is out.
    bool announced_ = false;
    // The ring's count of appended samples (TSampleRing::Appended) at
    // readPos, to within the block being published when the recorder bound.
    uint64_t readCount_ = 0;
};
