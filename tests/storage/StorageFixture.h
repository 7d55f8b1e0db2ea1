// A working folder with channel folders, files made with a given age, and
// the event log and recording events caught for the test to look at.
#pragma once

#include "support/WaitUntil.h"
#include "support/WorkFolder.h"

#include "platform/EventLog.h"
#include "recording/RecordingEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

class StorageFixture : public ::testing::Test {
protected:
    // The subscription is built first, in the initializer list, so recording events can arrive
    // before the log sink is set in the body. Each event is appended under mutex_, because a
    // publisher may call from another thread.
    StorageFixture()
        : events_([this](const TRecordingEvent& event) {
              std::lock_guard guard(mutex_);
              events.push_back(event);
          })
    {
        // This replaces whatever sink was installed, so only one fixture or TCaughtLog can catch
        // lines at a time.
        SetEventLogSink([this](TLogLevel, const std::string& line) {
            std::lock_guard guard(mutex_);
            log.push_back(line);
        });
    }
    // An empty function takes the sink off, so the log never calls into a freed fixture.
    ~StorageFixture() override { SetEventLogSink({}); }

    fs::path Dir() const { return folder.Path(); }

    // A file of `bytes` bytes whose mtime lies `daysOld` days back.
    static void MakeFile(const fs::path& path, double daysOld = 0, size_t bytes = 16)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        SetAge(path, daysOld);
    }

    static void SetAge(const fs::path& path, double daysOld)
    {
        // Fractional days count: 0.5 gives 43200 seconds back, and the cast drops any fraction of
        // a second.
        const auto when = std::time(nullptr) - static_cast<std::time_t>(daysOld * 24 * 60 * 60);
        const timespec times[2] = {{when, 0}, {when, 0}};
        // Both access and modification time are set. AT_SYMLINK_NOFOLLOW dates a link itself
        // rather than its target. A failing ASSERT here leaves only SetAge, not the test.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // symlink_status also finds a dangling link, which exists() would miss.
    static bool Present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

    // Returns a copy taken under the lock, so the test can iterate while callbacks keep appending.
    std::vector<std::string> LogLines()
    {
        std::lock_guard guard(mutex_);
        return log;
    }
    std::vector<TRecordingEvent> Events()
    {
        std::lock_guard guard(mutex_);
        return events;
    }

    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return WaitUntil(condition, timeout);
    }

    TWorkFolder folder{"storage"};

private:
    std::mutex mutex_;
    std::vector<std::string> log;
    std::vector<TRecordingEvent> events;
    // It is declared last so it is destroyed first, which ends callbacks before events and mutex_
    // go away.
    TRecordingEventSubscription events_;
};
