// What the tick copies out of the channel set for the metrics: each
// channel's level, state and failures, each device's state and overruns.
#pragma once

#include "metrics/Metrics.h"

class TChannelsObjects;

// Fills `sample.channels` and `sample.devices`. Copies only; the caller
// holds confLock, then channelsLock.
void ReadChannelSamples(const TChannelsObjects& channels, TMetricsSample& sample);
