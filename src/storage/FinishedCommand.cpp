/*
 * Turns recording and alarm events into program runs. Add calls the job function on the publishing
 * thread and queues the job. One worker thread (Loop) starts jobs through Launch while fewer than
 * maxRunning run, and polls them with Reap every kPollEvery, killing a process group that passes
 * its deadline. `mutex_` guards the queue, the stop state and `runningCount_`; only the worker
 * touches `running_`, and it copies the size into `runningCount_` after each launch and reap so
 * that WaitIdle and Running can read it. Stop sets a deadline stopGrace ahead and joins the
 * worker, which ends once nothing is left or the deadline passes.
 */
#include "storage/FinishedCommand.h"

#include "platform/EventLog.h"
#include "storage/CallFields.h"
#include "storage/CommandWords.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's own environment, copied afresh for each child.
extern char** environ;

namespace {

// How often running commands are looked at.
constexpr std::chrono::milliseconds kPollEvery{20};

// Formats a span for the log with one decimal: 1500 ms gives "1.5 s".
std::string Seconds(std::chrono::milliseconds span)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(span.count()) / 1000);
    return text;
}

// The program's environment less any KESTROVA_ variables, then the job's.
std::vector<std::string> Environment(const TCommandJob& job)
{
    std::vector<std::string> env;
    // Variables with the job variables' prefix are dropped, so the only ones of that name the
    // child sees are the job's, which are appended last.
    for (char** var = environ; var != nullptr && *var != nullptr; ++var)
        if (std::strncmp(*var, "KESTROVA_", 9) != 0)
            env.emplace_back(*var);
    env.insert(env.end(), job.env.begin(), job.env.end());
    return env;
}

// A null-ended pointer array for posix_spawn. The pointers point into `texts`, so `texts` must
// outlive the result and stay unchanged while it is used.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `words` in a process group of its own, stdin from /dev/null, no
// descriptor but stdout and stderr inherited, signals as at a fresh start.
// Returns 0 or an errno value.
int Spawn(std::vector<std::string>& words, std::vector<std::string>& env, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes every descriptor above stderr in the child, so it inherits only stdin, stdout and
    // stderr.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Every signal is reset to its default action in the child. SIGKILL and SIGSTOP are taken out
    // of the set because their actions cannot be changed.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child lead a new group numbered by its own pid. Reap relies on this to
    // kill the child and everything it started with kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
    // An empty mask, so that a signal blocked in this program is not left blocked in the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<char*> argv = Pointers(words);
    std::vector<char*> envp = Pointers(env);
    // A name without "/" is looked up in PATH, as a shell would.
    const bool bare = words[0].find('/') == std::string::npos;
    // Both calls return the error number rather than setting errno, and that number is what the
    // caller logs.
    const int err = bare ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                         : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

} // namespace

std::optional<TCommandJob> FinishedJob(const TRecordingEvent& event)
{
    // A DeletedShort or any other event yields no job.
    if (event.kind != TRecordingEventKind::Finished)
        return std::nullopt;
    const TCallFields f = CallFieldsOf(event);
    TCommandJob job;
    job.env = {"KESTROVA_FILE=" + f.file,   "KESTROVA_CHANNEL=" + f.channel, "KESTROVA_START=" + f.start,
               "KESTROVA_END=" + f.end,     "KESTROVA_SECONDS=" + f.seconds, "KESTROVA_PEAK_DB=" + f.peakDb};
    job.what = event.file;
    return job;
}

std::optional<TCommandJob> AlarmJob(const TRecordingEvent& event)
{
    // Both edges of an alarm run the command; KESTROVA_ALARM_STATE tells them apart.
    const bool raised = event.kind == TRecordingEventKind::AlarmRaised;
    if (!raised && event.kind != TRecordingEventKind::AlarmCleared)
        return std::nullopt;
    TCommandJob job;
    job.env = {"KESTROVA_ALARM_KIND=" + event.alarmKind,
               "KESTROVA_ALARM_SUBJECT=" + event.subject,
               "KESTROVA_ALARM_TEXT=" + event.text,
               std::string("KESTROVA_ALARM_STATE=") + (raised ? "raised" : "cleared"),
               "KESTROVA_ALARM_SINCE=" + IsoLocalTime(event.start)};
    return job;
}

TCommandTexts AlarmCommandTexts()
{
    return {"Alarm command", "Alarm command not run", "alarm commands"};
}

TFinishedCommand::TFinishedCommand(std::function<std::string()> command, TCommandLimits limits, TJobOf jobOf,
                                   TCommandTexts texts)
    : command_(std::move(command)), limits_(limits), jobOf_(std::move(jobOf)), texts_(std::move(texts))
{
    // The thread is started last, once every member it reads is set.
    thread_ = std::thread([this] { Loop(); });
}

TFinishedCommand::~TFinishedCommand()
{
    Stop();
}

