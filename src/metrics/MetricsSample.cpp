/*
 * Copies the recorders' and devices' current state into a metrics sample, so that TMetrics works
 * only on its own copies.
 */
#include "metrics/MetricsSample.h"

#include "capture/RecDevices.h"
#include "channels/ChannelsObjects.h"
#include "config/Conf.h"
#include "recording/RecChannel.h"

void ReadChannelSamples(const TChannelsObjects& channels, TMetricsSample& sample)
{
    sample.channels.clear();
    sample.channels.reserve(channels.recChannels.size());
    for (const auto& recorder : channels.recChannels) {
        TChannelSample channel;
        channel.name = recorder->conf->name;
        channel.levelDb = recorder->levelDb;
        channel.recording = recorder->recording;
        channel.vox = recorder->voxEnabled;
        channel.errors = recorder->errors;
        sample.channels.push_back(std::move(channel));
    }
    sample.devices.clear();
    // devices was cleared above, so with no device set the sample carries channels only and no
    // stale devices.
    if (channels.devices == nullptr)
        return;
    for (const auto& item : channels.devices->items) {
        TDeviceSample device;
        device.name = item->name;
        // A device is up only when it is ready and not lost.
        device.up = item->ready && !item->lost;
        device.overruns = item->overruns.load(std::memory_order_relaxed);
        sample.devices.push_back(std::move(device));
    }
}
