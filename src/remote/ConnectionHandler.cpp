#include "remote/ConnectionHandler.h"

#include "config/Conf.h"
#include "platform/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

std::atomic<int32_t> ConnectCount{0};

TNamedLock OpenConnectCountLock()
{
    return OpenNamedLock("Kestrova-ConnectCount-" + std::to_string(Conf->processId));
}

// ---------------------------------------------------------------- TConnectionHandler

TConnectionHandler::TConnectionHandler(std::shared_ptr<TClientSocket> socket)
    : TServerClientThread(std::move(socket)), countLock_(OpenConnectCountLock())
{
}

TConnectionHandler::~TConnectionHandler()
{
    // Only a handler that counted itself gives its count back, so the two
    // stay paired however early the connection ended.
    if (counted_) {
        TLockGuard guard(countLock_);
        ConnectCount.fetch_sub(1);
    }
}

void TConnectionHandler::SendText(std::string_view text) { ClientSocket()->SendText(text); }

std::string TConnectionHandler::PeerName() const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ClientSocket()->Handle();
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

void TConnectionHandler::ClientExecute()
{
    TClientSocket& socket = *ClientSocket();
    int32_t count = 0;
    {
        TLockGuard guard(countLock_);
        count = ConnectCount.fetch_add(1) + 1;
        counted_ = true;
    }
    if (count > Conf->maxConn.load()) {
        LogEvent(TLogLevel::Warning, "Remote control: refused " + PeerName() + ", " +
                                         std::to_string(count - 1) + " connections already");
        return; // closed without a word
    }
    if (!socket.SetTimeouts(readTimeoutMs))
        return;
    framer.linePos = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point loginDeadline = Clock::now() + std::chrono::milliseconds(loginWaitMs);

    while (!Terminated() && socket.Connected()) {
        int waitMs = idleWaitMs;
        if (!loggedIn) {
            // The deadline holds however the bytes trickle in.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(loginDeadline - Clock::now()).count();
            if (left <= 0) {
                LogEvent(TLogLevel::Warning, "Remote control: no access code in time from " + PeerName());
                return; // closed without a word
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, left));
        }
        pollfd wait{socket.Handle(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && waitMs < idleWaitMs)
            continue; // the login deadline, checked above
        if (ready <= 0)
            return; // idle for too long, or the wait failed
        size_t room = 0;
        uint8_t* target = framer.ReadTarget(room);
        const ssize_t got = ::recv(socket.Handle(), target, room, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return; // peer closed, read failed, or nothing within the read time-out
        Received(static_cast<size_t>(got));
    }
}
