#include "recording/VoxSwitch.h"

#include <algorithm>

TVoxStep TVoxSwitch::Step(int32_t levelDb, const TVoxSettings& settings, bool voxEnabled, bool manualRec)
{
    // Only the levels that the attack looks at move along.
    const int timeOn = std::clamp<int32_t>(settings.timeOn, 1, kHistory);
    for (int j = timeOn - 1; j >= 1; --j)
        history_[j] = history_[j - 1];
    history_[0] = levelDb;

    TVoxStep step;
    if (recording_) {
        const bool quiet = voxEnabled && levelDb < settings.level && !manualRec;
        if (quiet && ++quietCount_ > kQuietBlocksWritten && settings.removeSilence) {
            step.action = TVoxAction::HoldBack;
            heldBack_ = std::min(heldBack_ + settings.blockSamples, kMaxHeldBack);
        } else {
            // Quiet blocks held back so far go out before this one.
            step.action = heldBack_ != 0 ? TVoxAction::WriteHeldBack : TVoxAction::Write;
            step.before = heldBack_;
            heldBack_ = 0;
            if (!quiet)
                quietCount_ = 0;
        }
        if (quiet && quietCount_ > settings.timeOff) {
            recording_ = false;
            quietCount_ = 0;
            heldBack_ = 0;
            step.finish = true;
        }
        // A quiet block cannot fire the switch below, so a finished recording
        // is never followed by a new one in the same block.
        return step;
    }

    if (retryHold_ > 0) {
        --retryHold_; // a failed file is not retried at once
        step.action = TVoxAction::Wait;
        return step;
    }
    bool fire = manualRec;
    if (!fire && voxEnabled) {
        fire = true;
        for (int j = 0; j < timeOn; ++j)
            if (history_[j] < settings.level)
                fire = false;
    }
    if (fire) {
        quietCount_ = 0;
        recording_ = true;
        heldBack_ = 0;
        step.action = TVoxAction::Start;
        step.before = settings.preRecordSamples;
    }
    return step;
}

void TVoxSwitch::FileFailed(bool retryLater)
{
    recording_ = false;
    quietCount_ = 0;
    heldBack_ = 0;
    if (retryLater)
        retryHold_ = kRetryHoldBlocks;
}

void TVoxSwitch::Rebind()
{
    recording_ = false;
    retryHold_ = 0;
}
