// The bookkeeping that every real capture layer keeps the same way: which
// devices are initialised, which one is current, and the started streams by
// handle. The layer itself knows how to close one of its streams; it passes
// that in where a stream ends.
//
// `TStream` has `uint32_t handle`, `int32_t device` and `bool stopped`. Not
// thread-safe: the layer calls it under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

template <typename TStream>
class TCaptureStreams {
public:
    void Init(int32_t device)
    {
        initialised.insert(device);
        current = device;
    }

    // Makes an initialised device the current one.
    bool Select(uint32_t device)
    {
        const auto d = static_cast<int32_t>(device);
        if (d < 0 || !initialised.count(d))
            return false;
        current = d;
        return true;
    }

    int32_t Current() const { return current; }

    // The handle the next Add gives; streams are told it before they start.
    uint32_t NextHandle() const { return nextHandle; }

    // Keeps a started stream (its handle NextHandle()) and returns the handle.
    uint32_t Add(std::unique_ptr<TStream> stream)
    {
        const uint32_t handle = nextHandle++;
        if (nextHandle == 0)
            nextHandle = 1;
        streams[handle] = std::move(stream);
        return handle;
    }

    // The stream of `handle` unless it is unknown or was stopped by us.
    TStream* Running(uint32_t handle)
    {
        auto it = streams.find(handle);
        return it == streams.end() || it->second->stopped ? nullptr : it->second.get();
    }

    // Closes and forgets the stream of `handle`; false when unknown.
    template <typename Close>
    bool Remove(uint32_t handle, Close close)
    {
        auto it = streams.find(handle);
        if (it == streams.end())
            return false;
        close(*it->second);
        streams.erase(it);
        return true;
    }

    // Closes and forgets the current device's streams, then the device.
    template <typename Close>
    bool FreeCurrent(Close close)
    {
        if (current < 0)
            return false;
        for (auto it = streams.begin(); it != streams.end();) {
            if (it->second->device == current) {
                close(*it->second);
                it = streams.erase(it);
            } else {
                ++it;
            }
        }
        initialised.erase(current);
        current = -1;
        return true;
    }

    // Runs `action` on every stream kept, stopped ones included.
    template <typename Action>
    void ForEach(Action action)
    {
        for (auto& entry : streams)
            action(*entry.second);
    }

    void Clear() { streams.clear(); }
    bool Empty() const { return streams.empty(); }

private:
    std::set<int32_t> initialised;
    int32_t current = -1;
    uint32_t nextHandle = 1;
    std::map<uint32_t, std::unique_ptr<TStream>> streams;
};
