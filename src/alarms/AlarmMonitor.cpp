/*
 * ReadAlarmInputs copies only the alarm settings and minFreeMB, leaving every list empty; Step
 * raises and clears nothing.
 */
#include "alarms/AlarmMonitor.h"

#include "channels/ChannelsObjects.h"
#include "storage/Storage.h"

TAlarmInputs ReadAlarmInputs(const TConf& conf, const TChannelsObjects&, const TFreeSpaceProbe*, TStorage*)
{
    TAlarmInputs inputs;
    inputs.settings = conf.alarms;
    inputs.minFreeMB = conf.storage.minFreeMB;
    return inputs;
}

void TAlarmMonitor::Step(const TAlarmInputs&, int64_t, std::time_t)
{
}
