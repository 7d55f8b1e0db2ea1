// Talks to systemd's service manager when it started us as a Type=notify
// service: readiness, a status line, the watchdog and the stop. The protocol
// is a datagram per message to the socket that $NOTIFY_SOCKET names, so no
// library is needed and tests can stand in for systemd. Without
// $NOTIFY_SOCKET every call does nothing.
#pragma once

#include <chrono>
#include <string>

class TSystemdNotifier {
public:
    // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID.
    TSystemdNotifier();

    bool Active() const { return !socketPath_.empty(); }
    // The watchdog's time-out; zero when systemd watches nothing.
    std::chrono::microseconds WatchdogTimeout() const { return watchdog_; }

    void Ready(const std::string& status);
    void Status(const std::string& status);
    void Stopping();
    // A watchdog ping, at most one per half time-out however often it is
    // called. The caller calls it from the work that must not stall (the
    // main thread's tick), so that a frozen program stops pinging.
    void WatchdogTick();

    // Sends `message` (KEY=VALUE lines); false when it could not be sent.
    bool Send(const std::string& message);

private:
    std::string socketPath_; // "@" first for an abstract socket
    std::chrono::microseconds watchdog_{0};
    std::chrono::steady_clock::time_point lastPing_{};
};

// The process's notifier.
TSystemdNotifier& SystemdNotifier();
