/*
 * Turns the recorder's channels into plain state records and JSON, and implements the board that
 * hands them to the web threads. ReadChannelStates copies each channel's fields into a
 * TChannelState. The tick passes the result to Publish, which swaps in a new shared snapshot under
 * the mutex, so a reader that got the old one from Current keeps it alive until it lets go. Each
 * event stream owns a bounded TEventQueue: Subscribe registers one, Broadcast pushes to a copy of
 * the list taken under the lock, and CloseAll empties the list and wakes every waiting Take.
 */
#include "web/WebBoard.h"

#include "channels/ChannelsObjects.h"
#include "config/Conf.h"
#include "recording/RecChannel.h"
#include "web/WebJson.h"

#include <algorithm>

// The states come out in the order of recChannels, one per channel. The error is read by the same
// index i, so it belongs to that channel.
std::vector<TChannelState> ReadChannelStates(const TChannelsObjects& channels)
{
    std::vector<TChannelState> states;
    states.reserve(channels.recChannels.size());
    for (std::size_t i = 0; i < channels.recChannels.size(); ++i) {
        const TRecChannel& recorder = *channels.recChannels[i];
        TChannelState state;
        state.name = recorder.conf->name;
        state.device = recorder.conf->deviceName;
        state.side = recorder.conf->stereoChan;
        state.levelDb = recorder.levelDb;
        state.thresholdDb = recorder.conf->level;
        state.vox = recorder.voxEnabled;
        state.rec = recorder.manualRec;
        const std::string error = channels.LastError(i);
        // The cases are tried in order, so a device fault wins over recording: a faulty channel
        // shows "lost" even while it records. A ready channel that is not recording is "error"
        // only when LastError has text.
        if (!recorder.deviceFault.empty()) {
            state.state = "lost";
            state.alarms.push_back(recorder.deviceFault);
        } else if (recorder.recording) {
            state.state = "recording";
        } else if (!recorder.deviceReady) {
            state.state = "error";
            state.alarms.push_back("Device not ready: " + recorder.conf->deviceName);
        } else {
            state.state = error.empty() ? "idle" : "error";
        }
        // For a "lost" channel the fault is already in alarms, so an error equal to it is not
        // added twice. Any other error is appended, even when the state is "recording".
        if (!error.empty() && error != recorder.deviceFault)
            state.alarms.push_back(error);
        states.push_back(std::move(state));
    }
    return states;
}

std::string ChannelStatesJson(const std::vector<TChannelState>& states)
{
    TJson list = TJson::array();
    for (const TChannelState& state : states) {
        // A side of 0 becomes "left", and any other value becomes "right".
        list.push_back({
            {"name", state.name},
            {"device", state.device},
            {"side", state.side == 0 ? "left" : "right"},
            {"state", state.state},
            {"levelDb", state.levelDb},
            {"thresholdDb", state.thresholdDb},
            {"vox", state.vox},
            {"rec", state.rec},
            {"alarms", state.alarms},
        });
    }
    return JsonText(list);
}

// ---------------------------------------------------------------- TEventQueue

bool TEventQueue::Push(std::string message)
{
    {
        std::lock_guard guard(mutex_);
        if (closed_)
            return false;
        // With kLimit (64) messages already waiting, the new one is dropped but true is still
        // returned. The caller cannot tell a drop from a delivery; only a closed queue gives
        // false.
        if (messages_.size() >= kLimit)
            return true; // a reader that fell behind misses it
        messages_.push_back(std::move(message));
    }
    // The notify comes after the lock is released, so a woken Take can take the mutex at once.
    changed_.notify_all();
    return true;
}

std::deque<std::string> TEventQueue::Take(std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    // Returns when a message arrives, when the queue closes or when wait runs out. The predicate
    // also covers spurious wakeups.
    changed_.wait_for(lock, wait, [this] { return closed_ || !messages_.empty(); });
    std::deque<std::string> taken;
    // Once closed, any queued messages are left behind and an empty deque comes back, just as
    // after a timeout. A reader needs Closed to tell the two apart.
    if (!closed_)
        taken.swap(messages_);
    return taken;
}

void TEventQueue::Close()
{
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool TEventQueue::Closed() const
{
    std::lock_guard guard(mutex_);
    return closed_;
}

// ---------------------------------------------------------------- TChannelBoard

void TChannelBoard::Publish(std::vector<TChannelState> states)
{
    // The new vector is wrapped before the lock is taken, so the lock covers only the pointer swap
    // and the counter.
    auto next = std::make_shared<const std::vector<TChannelState>>(std::move(states));
    std::lock_guard guard(mutex_);
    current_.swap(next);
    ++generation_;
    // The old snapshot goes when its last reader lets go of it (`next` here).
}

std::shared_ptr<const std::vector<TChannelState>> TChannelBoard::Current() const
{
    std::lock_guard guard(mutex_);
    return current_;
}

std::uint64_t TChannelBoard::Generation() const
{
    std::lock_guard guard(mutex_);
    return generation_;
}

std::shared_ptr<TEventQueue> TChannelBoard::Subscribe(std::size_t limit)
{
    std::lock_guard guard(mutex_);
    // The limit is checked against streams already registered. With a limit of 100 and 100 open,
    // the 101st call gets nullptr.
    if (streams_.size() >= limit)
        return nullptr;
    streams_.push_back(std::make_shared<TEventQueue>());
    return streams_.back();
}

void TChannelBoard::Unsubscribe(const std::shared_ptr<TEventQueue>& queue)
{
    std::lock_guard guard(mutex_);
    // Removes by pointer identity. A queue that is unknown or already removed leaves the list
    // unchanged.
    streams_.erase(std::remove(streams_.begin(), streams_.end(), queue), streams_.end());
}

void TChannelBoard::Broadcast(const std::string& message)
{
    std::vector<std::shared_ptr<TEventQueue>> streams;
    {
        std::lock_guard guard(mutex_);
        // Working on a copy means each Push, which takes its queue's own mutex, runs without the
        // board's mutex held. Subscribe and Unsubscribe are not held up by a broadcast.
        streams = streams_;
    }
    for (const auto& stream : streams)
        stream->Push(message);
}

void TChannelBoard::CloseAll()
{
    std::vector<std::shared_ptr<TEventQueue>> streams;
    {
        std::lock_guard guard(mutex_);
        // Swapping the list out means later Broadcasts reach none of these queues. Close then runs
        // outside the board's lock.
        streams.swap(streams_);
    }
    for (const auto& stream : streams)
        stream->Close();
}

std::size_t TChannelBoard::Streams() const
{
    std::lock_guard guard(mutex_);
    return streams_.size();
}
