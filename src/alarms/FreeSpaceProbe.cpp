/*
 * Runs Loop on a thread started in the constructor; the destructor sets stopping_ under the mutex,
 * wakes the condition variable and joins. Readings copies the stored readings under that same
 * mutex.
 */
#include "alarms/FreeSpaceProbe.h"

TFreeSpaceProbe::TFreeSpaceProbe(std::function<std::vector<std::string>()> folders,
                                 std::chrono::milliseconds interval, TFreeSpace freeSpace)
    : folders_(std::move(folders)), interval_(interval), freeSpace_(std::move(freeSpace))
{
    // thread_ is declared last, so every other member is initialised before Loop can run.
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
    // Filled in with the alarm rules.
}
