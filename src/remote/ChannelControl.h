// What the remote-control layer needs of the program, so that it depends on
// no process-wide object.
#pragma once

class TConf;
class TChannelsObjects;
class TAlarmBook;

// What a remote session steers: the configuration and the live channel set.
class TChannelControl {
public:
    virtual ~TChannelControl() = default;
    virtual TConf* Configuration() const = 0;        // nullptr before it is loaded
    virtual TChannelsObjects* Channels() const = 0;  // nullptr before it is built
    virtual TAlarmBook* Alarms() const { return nullptr; } // nullptr: no alarms kept
};
