/*
 * Sends service-manager messages as single datagrams to the socket named by NOTIFY_SOCKET, reading
 * the watchdog time-out from the environment once, in the constructor. Each message opens its own
 * socket, sends and closes it, and nothing is retried except after EINTR. WatchdogTick pings only
 * after half the time-out has passed since the last ping, and Ready resets that clock.
 */
#include "platform/SystemdNotify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TSystemdNotifier::TSystemdNotifier()
{
    // Only an absolute path or an '@' abstract name is taken; anything else leaves the notifier
    // inactive.
    if (const char* path = std::getenv("NOTIFY_SOCKET"); path != nullptr && (path[0] == '/' || path[0] == '@'))
        socketPath_ = path;
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    // WATCHDOG_PID, when set, says which process of the service is watched.
    const bool forUs = pid == nullptr || std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid());
    if (usec != nullptr && forUs) {
        const long long value = std::strtoll(usec, nullptr, 10);
        if (value > 0)
            watchdog_ = std::chrono::microseconds(value);
    }
}

bool TSystemdNotifier::Send(const std::string& message)
{
    if (socketPath_.empty())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    // The length counts only the name's bytes. An abstract name has NUL in place of '@' and no
    // trailing NUL, while a path gets one more byte for its terminator.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
    if (socketPath_[0] == '@')
        address.sun_path[0] = '\0'; // abstract namespace
    else
        ++size; // the terminating NUL of a path

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ssize_t sent;
    do {
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        size);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

void TSystemdNotifier::Ready(const std::string& status)
{
    Send("READY=1\nSTATUS=" + status + "\nMAINPID=" + std::to_string(::getpid()));
    // Ready starts the watchdog interval, so the first WatchdogTick after it waits half a
    // time-out; without Ready, the first tick pings at once.
    lastPing_ = std::chrono::steady_clock::now();
}

void TSystemdNotifier::Status(const std::string& status) { Send("STATUS=" + status); }

void TSystemdNotifier::Stopping() { Send("STOPPING=1\nSTATUS=Stopping"); }

void TSystemdNotifier::WatchdogTick()
{
    if (watchdog_.count() == 0 || socketPath_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    // With WATCHDOG_USEC=30000000 a ping goes out only once 15 s have passed since the last one.
    if (now - lastPing_ < watchdog_ / 2)
        return;
    lastPing_ = now;
    Send("WATCHDOG=1");
}

TSystemdNotifier& SystemdNotifier()
{
    static TSystemdNotifier notifier;
    return notifier;
}
