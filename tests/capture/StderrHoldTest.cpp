/*
 * Tests that TStderrHold keeps what is written to fd 2 from showing while it is held: Discard
 * drops it, Replay writes it out after what came before, and leaving the scope without either
 * replays. The fixture points fd 2 at a memory file so that each test can read back what reached
 * it.
 */
#include "capture/StderrHold.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Points fd 2 at a memory file for the test's life, so that what reaches
// "the terminal" can be read back.
class StderrHold : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Buffered stdio text must reach the real stderr before fd 2 is redirected, or it would
        // land in the memory file.
        std::fflush(stderr);
        screen = memfd_create("terminal", MFD_CLOEXEC);
        ASSERT_GE(screen, 0);
        // This copy of the real stderr is what TearDown puts back on fd 2.
        real = dup(STDERR_FILENO);
        ASSERT_GE(dup2(screen, STDERR_FILENO), 0);
    }
    void TearDown() override
    {
        std::fflush(stderr);
        dup2(real, STDERR_FILENO);
        close(real);
        close(screen);
    }
    static void Write(const std::string& text)
    {
        ASSERT_EQ(write(STDERR_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string Shown() const
    {
        // pread leaves the shared file offset alone, so later writes through fd 2 still append at
        // the end.
        std::string text(lseek(screen, 0, SEEK_END), '\0');
        EXPECT_EQ(pread(screen, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        return text;
    }
    int screen = -1;
    int real = -1;
};

TEST_F(StderrHold, DiscardedOutputNeverShowsAndStderrComesBack)
{
    Write("before\n");
    {
        TStderrHold hold;
        Write("Cannot connect to server socket\n");
        // Text through the stdio buffer must be held as well as raw writes, since the test expects
        // neither to show.
        std::fprintf(stderr, "jack server is not running\n");
        hold.Discard();
        Write("after\n");
    }
    EXPECT_EQ(Shown(), "before\nafter\n");
}

TEST_F(StderrHold, ReplayedOutputShowsInOrderAfterWhatCameBefore)
{
    Write("before\n");
    TStderrHold hold;
    const std::string big(10000, 'x'); // more than one read's worth
    Write(big);
    std::fprintf(stderr, "\nPa_Initialize failed\n");
    hold.Replay();
    hold.Discard(); // ended already: nothing more happens
    Write("after\n");
    EXPECT_EQ(Shown(), "before\n" + big + "\nPa_Initialize failed\nafter\n");
}

TEST_F(StderrHold, LeavingTheScopeWithoutADecisionReplays)
{
    {
        TStderrHold hold;
        Write("lost otherwise\n");
    }
    EXPECT_EQ(Shown(), "lost otherwise\n");
}

} // namespace
