#include "alarms/FreeSpaceProbe.h"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TFreeSpaceProbe::TFreeSpaceProbe(std::function<std::vector<std::string>()> folders,
                                 std::chrono::milliseconds interval, TFreeSpace freeSpace)
    : folders_(std::move(folders)), interval_(interval), freeSpace_(std::move(freeSpace))
{
    thread_ = std::thread([this] { Loop(); });
}

TFreeSpaceProbe::~TFreeSpaceProbe()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::vector<TFreeSpaceReading> TFreeSpaceProbe::Readings() const
{
    std::lock_guard lock(mutex_);
    return readings_;
}

void TFreeSpaceProbe::Loop()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        std::vector<TFreeSpaceReading> readings;
        std::vector<dev_t> seen;
        for (const std::string& folder : folders_()) {
            if (folder.empty())
                continue;
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                continue; // not made yet, or gone: nothing to tell of it
            struct stat st{};
            if (::fstat(fd, &st) == 0 && std::find(seen.begin(), seen.end(), st.st_dev) == seen.end()) {
                if (const std::optional<uint64_t> free = freeSpace_(fd)) {
                    seen.push_back(st.st_dev);
                    readings.push_back({folder, *free});
                }
            }
            ::close(fd);
        }
        lock.lock();
        readings_ = std::move(readings);
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}
