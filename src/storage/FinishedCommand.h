// The command run for each finished recording. The recorder's thread only
// queues the event; a thread of the runner's own starts the program
// directly (no shell: storage/CommandWords.h), at most a few at once, and
// watches them. What the recording was reaches the program in its
// environment, never in its command line:
//   KESTROVA_FILE     absolute path of the recording
//   KESTROVA_CHANNEL  channel name
//   KESTROVA_START, KESTROVA_END  local time, ISO 8601 with the UTC offset
//   KESTROVA_SECONDS  sound in the file, one decimal
//   KESTROVA_PEAK_DB  the loudest block, whole dB
// A program that cannot be started, ends with a status other than 0 or by a
// signal, or runs past the time limit is logged; past the limit its process
// group is killed. Recordings deleted as too short run nothing.
#pragma once

#include "recording/RecordingEvents.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

struct TCommandLimits {
    int maxRunning = 4;
    std::chrono::milliseconds timeLimit = std::chrono::minutes(10);
    // At Stop, how long running and queued commands still get.
    std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
};

class TFinishedCommand {
public:
    // `command` is asked when a command is about to start: the command line,
    // empty for none.
    explicit TFinishedCommand(std::function<std::string()> command, TCommandLimits limits = {});
    ~TFinishedCommand(); // Stop()

    TFinishedCommand(const TFinishedCommand&) = delete;
    TFinishedCommand& operator=(const TFinishedCommand&) = delete;

    // Queues a run for a Finished event; other events are ignored. Any
    // thread that publishes, under the event hub's lock.
    void Add(const TRecordingEvent& event);

    // Waits until nothing is queued or running; false on time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Starts nothing new after the grace: what is still queued then is
    // logged as not run, and what still runs is left running on its own.
    void Stop();

    // Commands running now.
    int Running();

private:
    struct TRun {
        pid_t pid = -1;
        std::string program; // for the log: the command's first word only
        std::chrono::steady_clock::time_point deadline;
    };

    void Loop();
    void Launch(const TRecordingEvent& event);
    void Reap();

    std::function<std::string()> command_;
    TCommandLimits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TRecordingEvent> queue_;
    std::vector<TRun> running_; // worker thread only, counted in runningCount_
    int runningCount_ = 0;
    bool stop_ = false;
    std::chrono::steady_clock::time_point stopDeadline_;
    std::thread thread_;
};
