// settings.ini in the working folder with Radio A in use, remote control off
// and one channel "one" on Radio A's left side recording WAV into
// `channelPath` (no pre-record, no minimum length, no date folders), plus
// whatever `edit` changes.
#pragma once

#include "config/Conf.h"

#include <filesystem>
#include <functional>
#include <memory>

inline void WriteOneChannelSettings(const std::filesystem::path& channelPath,
                                    const std::function<void(TConf&)>& edit = {})
{
    TConf conf;
    conf.LoadSettings();
    conf.remoteEnabled = false;
    auto device = std::make_unique<TConfDevice>();
    device->name = "Radio A";
    conf.devices.push_back(std::move(device));
    conf.channels.push_back(std::make_unique<TConfChannel>());
    conf.InitNewChannel(0);
    TConfChannel& channel = *conf.channels.back();
    channel.name = "one";
    channel.deviceName = "Radio A";
    channel.path = channelPath.string();
    channel.recMode = 0;
    channel.minDuration = 0;
    channel.preRecTime = 0;
    channel.addDate = false;
    if (edit)
        edit(conf);
    conf.SaveSettings();
}
