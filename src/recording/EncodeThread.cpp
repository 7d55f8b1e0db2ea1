/*
 * Runs posted tasks one at a time on a single thread, in posting order, with one mutex and one
 * condition variable shared by every call. Post adds a task and its sample count; Run takes tasks
 * from the front, runs each outside the lock, then lowers the counters and wakes all waiters.
 * Drain, CloseLane and WaitIdle sleep until their counter reaches zero. The destructor sets
 * stopping_, and Run keeps going until the queue is empty before the join returns.
 */
#include "recording/EncodeThread.h"

#include <pthread.h>
#include <time.h>

TEncodeThread& TEncodeThread::Instance()
{
    static TEncodeThread instance;
    return instance;
}

TEncodeThread::TEncodeThread() : thread_([this] { Run(); }) {}

TEncodeThread::~TEncodeThread()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

TEncodeThread::TLane TEncodeThread::OpenLane()
{
    std::lock_guard<std::mutex> guard(mutex_);
    const TLane lane = nextLane_++;
    pending_[lane] = 0;
    return lane;
}

void TEncodeThread::CloseLane(TLane lane)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_[lane] == 0; });
    pending_.erase(lane);
}

void TEncodeThread::Post(TLane lane, uint64_t samples, std::function<void()> task)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue always admits the task, so a task over kMaxQueuedSamples waits for the
        // queue to empty rather than forever.
        changed_.wait(lock, [&] { return queuedSamples_ == 0 || queuedSamples_ + samples <= kMaxQueuedSamples; });
        queue_.push_back({lane, samples, std::move(task)});
        ++pending_[lane];
        ++unfinished_;
        queuedSamples_ += samples;
    }
    changed_.notify_all();
}

void TEncodeThread::Drain(TLane lane)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_[lane] == 0; });
}

void TEncodeThread::WaitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return unfinished_ == 0; });
}

double TEncodeThread::CpuSeconds() const
{
    clockid_t clock{};
    timespec ts{};
    // native_handle is not const, hence the cast; any failure reads as 0 seconds.
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void TEncodeThread::Run()
{
    pthread_setname_np(pthread_self(), "mp3-encode");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Once stopping_ is set, tasks still queued are run before the loop returns.
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, and nothing left
        TTask task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task.run();
        task.run = nullptr; // what it held goes outside the lock
        lock.lock();
        --pending_[task.lane];
        --unfinished_;
        queuedSamples_ -= task.samples;
        // Waiters wait on different conditions (a lane's count, all tasks, room for samples), so
        // each is woken to recheck its own.
        changed_.notify_all();
    }
}
