// Deleting finished recordings by age and to keep free space on the disk:
// one pass over the channels' folders, and the thread that runs a pass at
// start and every few minutes after.
//
// Only recordings are deleted: regular files in a channel's folder or in a
// day folder (yyyy_MM_dd) right below it whose name follows that channel's
// naming (recording/RecordingNames.h), and only while no one holds them
// locked (an open recording is). Then day folders of past days that the
// pass left empty. The configured channel folder itself may be a symbolic
// link; nothing below it is followed: a day folder or file that is a link
// is left alone, and every step goes by descriptor, so a folder swapped for
// a link while the pass runs cannot lead it elsewhere.
#pragma once

#include "recording/RecordingNames.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

struct TKeptChannel {
    std::string name;
    std::string device;
    std::string path; // the channel's folder, as configured
    TRecordingNaming naming;
    int side = 0;     // of the device: 0 left, 1 right
    std::string info{}; // the channel's info text, for the rows of files found on disk
};

struct TRetentionRules {
    int32_t keepDays = 0;  // older recordings go; 0 = kept whatever their age
    int32_t minFreeMB = 0; // the oldest go while less is free; 0 = off
    std::vector<TKeptChannel> channels;

    bool Active() const { return keepDays > 0 || minFreeMB > 0; }
};

// Bytes free to the program on the file system of an open folder; nothing
// when it cannot be told.
using TFreeSpace = std::function<std::optional<uint64_t>(int folderFd)>;
std::optional<uint64_t> FreeSpaceOf(int folderFd);

struct TDeletedRecording {
    std::string channel;
    std::string file; // the channel's path as configured, then day folder and name
};

class TRetention {
public:
    TFreeSpace freeSpace = FreeSpaceOf;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    // Whether a recording (named as TDeletedRecording::file) is under a
    // legal hold: it is never deleted. Asked for each file about to go, so
    // it must not wait long. Empty: nothing is held.
    std::function<bool(const std::string& file)> isProtected;

    // One pass: recordings older than keepDays, then on each file system
    // holding a channel folder the oldest recordings of its channels while
    // less than minFreeMB is free. Each deletion is logged and published as
    // a Deleted recording event. Returns what it deleted; once `stop` is set
    // it ends before the next file.
    std::vector<TDeletedRecording> Run(const TRetentionRules& rules, const std::atomic<bool>& stop);

    // The folders (one per file system, its first channel folder) that the
    // last passes found short of minFreeMB with nothing left to delete.
    std::vector<std::string> ShortFolders() const;

private:
    // Whether `file` is held; tells of it the first time.
    bool Held(const std::string& channel, const std::string& file);

    // File systems found short of space with nothing left to delete, and
    // told so once, with the folder they were found by.
    std::map<dev_t, std::string> short_;
    // Held recordings that were due to go, and told so once.
    std::set<std::string> held_;
};

class TStorageKeeper {
public:
    static constexpr std::chrono::milliseconds kInterval = std::chrono::minutes(5);

    // `rules` is asked afresh before each pass (under the configuration's
    // lock, by the caller's function); the passes run on a thread of the
    // keeper's own.
    TStorageKeeper(std::function<TRetentionRules()> rules, TRetention retention = {},
                   std::chrono::milliseconds interval = kInterval);
    ~TStorageKeeper(); // Stop()

    TStorageKeeper(const TStorageKeeper&) = delete;
    TStorageKeeper& operator=(const TStorageKeeper&) = delete;

    // Ends the thread; a pass under way ends before its next file.
    void Stop();

    // Passes completed so far.
    int Passes() const;
    // Waits until `count` passes are complete; false on time-out.
    bool WaitForPasses(int count, std::chrono::milliseconds timeout) const;
    // Any thread: the folders the last pass could not free minFreeMB on.
    std::vector<std::string> ShortFolders() const;

private:
    void Loop();

    std::function<TRetentionRules()> rules_;
    TRetention retention_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> stop_{false};
    int passes_ = 0;
    // A leaf: held only to copy the list.
    mutable std::mutex shortMutex_;
    std::vector<std::string> shortFolders_;
    std::thread thread_;
};
