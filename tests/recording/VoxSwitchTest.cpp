// The voice-operated switch on its own: sequences of block levels in, the
// step for each block out.
#include "recording/VoxSwitch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Settings use this as the switch level, and LevelOf maps 'T' to it exactly, so the cases can
// check the boundary where a block's level equals the threshold.
constexpr int32_t kThreshold = -20;

// L loud (-6 dB), T at the threshold, Q quiet (-50 dB).
int32_t LevelOf(char c) { return c == 'L' ? -6 : c == 'T' ? kThreshold : -50; }

// Turns one step into a word for the expected strings; a set finish flag adds "+finish", so
// "write+finish" means the block was written and the same step ended the file.
std::string Spell(const TVoxStep& step)
{
    std::string word;
    switch (step.action) {
    case TVoxAction::Idle: word = "-"; break;
    case TVoxAction::Wait: word = "wait"; break;
    case TVoxAction::Start: word = "start"; break;
    case TVoxAction::Write: word = "write"; break;
    case TVoxAction::HoldBack: word = "hold"; break;
    case TVoxAction::WriteHeldBack: word = "write-held"; break;
    }
    return step.finish ? word + "+finish" : word;
}

// The steps for `levels`, one word a block.
std::string Steps(TVoxSwitch& vox, const TVoxSettings& settings, const std::string& levels, bool voxEnabled = true,
                bool manualRec = false)
{
    // Every character is one block fed to the same switch, so its state carries across blocks and
    // across calls; words are joined by single spaces, with none before the first. With
    // Settings(1, 5), "QQL" gives "- - start".
    std::string out;
    for (const char c : levels)
        out += (out.empty() ? "" : " ") + Spell(vox.Step(LevelOf(c), settings, voxEnabled, manualRec));
    return out;
}

// Only the on and off counts and removeSilence vary between cases; the level and block size stay
// fixed so that every case shares one threshold.
TVoxSettings Settings(int32_t timeOn, int32_t timeOff, bool removeSilence = false)
{
    TVoxSettings s;
    s.level = kThreshold;
    s.timeOn = timeOn;
    s.timeOff = timeOff;
    s.removeSilence = removeSilence;
    s.blockSamples = 5512;
    return s;
}

TEST(VoxSwitch, BlockLevelsToSteps)
{
    const struct {
        const char* what;
        TVoxSettings settings;
        bool voxEnabled, manualRec;
        const char* levels;
        // Each expected step string has one word per character of levels. For "QQQLLQLLLL" with
        // timeOn 3, the Q breaks the first run of two, so the ninth block, the third L of the last
        // run, is the first to give start.
        const char* steps;
    } cases[] = {
        {"one loud block starts with timeOn 1", Settings(1, 5), true, false, "QQLLQ", "- - start write write"},
        {"timeOn 3 wants three loud blocks in a row", Settings(3, 5), true, false, "QQQLLQLLLL",
         "- - - - - - - - start write"},
        {"timeOn 0 is held to 1", Settings(0, 5), true, false, "QQL", "- - start"},
        {"timeOn 50 is held to 8", Settings(50, 5), true, false, "QLLLLLLLL", "- - - - - - - - start"},
        {"the levels before the first block count as 0 dB", Settings(3, 5), true, false, "L", "start"},
        {"a level at the threshold is loud, never quiet", Settings(2, 1), true, false, "QQTTTTTQQ",
         "- - - start write write write write write+finish"},
        {"more than timeOff quiet blocks finish, all written", Settings(1, 2), true, false, "LQQQQ",
         "start write write write+finish -"},
        {"a loud block starts the quiet count again", Settings(1, 2), true, false, "LQQLQQQ",
         "start write write write write write write+finish"},
        {"removeSilence writes three quiet blocks and holds the rest back", Settings(1, 5, true), true, false,
         "LQQQQQQ", "start write write write hold hold hold+finish"},
        {"held-back blocks go out before the block that brings sound back", Settings(1, 10, true), true, false,
         "LQQQQQLQ", "start write write write hold hold write-held write"},
        {"manual recording starts at any level and knows no quiet", Settings(1, 1), true, true, "QQQQ",
         "start write write write"},
        {"manual recording without VOX", Settings(1, 1), false, true, "Q", "start"},
        {"without VOX loud blocks start nothing", Settings(1, 1), false, false, "LLL", "- - -"},
    };
    for (const auto& c : cases) {
        // A fresh switch for each case, so that no quiet count, hold or recording state leaks from
        // one case into the next.
        TVoxSwitch vox;
        EXPECT_EQ(Steps(vox, c.settings, c.levels, c.voxEnabled, c.manualRec), c.steps) << c.what;
    }
}

