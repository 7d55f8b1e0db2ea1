// The event log's lines, caught while the object lives.
#pragma once

#include "platform/EventLog.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class TCaughtLog {
public:
    TCaughtLog()
    {
        // The lambda holds `this`, so the destructor must take the sink off before the object
        // dies.
        SetEventLogSink([this](TLogLevel, const std::string& line) {
            std::lock_guard guard(mutex_);
            lines_.push_back(line);
        });
    }
    ~TCaughtLog() { SetEventLogSink({}); }

    // The lines holding `text`.
    int Count(const std::string& text) const
    {
        std::lock_guard guard(mutex_);
        // A line counts once however often `text` occurs in it, and an empty `text` matches every
        // line.
        return static_cast<int>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
