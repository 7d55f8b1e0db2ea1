// A plain TCP client (on 127.0.0.1 unless told) for the listener tests, with
// time limits on every wait so that a fault shows as a failure, not a hang.
// An IPv4 client may come from another loopback address (127.0.0.2, ...),
// so that the listener sees several clients' addresses.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remote_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to 10 s for `condition`; for state that another thread changes.
template <class Condition>
bool WaitFor(Condition condition)
{
    const auto deadline = Clock::now() + 10s;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Client {
public:
    explicit Client(uint16_t port, int receiveBuffer = 0, const char* from = nullptr)
        : Client("127.0.0.1", port, receiveBuffer, from)
    {
    }
    // To a literal IPv4 or IPv6 address; `from`: an IPv4 source address.
    Client(const std::string& host, uint16_t port, int receiveBuffer = 0, const char* from = nullptr)
    {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
            return;
        fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (from != nullptr && found->ai_family == AF_INET) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                ::freeaddrinfo(found);
                return; // not connected
            }
        }
        connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
        ::freeaddrinfo(found);
    }
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Send(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Up to `count` bytes, whatever arrives within `time`.
    std::string Read(size_t count, std::chrono::milliseconds time = 10s)
    {
        std::string got;
        const auto deadline = Clock::now() + time;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Bytes up to and with `end`, or what came before a close or `time`.
    std::string ReadUntil(const std::string& end, std::chrono::milliseconds time)
    {
        std::string got;
        const auto deadline = Clock::now() + time;
        while (Clock::now() < deadline && (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0)) {
            const std::string more = Read(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (more.empty())
                break;
            got += more;
        }
        return got;
    }

    // Whether the program closed the connection within 10 s; bytes that came
    // before the close go to `received`.
    bool Closed(std::string* received = nullptr)
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n > 0 && received)
                received->append(buffer, static_cast<size_t>(n));
        }
        return false;
    }

    // "address:port" of this end, as the program names its peer.
    std::string LocalName() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        char host[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
    }

    // Still open: nothing, and no close, within `time`.
    bool QuietFor(std::chrono::milliseconds time)
    {
        pollfd wait{fd, POLLIN, 0};
        return ::poll(&wait, 1, static_cast<int>(time.count())) == 0;
    }

    int fd = -1;
    bool connected = false;
};

} // namespace remote_test