TEST(VoxSwitch, SwitchesOffWhileRecordingMakeNoBlockQuiet)
{
    // Quiet blocks count only while VOX is on; with both switches off the
    // recording goes on until it is stopped from outside.
    TVoxSwitch vox;
    const TVoxSettings settings = Settings(1, 1);
    EXPECT_EQ(Steps(vox, settings, "L"), "start");
    // With VOX and manual recording both off, quiet blocks are still written but not counted,
    // which is why QuietCount stays at 0; once VOX is back on with timeOff 1, the second quiet
    // block finishes.
    EXPECT_EQ(Steps(vox, settings, "QQQ", false, false), "write write write");
    EXPECT_EQ(vox.QuietCount(), 0);
    EXPECT_EQ(Steps(vox, settings, "QQ"), "write write+finish");
}

TEST(VoxSwitch, StartAsksForThePreRecordAndWritesCarryTheHeldBackSamples)
{
    TVoxSettings settings = Settings(1, 1000, true);
    settings.preRecordSamples = 4410;
    settings.blockSamples = 300000;
    TVoxSwitch vox;
    // The start step's before field carries preRecordSamples.
    const TVoxStep start = vox.Step(-6, settings, true, false);
    EXPECT_EQ(start.action, TVoxAction::Start);
    EXPECT_EQ(start.before, 4410u);
    EXPECT_EQ(Steps(vox, settings, "QQQ"), "write write write");

    // Held back a block at a time, up to half a ring: past it the oldest go.
    const uint32_t expected[] = {300000, 600000, 900000, TVoxSwitch::kMaxHeldBack, TVoxSwitch::kMaxHeldBack};
    // Each held block adds blockSamples, 300000, to HeldBack until kMaxHeldBack is reached; the
    // fourth and fifth holds leave the count at that cap.
    for (const uint32_t heldBack : expected) {
        EXPECT_EQ(vox.Step(-50, settings, true, false).action, TVoxAction::HoldBack);
        EXPECT_EQ(vox.HeldBack(), heldBack);
    }
    EXPECT_EQ(TVoxSwitch::kMaxHeldBack, kRingSamples / 2);
    // A loud block after holds reports the held count in before and empties it, so the loud block
    // after that reports 0.
    const TVoxStep back = vox.Step(-6, settings, true, false);
    EXPECT_EQ(back.action, TVoxAction::WriteHeldBack);
    EXPECT_EQ(back.before, TVoxSwitch::kMaxHeldBack);
    EXPECT_EQ(vox.HeldBack(), 0u);
    EXPECT_EQ(vox.Step(-6, settings, true, false).before, 0u);
}

TEST(VoxSwitch, FailedFileHoldsTheNextStartBackOnlyWhenItIsRetried)
{
    const TVoxSettings settings = Settings(1, 5, true);
    // A run of kRetryHoldBlocks loud blocks, each expected to give wait.
    const std::string hold(TVoxSwitch::kRetryHoldBlocks, 'L');
    std::string waits;
    for (uint32_t i = 0; i < TVoxSwitch::kRetryHoldBlocks; ++i)
        waits += i == 0 ? "wait" : " wait";

    TVoxSwitch vox;
    EXPECT_EQ(Steps(vox, settings, "LQQQQ"), "start write write write hold");
    // A retried failure ends the recording and clears the quiet count and the held-back samples;
    // only after the full hold of waits does a loud block start again.
    vox.FileFailed(true);
    EXPECT_FALSE(vox.Recording());
    EXPECT_EQ(vox.QuietCount(), 0);
    EXPECT_EQ(vox.HeldBack(), 0u);
    EXPECT_EQ(Steps(vox, settings, hold), waits);
    EXPECT_EQ(Steps(vox, settings, "LL"), "start write");

    // Not retried: the switch may fire at the next block.
    vox.FileFailed(false);
    EXPECT_EQ(Steps(vox, settings, "L"), "start");

    // A new binding ends the hold.
    vox.FileFailed(true);
    EXPECT_EQ(Steps(vox, settings, "L"), "wait");
    // Rebind lifts a pending hold at once, so the next loud block starts.
    vox.Rebind();
    EXPECT_EQ(Steps(vox, settings, "L"), "start");
}

TEST(VoxSwitch, StoppedFromOutsideStartsAgainAtTheNextLoudBlock)
{
    TVoxSwitch vox;
    const TVoxSettings settings = Settings(1, 5);
    EXPECT_EQ(Steps(vox, settings, "LQ"), "start write");
    // Stopped ends the recording from outside; a quiet block then gives idle, and with timeOn 1 a
    // single loud block starts.
    vox.Stopped();
    EXPECT_FALSE(vox.Recording());
    EXPECT_EQ(Steps(vox, settings, "QL"), "- start");
}

} // namespace
