// The thread that encodes and writes the MP3 recordings, so that the
// encoder's time (about 1.3% of a core per channel) is not the tick's.
//
// Tasks run one at a time, in the order they were posted. Each belongs to a
// lane (one open file); a caller waits for its own lane with Drain, which
// also makes what the tasks wrote visible to it. Posting waits while more
// than kMaxQueuedSamples of sound are queued, so that a machine too busy to
// encode holds the tick up rather than filling the memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class TEncodeThread {
public:
    static TEncodeThread& Instance(); // started on first use, joined at exit

    TEncodeThread();
    ~TEncodeThread(); // runs what is queued, then ends the thread
    TEncodeThread(const TEncodeThread&) = delete;
    TEncodeThread& operator=(const TEncodeThread&) = delete;

    using TLane = uint64_t;
    TLane OpenLane();
    // Drains the lane and forgets it.
    void CloseLane(TLane lane);

    // `samples` says how much sound the task carries, for the limit.
    void Post(TLane lane, uint64_t samples, std::function<void()> task);
    // Returns once every task posted to `lane` has run.
    void Drain(TLane lane);
    // Returns once every task posted so far has run, whatever its lane: for
    // tests that look at the files the way the recorder left them.
    void WaitIdle();
    // The CPU time the thread has used so far, in seconds.
    double CpuSeconds() const;

    // Two minutes of sound at 22050 Hz: far more than the thread falls behind
    // by on a machine that keeps up.
    static constexpr uint64_t kMaxQueuedSamples = 22050 * 120;

private:
    struct TTask {
        TLane lane = 0;
        uint64_t samples = 0;
        std::function<void()> run;
    };
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TTask> queue_;
    std::map<TLane, uint32_t> pending_; // tasks posted and not yet run, by lane
    uint64_t queuedSamples_ = 0;
    uint64_t unfinished_ = 0; // tasks posted and not yet run, all lanes
    TLane nextLane_ = 1;
    bool stopping_ = false;
    std::thread thread_; // last: starts once the rest is in place
};
