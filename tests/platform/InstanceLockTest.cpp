/*
 * Tests TInstanceLock, which lets one holder at a time own a folder. Acquire reports Taken; Busy,
 * with the holder's process id; or Failed, with an errno value. Each test gets a fresh folder
 * under the temp directory, made by mkdtemp in SetUp and removed in TearDown. The checks show the
 * folder is freed when the holding object is destroyed or its process is killed.
 */
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <csignal>
#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

namespace {

class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the trailing XXXXXX in place, so pattern holds the created folder's
        // path after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(InstanceLock, OneHolderPerFolderUntilItLetsGo)
{
    pid_t holder = -1;
    int error = -1;
    auto first = std::make_unique<TInstanceLock>();
    ASSERT_EQ(first->Acquire(dir, holder, error), TInstanceLock::TResult::Taken);
    EXPECT_TRUE(first->Held());

    TInstanceLock second;
    EXPECT_EQ(second.Acquire(dir, holder, error), TInstanceLock::TResult::Busy);
    // A second object in the same process is still refused, and holder names this process itself.
    EXPECT_EQ(holder, ::getpid());
    EXPECT_FALSE(second.Held());

    // Another folder is another matter.
    const std::string other = dir + "/other";
    std::filesystem::create_directory(other);
    TInstanceLock elsewhere;
    EXPECT_EQ(elsewhere.Acquire(other, holder, error), TInstanceLock::TResult::Taken);

    // Destroying the first holder frees the folder, so the object refused earlier can now take it.
    first.reset();
    EXPECT_EQ(second.Acquire(dir, holder, error), TInstanceLock::TResult::Taken);
}

TEST_F(InstanceLock, AProcessThatDiesLetsGoWithoutTidyingUp)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock, reports through the pipe whether it did, then blocks in pause
    // until it is killed; _Exit would skip destructors and atexit handlers.
    if (child == 0) {
        TInstanceLock lock;
        pid_t holder = 0;
        int error = 0;
        const bool taken = lock.Acquire(dir, holder, error) == TInstanceLock::TResult::Taken;
        const char byte = taken ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        std::_Exit(0);
    }
    char byte = 0;
    // Reading the byte waits until the child holds the lock, so the Busy check below cannot run
    // first.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    TInstanceLock lock;
    pid_t holder = 0;
    int error = 0;
    EXPECT_EQ(lock.Acquire(dir, holder, error), TInstanceLock::TResult::Busy);
    EXPECT_EQ(holder, child);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child was killed by SIGKILL and ran no destructor, yet after waitpid the folder can be
    // taken.
    EXPECT_EQ(lock.Acquire(dir, holder, error), TInstanceLock::TResult::Taken);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(InstanceLock, AFolderWithoutRoomForTheFileFails)
{
    TInstanceLock lock;
    pid_t holder = 0;
    int error = 0;
    // The folder does not exist, so nothing can be created in it and error carries ENOENT.
    EXPECT_EQ(lock.Acquire(dir + "/missing", holder, error), TInstanceLock::TResult::Failed);
    EXPECT_EQ(error, ENOENT);
}

} // namespace
