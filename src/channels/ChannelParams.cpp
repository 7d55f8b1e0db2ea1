/*
 * Carries out the dialog's edits in three steps, each under its own hold of the Configuration
 * lock: stop the recorder, copy the edited fields into its record and save, then bind. The lock is
 * released between steps, so other holders of it may run in between and see the recorder stopped
 * before the new fields arrive.
 */
#include "channels/ChannelParams.h"

#include "config/Conf.h"
#include "platform/NamedLock.h"
#include "recording/RecChannel.h"

void ApplyChannelParams(TConf& conf, TRecChannel& recorder, const TConfChannel& edited)
{
    {
        TLockGuard guard(conf.confLock);
        recorder.voxEnabled = false;
        recorder.manualRec = false;
        recorder.StopRecording();
    }
    {
        TLockGuard guard(conf.confLock);
        TConfChannel& live = *recorder.conf;
        live.name = edited.name;
        live.stereoChan = edited.stereoChan;
        live.info = edited.info;
        live.deviceName = edited.deviceName;
        live.path = edited.path;
        live.prefix = edited.prefix;
        live.suffix = edited.suffix;
        live.addDate = edited.addDate;
        live.timeOff = edited.timeOff;
        live.timeOn = edited.timeOn;
        live.preRecTime = edited.preRecTime;
        live.minDuration = edited.minDuration;
        live.removeSilence = edited.removeSilence;
        live.recMode = edited.recMode;
        live.mp3BitRate = edited.mp3BitRate;
        live.maxFileMinutes = edited.maxFileMinutes;
        live.tags = edited.tags;
        live.silenceAlarmMinutes = edited.silenceAlarmMinutes;
        live.openAlarmMinutes = edited.openAlarmMinutes;
        live.deadAlarmMinutes = edited.deadAlarmMinutes;
        // Saved under the same hold as the copy, so the file gets exactly the fields just written.
        conf.SaveSettings();
    }
    {
        TLockGuard guard(conf.confLock);
        recorder.Bind();
    }
}
