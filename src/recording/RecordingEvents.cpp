#include "recording/RecordingEvents.h"

#include <algorithm>

int TRecordingEventHub::Subscribe(TListener listener)
{
    std::lock_guard guard(mutex_);
    listeners_.emplace_back(nextId_, std::move(listener));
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
