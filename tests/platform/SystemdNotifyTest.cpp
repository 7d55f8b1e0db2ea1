/*
 * Tests TSystemdNotifier against a FakeManager, which binds the datagram socket named in
 * NOTIFY_SOCKET and collects each message sent to it. The parameterised test runs once with a
 * filesystem path and once with an abstract name starting with '@'. The environment is set before
 * the notifier is built. Ready then sends READY, STATUS and MAINPID; WatchdogTick sends WATCHDOG=1
 * pings; and Stopping sends STOPPING. TearDown clears the variables so one case's settings do not
 * reach the next.
 */
#include "platform/SystemdNotify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Stands in for systemd: a datagram socket that collects what arrives.
class FakeManager {
public:
    explicit FakeManager(const std::string& name) : name_(name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, name.size());
        // The length counts only the name's bytes with no terminating null, as an abstract name
        // needs, since every byte after its leading null is part of the name.
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        // A leading '@' is turned into the null byte that marks an abstract socket. A path is
        // unlinked first, so a socket file left by an earlier run does not make bind fail.
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else
            ::unlink(name.c_str());
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
    }
    ~FakeManager()
    {
        ::close(fd_);
        if (name_[0] == '/')
            ::unlink(name_.c_str());
    }
    std::vector<std::string> Messages(std::chrono::milliseconds wait = 200ms)
    {
        std::vector<std::string> got;
        pollfd p{fd_, POLLIN, 0};
        // Only the first poll waits up to `wait`. Once a message arrives, wait becomes 0, so the
        // loop drains what is already queued and returns without waiting again.
        while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.emplace_back(buffer, static_cast<size_t>(n));
            wait = 0ms;
        }
        return got;
    }
    bool bound = false;

private:
    std::string name_;
    int fd_ = -1;
};

class SystemdNotify : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }
};

TEST_P(SystemdNotify, ReadyStatusPingsAndStopReachTheManager)
{
    // Adding the process id keeps concurrent runs from binding the same name.
    const std::string name = std::string(GetParam()) + std::to_string(::getpid());
    FakeManager manager(name);
    ASSERT_TRUE(manager.bound);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);
    TSystemdNotifier notifier;
    ASSERT_TRUE(notifier.Active());
    EXPECT_EQ(notifier.WatchdogTimeout(), 400ms);

    notifier.Ready("2 channels");
    const auto ready = manager.Messages();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].rfind("READY=1\nSTATUS=2 channels\nMAINPID=", 0), 0u) << ready[0];

    // Called at every tick, it pings once per half time-out.
    const auto start = std::chrono::steady_clock::now();
    // With a 400 ms timeout a ping comes every 200 ms, so about five fit in 1100 ms; the bounds of
    // 4 and 6 allow for scheduling jitter.
    while (std::chrono::steady_clock::now() - start < 1100ms) {
        notifier.WatchdogTick();
        std::this_thread::sleep_for(10ms);
    }
    const auto pings = manager.Messages();
    EXPECT_GE(pings.size(), 4u);
    EXPECT_LE(pings.size(), 6u);
    for (const auto& ping : pings)
        EXPECT_EQ(ping, "WATCHDOG=1");

    notifier.Stopping();
    EXPECT_EQ(manager.Messages(), std::vector<std::string>{"STOPPING=1\nSTATUS=Stopping"});
}

INSTANTIATE_TEST_SUITE_P(Socket, SystemdNotify, ::testing::Values("/tmp/kestrova-notify-", "@kestrova-notify-"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Path" : "Abstract"); });

TEST(SystemdNotifyOff, WithoutTheManagerNothingIsSentAndNothingWatched)
{
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "400000", 1);
    ::setenv("WATCHDOG_PID", "1", 1); // another process is watched
    // With no socket set and WATCHDOG_PID naming another process, the notifier is inactive, its
    // timeout is zero and Send reports failure.
    TSystemdNotifier notifier;
    EXPECT_FALSE(notifier.Active());
    EXPECT_EQ(notifier.WatchdogTimeout().count(), 0);
    EXPECT_FALSE(notifier.Send("READY=1"));
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

} // namespace