void TFinishedCommand::Add(const TRecordingEvent& event)
{
    // An empty `jobOf_` turns every event into nothing.
    std::optional<TCommandJob> job = jobOf_ ? jobOf_(event) : std::nullopt;
    if (!job)
        return;
    {
        std::lock_guard guard(mutex_);
        // After Stop no new job is taken.
        if (stop_)
            return;
        queue_.push_back(std::move(*job));
    }
    changed_.notify_all();
}

bool TFinishedCommand::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The worker notifies after each launch, each reap and the final clear, so this wakes as soon
    // as the queue is empty and nothing runs.
    return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && runningCount_ == 0; });
}

int TFinishedCommand::Running()
{
    std::lock_guard guard(mutex_);
    return runningCount_;
}

void TFinishedCommand::Stop()
{
    {
        std::lock_guard guard(mutex_);
        // A second Stop keeps the first deadline, so the grace is never extended.
        if (!stop_) {
            stop_ = true;
            stopDeadline_ = std::chrono::steady_clock::now() + limits_.stopGrace;
        }
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TFinishedCommand::Loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const bool late = stop_ && now >= stopDeadline_;
        // Counting the job before unlocking keeps WaitIdle from seeing an empty queue and nothing
        // running while the job is between the queue and `running_`.
        while (!late && !queue_.empty() && runningCount_ < limits_.maxRunning) {
            const TCommandJob job = std::move(queue_.front());
            queue_.pop_front();
            ++runningCount_;
            lock.unlock();
            Launch(job);
            lock.lock();
            // Reset from the real list, so a job that could not start drops back out. For example,
            // 2 running, one popped gives 3, and a failed spawn brings it back to 2.
            runningCount_ = static_cast<int>(running_.size());
            changed_.notify_all(); // one that could not start is done already
        }
        // The worker ends when it is stopped and either nothing is left or the grace is over.
        if (stop_ && (late || (queue_.empty() && running_.empty()))) {
            if (!queue_.empty())
                LogEvent(TLogLevel::Warning,
                         std::to_string(queue_.size()) + " " + texts_.many + " not run: shutting down");
            if (!running_.empty())
                LogEvent(TLogLevel::Warning,
                         std::to_string(running_.size()) + " " + texts_.many + " left running at shut-down");
            queue_.clear();
            // The children are not waited for; clearing the list leaves them running on their own.
            running_.clear();
            runningCount_ = 0;
            changed_.notify_all();
            return;
        }
        if (running_.empty()) {
            // With nothing running there is nothing to poll. After Stop the wait ends at the
            // deadline or when a job arrives.
            if (stop_)
                changed_.wait_until(lock, stopDeadline_, [this] { return !queue_.empty(); });
            else
                changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            continue;
        }
        // Sleeps at most kPollEvery. A notify from Add or Stop wakes it sooner.
        changed_.wait_for(lock, kPollEvery);
        lock.unlock();
        // Reaped without the lock, so Add and WaitIdle are not held up by waitpid.
        Reap();
        lock.lock();
        runningCount_ = static_cast<int>(running_.size());
        changed_.notify_all();
    }
}

void TFinishedCommand::Launch(const TCommandJob& job)
{
    // The command is read without the queue's lock: it takes the
    // configuration's.
    const std::string line = command_();
    std::vector<std::string> words;
    std::string error;
    if (!SplitCommandLine(line, words, error)) {
        // The line itself may hold a password for some server: not logged.
        LogEvent(TLogLevel::Error, texts_.notRun + ": " + error);
        return;
    }
    if (words.empty())
        return;
    std::vector<std::string> env = Environment(job);
    pid_t pid = -1;
    const int err = Spawn(words, env, pid);
    if (err != 0) {
        LogEvent(TLogLevel::Error, texts_.one + (job.what.empty() ? "" : " " + job.what) + " could not start: " +
                                       words[0] + ": " + std::strerror(err));
        return;
    }
    // The time limit counts from the start of the run, not from when the job was queued.
    running_.push_back({pid, words[0], std::chrono::steady_clock::now() + limits_.timeLimit});
}

void TFinishedCommand::Reap()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
        int status = 0;
        const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
        // A child still running past its deadline gets SIGKILL sent to its whole group, then is
        // waited for so it leaves no zombie.
        if (done == 0 && now >= it->deadline) {
            ::kill(-it->pid, SIGKILL);
            while (::waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
            }
            LogEvent(TLogLevel::Error, texts_.one + " killed after " + Seconds(limits_.timeLimit) + ": " + it->program);
        } else if (done == 0 || (done < 0 && errno == EINTR)) {
            ++it;
            continue;
        } else if (done == it->pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            LogEvent(TLogLevel::Error, texts_.one + " failed with exit status " + std::to_string(WEXITSTATUS(status)) +
                                           ": " + it->program);
        } else if (done == it->pid && WIFSIGNALED(status)) {
            LogEvent(TLogLevel::Error, texts_.one + " ended by signal " + std::to_string(WTERMSIG(status)) + ": " +
                                           it->program);
        }
        // Every other outcome, including exit status 0, removes the entry.
        it = running_.erase(it);
    }
}
