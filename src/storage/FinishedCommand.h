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
//
// The same runner serves other events with a job of their own (the alarm
// command: AlarmJob), told apart in the log by its texts.
#pragma once

#include "recording/RecordingEvents.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// One run to make: the variables it adds to the program's environment
// (which loses any KESTROVA_ variables of its own first), and what it is
// for, named in the log where a run could not start ("" for nothing).
struct TCommandJob {
    std::vector<std::string> env;
    std::string what;
};

// The job of a Finished event; nothing for any other.
std::optional<TCommandJob> FinishedJob(const TRecordingEvent& event);
// The job of an alarm's edge (AlarmRaised, AlarmCleared); nothing for any
// other event:
//   KESTROVA_ALARM_KIND     silence, device_lost, ...
//   KESTROVA_ALARM_SUBJECT  the channel, device or folder
//   KESTROVA_ALARM_TEXT     the alarm's text
//   KESTROVA_ALARM_STATE    raised or cleared
//   KESTROVA_ALARM_SINCE    when it was raised, as KESTROVA_START
std::optional<TCommandJob> AlarmJob(const TRecordingEvent& event);

// How a runner's runs are named in the log.
struct TCommandTexts {
    std::string one = "Command for finished recording";            // + " <what> could not start", + " failed ..."
    std::string notRun = "Command for finished recordings not run"; // + ": <why the line is wrong>"
    std::string many = "commands for finished recordings";          // "<n> ... not run: shutting down"
};
TCommandTexts AlarmCommandTexts();

class TFinishedCommand {
public:
    using TJobOf = std::function<std::optional<TCommandJob>(const TRecordingEvent&)>;

    // `command` is asked when a command is about to start: the command line,
    // empty for none. `jobOf` turns an event into a run, or into nothing;
    // it is called where the event is published, so it only copies.
    explicit TFinishedCommand(std::function<std::string()> command, TCommandLimits limits = {},
                              TJobOf jobOf = FinishedJob, TCommandTexts texts = {});
    ~TFinishedCommand(); // Stop()

    TFinishedCommand(const TFinishedCommand&) = delete;
    TFinishedCommand& operator=(const TFinishedCommand&) = delete;

    // Queues a run for an event that has a job; other events are ignored.
    // Any thread that publishes, under the event hub's lock.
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
    void Launch(const TCommandJob& job);
    void Reap();

    std::function<std::string()> command_;
    TCommandLimits limits_;
    TJobOf jobOf_;
    TCommandTexts texts_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TCommandJob> queue_;
    std::vector<TRun> running_; // worker thread only, counted in runningCount_
    int runningCount_ = 0;
    bool stop_ = false;
    std::chrono::steady_clock::time_point stopDeadline_;
    std::thread thread_;
};
