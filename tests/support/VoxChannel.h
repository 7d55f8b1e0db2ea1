// A channel record for tests that record through the channel set: on
// `device`, voice-operated at -20 dB with an attack of one block and a hang
// time of eight, no pre-record, no minimum length, every quiet block kept,
// into `path`.
#pragma once

#include "config/Conf.h"

#include <filesystem>
#include <memory>
#include <string>

inline TConfChannel& AddVoxChannel(TConf& conf, const std::string& name, const std::string& device,
                                   const std::filesystem::path& path, uint8_t side = 0, uint8_t recMode = 0)
{
    conf.channels.push_back(std::make_unique<TConfChannel>());
    conf.InitNewChannel(static_cast<int>(conf.channels.size()) - 1);
    TConfChannel& c = *conf.channels.back();
    c.name = name;
    c.deviceName = device;
    c.stereoChan = side;
    c.recVox = true;
    c.level = -20;
    c.timeOn = 1;
    c.timeOff = 8;
    c.preRecTime = 0;
    c.minDuration = 0;
    c.removeSilence = false;
    c.path = path.string();
    c.recMode = recMode;
    c.mp3BitRate = 24;
    return c;
}
