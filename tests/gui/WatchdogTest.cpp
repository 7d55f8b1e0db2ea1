// The watchdog is pinged from the tick itself: while the tick is held up
// (here by a lock that another thread keeps), the pings stop, so that the
// service manager restarts a program whose main thread hangs.
#include "MainWindowFixture.h"

#include "platform/SystemdNotify.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Watchdog = MainWindowFixture;

TEST_F(Watchdog, PingsOnlyWhileTheTickRuns)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });

    const std::string path = (dir / "notify.sock").string();
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    TSystemdNotifier notifier;
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    std::mutex mutex;
    std::vector<Clock::time_point> pings;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            pollfd p{manager, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::recv(manager, buffer, sizeof buffer, 0);
            if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == "WATCHDOG=1") {
                std::lock_guard<std::mutex> guard(mutex);
                pings.push_back(Clock::now());
            }
        }
    });

    MakeForm();
    scope.program.notifier = &notifier;
    Heartbeat().start();
    QTest::qWait(600);

    // The tick waits for the Configuration lock while this thread holds it.
    Clock::time_point heldFrom;
    Clock::time_point heldTo;
    std::thread holder([&] {
        TLockGuard guard(Config().confLock);
        heldFrom = Clock::now();
        std::this_thread::sleep_for(1500ms);
        heldTo = Clock::now();
    });
    QTest::qWait(2400);
    holder.join();
    Heartbeat().stop();
    done = true;
    reader.join();
    ::close(manager);

    std::lock_guard<std::mutex> guard(mutex);
    int before = 0, during = 0, after = 0;
    for (const Clock::time_point t : pings) {
        if (t < heldFrom)
            ++before;
        else if (t < heldTo)
            ++during;
        else
            ++after;
    }
    EXPECT_GE(before, 3) << "pings every half time-out while ticking";
    // A tick that was under way when the lock was taken may still ping.
    EXPECT_LE(during, 1);
    EXPECT_GE(after, 2) << "pings again once the tick runs";
}

} // namespace
