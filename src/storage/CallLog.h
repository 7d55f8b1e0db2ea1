// The daily call log: one CSV file per day, calls-yyyy_MM_dd.csv, with a
// line for every recording that ended (finished, or deleted as too short).
// The recorder's thread only queues the event; a thread of the log's own
// writes the lines and syncs them, so the tick never waits on the disk.
#pragma once

#include "recording/RecordingEvents.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A CSV field: quoted, with its quotes doubled, when it holds a comma, a
// quote, a line break or a leading or trailing blank; as it is otherwise.
std::string CsvField(std::string_view text);

// "channel,start,end,seconds,file,peak_db" and the line for one event, both
// ending with "\n". The channel and file cells get a leading "'" when they
// begin with "=", "+", "-", "@", a tab or a CR, so that a spreadsheet does
// not take them for a formula; the numbers (peak_db "-12") are left alone.
std::string CallLogHeader();
std::string CallLogLine(const TRecordingEvent& event);

// calls-yyyy_MM_dd.csv for the local day of `start`.
std::string CallLogName(std::time_t start);

// The folder the log goes to: `callLogPath` when set, else the folder that
// holds the first channel's folder ("Records" -> ".", "/srv/rec/radio1" ->
// "/srv/rec"), else the working folder. The channel's folder is the one the
// settings file gave at load (TConf::loadedFirstChannelPath).
std::string CallLogFolder(const std::string& callLogPath, const std::string& firstChannelPath);

class TCallLog {
public:
    // `folder` is asked before each batch of lines is written: the folder,
    // or nothing while the log is off (the lines of that time are dropped).
    explicit TCallLog(std::function<std::optional<std::string>()> folder);
    ~TCallLog(); // Stop()

    TCallLog(const TCallLog&) = delete;
    TCallLog& operator=(const TCallLog&) = delete;

    // Queues a line for a Finished or DeletedShort event; others are
    // ignored. Never touches the disk. Any thread that publishes, under the
    // event hub's lock.
    void Add(const TRecordingEvent& event);

    // Waits until every line queued before the call is written (or failed).
    void Flush();

    // Writes what is queued and ends the thread.
    void Stop();

    // Lines that could not be written are kept and tried again, up to this
    // many; beyond, the oldest are dropped with a log line.
    static constexpr size_t kMaxPending = 10000;

private:
    void Loop();
    // Writes the pending lines of each file; keeps those that fail.
    void WritePending(const std::string& folder);

    std::function<std::optional<std::string>()> folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TRecordingEvent> queue_;
    uint64_t queued_ = 0;  // events queued so far
    uint64_t handled_ = 0; // ... and taken care of
    bool stop_ = false;
    // Worker thread only: lines waiting for their file, by file name.
    std::map<std::string, std::vector<std::string>> pending_;
    size_t pendingLines_ = 0;
    std::thread thread_;
};
