// The channels as the web page shows them, and the news it streams: a
// snapshot of every channel that the tick publishes and the web threads
// read without touching the channel set, and the calls finished since,
// handed to every open event stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TConf;
class TChannelsObjects;

struct TChannelState {
    std::string name;
    std::string device;
    int side = 0;                 // 0 left, 1 right
    std::string state;            // "idle", "recording", "error" or "lost"
    int levelDb = -100;
    int thresholdDb = 0;
    bool vox = false;
    bool rec = false;
    std::vector<std::string> alarms; // what is wrong, in the words of the event log
};

// The states of the running set. The caller holds the Configuration lock
// and the Channel-set lock (the tick has them at hand).
std::vector<TChannelState> ReadChannelStates(const TChannelsObjects& channels);

// The channels as JSON: [{"name":…,"device":…,…}, …].
std::string ChannelStatesJson(const std::vector<TChannelState>& states);

// One message of an event stream, already in the stream's form.
class TEventQueue {
public:
    static constexpr std::size_t kLimit = 64;

    // False once the queue has been closed.
    bool Push(std::string message);
    // What waits, or nothing after `wait`; empty also once closed.
    std::deque<std::string> Take(std::chrono::milliseconds wait);
    void Close();
    bool Closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    bool closed_ = false;
};

class TChannelBoard {
public:
    TChannelBoard() = default;
    TChannelBoard(const TChannelBoard&) = delete;
    TChannelBoard& operator=(const TChannelBoard&) = delete;

    // The tick: the channels as they are now. Never waits for a reader
    // beyond swapping a pointer.
    void Publish(std::vector<TChannelState> states);
    std::shared_ptr<const std::vector<TChannelState>> Current() const;
    // How many times Publish ran; 0 before the first.
    std::uint64_t Generation() const;

    // The event streams: each has a queue that Broadcast fills. Subscribe
    // is refused (nullptr) beyond `limit` open streams.
    std::shared_ptr<TEventQueue> Subscribe(std::size_t limit);
    void Unsubscribe(const std::shared_ptr<TEventQueue>& queue);
    // One message to every stream; a stream whose queue is full loses it.
    void Broadcast(const std::string& message);
    // Ends every stream (the server stops).
    void CloseAll();
    std::size_t Streams() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<TChannelState>> current_ = std::make_shared<std::vector<TChannelState>>();
    std::uint64_t generation_ = 0;
    std::vector<std::shared_ptr<TEventQueue>> streams_;
};
