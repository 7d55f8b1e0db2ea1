// The voice-operated switch of one channel, as a state machine over block
// levels: each 250 ms block's level, the channel's settings and switches go
// in, and what to do with the block comes out (start a file, write the block,
// hold it back, finish the file). It knows no files and no rings; the
// recorder carries its steps out and tells it when a file failed.
#pragma once

#include "capture/SampleRing.h"

#include <cstdint>

struct TVoxSettings {
    int32_t level = 0;           // dB; a block below it is quiet
    int32_t timeOn = 1;          // loud blocks in a row that start a recording, held to 1..8
    int32_t timeOff = 0;         // quiet blocks a recording outlasts
    bool removeSilence = false;  // quiet blocks after the first few are held back
    uint32_t blockSamples = 0;   // samples in a block
    uint32_t preRecordSamples = 0; // sound before the first block that a new file starts with
};

enum class TVoxAction : uint8_t {
    Idle,          // not recording; nothing to do with the block
    Wait,          // not recording, and a failed file holds the next start back
    Start,         // open a file and write the pre-record, then the block
    Write,         // write the block
    HoldBack,      // keep the block back, unwritten
    WriteHeldBack, // write the blocks held back so far, then this one
};

struct TVoxStep {
    TVoxAction action = TVoxAction::Idle;
    // Start: samples of pre-record; WriteHeldBack: samples held back. Either
    // way they are the samples right before the block.
    uint32_t before = 0;
    bool finish = false; // finish the file after the action
};

class TVoxSwitch {
public:
    // Blocks a failed file's channel waits before its switch may fire again.
    static constexpr uint32_t kRetryHoldBlocks = 16;
    // Quiet blocks written before removeSilence holds the rest back.
    static constexpr int32_t kQuietBlocksWritten = 3;
    // Blocks held back stay in the ring until sound returns; past half a
    // ring the oldest give way, because the capture side would overwrite
    // them before they could be written.
    static constexpr uint32_t kMaxHeldBack = kRingSamples / 2;
    static constexpr int kHistory = 8;

    // One block. The recorder carries out the step, then reports a failed
    // file with FileFailed.
    TVoxStep Step(int32_t levelDb, const TVoxSettings& settings, bool voxEnabled, bool manualRec);

    // The file of the recording failed and is gone. `retryLater`: the
    // failure may pass by itself (a full disk), and the switch waits
    // kRetryHoldBlocks blocks before it may fire again.
    void FileFailed(bool retryLater);
    // The recording was finished from outside (the switches, the channel
    // set's stop).
    void Stopped() { recording_ = false; }
    // The channel is bound to its device afresh: idle, no hold.
    void Rebind();

    bool Recording() const { return recording_; }
    // Quiet blocks in a row while recording.
    int32_t QuietCount() const { return quietCount_; }
    // Samples held back, unwritten, before the next block.
    uint32_t HeldBack() const { return heldBack_; }
    // The level `blocksAgo` blocks before the last one (0: the last one).
    int32_t Level(int blocksAgo) const { return history_[blocksAgo]; }

private:
    bool recording_ = false;
    int32_t quietCount_ = 0;
    uint32_t heldBack_ = 0;
    uint32_t retryHold_ = 0;
    // The last levels, newest first; a channel starts with 0 dB throughout.
    int32_t history_[kHistory] = {};
};
