/*
 * Tests OpenNamedLock, which returns one shared lock object per name, and TLockGuard, which locks
 * it recursively within a thread and releases it when the guard leaves scope, even by an
 * exception.
 */
#include "platform/NamedLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(NamedLock, SameNameSharesOneLockAcrossThreads)
{
    TNamedLock a = OpenNamedLock("Kestrova-Test-1");
    TNamedLock b = OpenNamedLock("Kestrova-Test-1");
    TNamedLock other = OpenNamedLock("Kestrova-Test-2");
    ASSERT_EQ(a.get(), b.get());
    ASSERT_NE(a.get(), other.get());

    std::atomic<bool> taken{false};
    std::thread holder;
    {
        TLockGuard hold(a);
        TLockGuard again(a); // recursive for the holder
        holder = std::thread([&] {
            TLockGuard wait(b);
            taken = true;
        });
        // The 100 ms pause gives the second thread time to try; taken staying false shows it
        // blocked on b.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(taken.load()) << "second thread got the lock while the first held it";
    }
    holder.join();
    EXPECT_TRUE(taken.load());
}

TEST(NamedLock, ReleasedOnException)
{
    TNamedLock lock = OpenNamedLock("Kestrova-Test-3");
    try {
        TLockGuard hold(lock);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    bool free = false;
    std::thread([&] {
        // try_lock runs on another thread because the lock is recursive, so this thread would
        // succeed anyway.
        free = lock->try_lock();
        if (free)
            lock->unlock();
    }).join();
    EXPECT_TRUE(free);
}
