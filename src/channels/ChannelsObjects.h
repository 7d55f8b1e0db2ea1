// The set of live channel objects: one recorder and one indicator row per
// configured channel, in the configuration's order, driven by the program's
// 90 ms tick.
#pragma once

#include "platform/NamedLock.h"
#include "recording/RecChannel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// What the set needs of a row: a refresh once per tick.
class TChannelRow {
public:
    virtual ~TChannelRow() = default;
    virtual void Refresh() = 0;
    // The channel's device was away and is back: "Устройство отсутствовало
    // 14:02:10–14:03:55", until the channel's next transmission starts;
    // empty otherwise. Given before every Refresh.
    virtual void ShowOutage(const std::string& text) { (void)text; }
    // Puts this row's controls after those of `previous`, the row above, in
    // the keyboard's order.
    virtual void FollowRow(TChannelRow& previous) { (void)previous; }
};

// What the set needs of the panel that carries the rows. The main window
// provides it; without a panel the set builds recorders only.
class TChannelPanel {
public:
    virtual ~TChannelPanel() = default;
    // Height of the panel for `channelCount` rows: channelCount * 32 + 3.
    virtual void SetChannelCount(int channelCount) = 0;
    virtual std::unique_ptr<TChannelRow> MakeRow(TRecChannel* recChannel, int index) = 0;
};

class TChannelsObjects {
public:
    // The channels are those of `conf`, which must outlive the set.
    explicit TChannelsObjects(TConf& conf);
    ~TChannelsObjects();

    TChannelsObjects(const TChannelsObjects&) = delete;
    TChannelsObjects& operator=(const TChannelsObjects&) = delete;

    std::vector<std::unique_ptr<TRecChannel>> recChannels;
    std::vector<std::unique_ptr<TChannelRow>> indicators;
    TChannelPanel* panel = nullptr; // not owned
    TRecDevices* devices = nullptr; // the capture set the recorders bind in; not owned
    TNamedLock channelsLock;        // "Kestrova-channels-" + pid

    // Lock order: Configuration lock, then Channel-set lock. Build, Clear and
    // Tick take both, so a remote command never sees a half-built set.
    void Build();
    void Clear();
    // Tick at the monotonic clock's time; Tick(nowMs) takes it from the
    // caller. The capture set is watched first: the channels of a device
    // that is lost finish their files and wait, those of one that is
    // restored are bound to it again.
    void Tick();
    void Tick(int64_t nowMs);
    // Rows refreshed by the last Tick (a deletion ends a tick early).
    int RowsRefreshed() const { return rowsRefreshed_; }
    // Caller holds channelsLock (or confLock).
    int IndexOfName(const std::string& name) const;
    // The failure last reported for the channel at `position` and not yet
    // followed by a recording; empty when none. Caller holds channelsLock.
    std::string LastError(size_t position) const
    {
        return position < reported_.size() ? reported_[position] : std::string();
    }

private:
    TConf& conf_;
    int rowsRefreshed_ = 0;

    void DeleteChannel(size_t position);
    // Carries out what the capture set's watch found; failures to pass on
    // are added to `news`.
    void WatchDevices(int64_t nowMs, std::string& news);

    // The last failure reported for each channel, so that one that comes
    // back at every block (a file name that cannot be made) is told once.
    // Forgotten when the channel has a file open again, and at a rebuild.
    std::vector<std::string> reported_;
    // The last notice told for each channel: once per channel and rebuild.
    std::vector<std::string> noticed_;
    // When each lost device went ("14:02:10"), by device name, until it is back.
    std::map<std::string, std::string> lostAt_;
    // The outage each channel's row tells, by the channel's record (records
    // outlive a rebuild), until the channel records again.
    std::map<const TConfChannel*, std::string> outages_;
};
