// The channel dialog's OK carried out on a live channel: the recording in
// progress ends, the dialog's fields reach the record and the settings file,
// the recorder is bound to the edited device; fields the dialog does not
// edit keep what a remote client set meanwhile.
#include "support/ProgramScope.h"
#include "support/RecordedFiles.h"
#include "support/VoxChannel.h"

#include "channels/ChannelParams.h"
#include "channels/ChannelsObjects.h"
#include "config/Conf.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace {

constexpr uint32_t kTickSamples = 1985; // 90 ms at 22050 Hz

class ChannelDialogOk : public testing::Test {
protected:
    void SetUp() override
    {
        TConf& conf = scope.program.MakeConfiguration();
        scope.program.OpenDevices();
        radio = &scope.AddIdleDevice("radio", 22050);
        radio2 = &scope.AddIdleDevice("radio 2", 11025);
        AddVoxChannel(conf, "one", "radio", dir / "one");
        conf.SaveSettings();
        scope.program.BuildChannels(nullptr);
        recorder = scope.program.Channels()->recChannels.at(0).get();
        // Loud sound until a recording runs; then REC is pressed as well.
        for (int tick = 0; tick < 40 && !recorder->recording; ++tick) {
            radio->rings[0].AppendEach(kTickSamples, [](uint32_t i) { return int16_t(i % 2 ? 16000 : -16000); });
            scope.program.Channels()->Tick();
        }
        recorder->manualRec = true;
    }

    // The record as the dialog returns it: every field it edits changed.
    TConfChannel Edited() const
    {
        TConfChannel c = *recorder->conf;
        c.name = "tower";
        c.deviceName = "radio 2";
        c.stereoChan = 1;
        c.info = " ";
        c.path = (dir / "two").string();
        c.prefix = "p_";
        c.suffix = "_s";
        c.addDate = !c.addDate;
        c.timeOff = 3;
        c.timeOn = 2;
        c.preRecTime = 500;
        c.minDuration = 7;
        c.removeSilence = !c.removeSilence;
        c.recMode = 1;
        c.mp3BitRate = 32;
        c.maxFileMinutes = 15;
        c.tags = !c.tags;
        c.silenceAlarmMinutes = 10080;
        c.openAlarmMinutes = 30;
        c.deadAlarmMinutes = 1;
        return c;
    }

    TProgramScope scope{"apply"};
    const fs::path dir = scope.folder.Path();
    TRecDeviceData* radio = nullptr;
    TRecDeviceData* radio2 = nullptr;
    TRecChannel* recorder = nullptr;
};

TEST_F(ChannelDialogOk, StopsTheRecordingStoresTheEditsSavesThemAndBindsAgain)
{
    ASSERT_TRUE(recorder->recording);
    const TConfChannel edited = Edited();
    TConfChannel& live = *scope.program.Configuration()->ChannelAt(0);
    // A remote client moves the threshold and switches VOX off in the
    // stored record while the dialog is open; the dialog's copy has neither.
    live.level = -33;
    live.recVox = false;
    ASSERT_NE(edited.level, -33);

    ApplyChannelParams(*scope.program.Configuration(), *recorder, edited);

    EXPECT_FALSE(recorder->recording);
    EXPECT_FALSE(recorder->manualRec);
    EXPECT_FALSE(recorder->voxEnabled) << "bound again with VOX as the record has it";
    EXPECT_EQ(FilesUnder(dir / "one").size(), 1u) << "the recording was finished";
    EXPECT_EQ(recorder->device, radio2);
    EXPECT_TRUE(recorder->deviceReady);

    const auto check = [&](const TConfChannel& c, const char* where) {
        SCOPED_TRACE(where);
        EXPECT_EQ(c.name, "tower");
        EXPECT_EQ(c.deviceName, "radio 2");
        EXPECT_EQ(c.stereoChan, 1);
        EXPECT_EQ(c.info, " ");
        EXPECT_EQ(c.path, edited.path);
        EXPECT_EQ(c.prefix, "p_");
        EXPECT_EQ(c.suffix, "_s");
        EXPECT_EQ(c.addDate, edited.addDate);
        EXPECT_EQ(c.timeOff, 3);
        EXPECT_EQ(c.timeOn, 2);
        EXPECT_EQ(c.preRecTime, 500u);
        EXPECT_EQ(c.minDuration, 7u);
        EXPECT_EQ(c.removeSilence, edited.removeSilence);
        EXPECT_EQ(c.recMode, 1);
        EXPECT_EQ(c.mp3BitRate, 32);
        EXPECT_EQ(c.maxFileMinutes, 15u);
        EXPECT_EQ(c.tags, edited.tags);
        EXPECT_EQ(c.silenceAlarmMinutes, 10080);
        EXPECT_EQ(c.openAlarmMinutes, 30);
        EXPECT_EQ(c.deadAlarmMinutes, 1);
        EXPECT_EQ(c.level, -33);
        EXPECT_FALSE(c.recVox);
    };
    check(live, "live");
    TConf saved;
    saved.LoadSettings();
    ASSERT_EQ(saved.channels.size(), 1u);
    check(*saved.ChannelAt(0), "saved");
}

TEST_F(ChannelDialogOk, FailedSaveThrowsAndLeavesTheRecorderStopped)
{
    ASSERT_TRUE(recorder->recording);
    // A folder where the settings file belongs cannot be written over.
    fs::remove(dir / "settings.ini");
    fs::create_directory(dir / "settings.ini");

    EXPECT_THROW(ApplyChannelParams(*scope.program.Configuration(), *recorder, Edited()), std::runtime_error);

    EXPECT_FALSE(recorder->recording);
    EXPECT_FALSE(recorder->manualRec);
    EXPECT_EQ(recorder->device, radio) << "not bound to the edits";
    std::unique_lock<std::recursive_mutex> lock(*scope.program.Configuration()->confLock, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the lock was let go on the way out";
}

} // namespace
