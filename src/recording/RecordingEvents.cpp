/*
 * Keeps the program's single event hub, whose listeners are stored as pairs with the id Subscribe
 * returned, all under one mutex, and makes random recording ids.
 */
#include "recording/RecordingEvents.h"

#include <algorithm>
#include <cstdio>
#include <random>

int TRecordingEventHub::Subscribe(TListener listener)
{
    std::lock_guard guard(mutex_);
    listeners_.emplace_back(nextId_, std::move(listener));
    // Ids count up from 1 and are never handed out twice, so a stale id passed to Unsubscribe
    // erases nothing.
    return nextId_++;
}

void TRecordingEventHub::Unsubscribe(int id)
{
    std::lock_guard guard(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void TRecordingEventHub::Publish(const TRecordingEvent& event)
{
    std::lock_guard guard(mutex_);
    for (const auto& [id, listener] : listeners_)
        listener(event);
}

TRecordingEventHub& RecordingEvents()
{
    static TRecordingEventHub hub;
    return hub;
}

std::string NewRecordingId()
{
    static std::mutex mutex;
    // Seeded once, on the first call, from four random_device draws.
    static std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::lock_guard guard(mutex);
    char text[33];
    // Two 64-bit draws, each as 16 zero-padded hex digits, fill exactly 32 characters plus the
    // terminator.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return text;
}
