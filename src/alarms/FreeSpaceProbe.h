// Free space on the file systems of the channel folders, read on a thread of
// its own every few seconds, so that a slow or hung file system never holds
// up the tick.
#pragma once

#include "storage/Retention.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TFreeSpaceReading {
    std::string path; // the first channel folder on this file system
    uint64_t freeBytes = 0;
};

class TFreeSpaceProbe {
public:
    static constexpr std::chrono::seconds kInterval{10};

    // `folders` gives the channel folders at each look (it takes confLock
    // itself, only to copy them).
    TFreeSpaceProbe(std::function<std::vector<std::string>()> folders,
                    std::chrono::milliseconds interval = kInterval, TFreeSpace freeSpace = FreeSpaceOf);
    ~TFreeSpaceProbe(); // stops and joins
    TFreeSpaceProbe(const TFreeSpaceProbe&) = delete;
    TFreeSpaceProbe& operator=(const TFreeSpaceProbe&) = delete;

    // Any thread: one reading per file system, from the last look.
    std::vector<TFreeSpaceReading> Readings() const;

private:
    void Loop();

    std::function<std::vector<std::string>()> folders_;
    std::chrono::milliseconds interval_;
    TFreeSpace freeSpace_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<TFreeSpaceReading> readings_;
    std::thread thread_;
};
