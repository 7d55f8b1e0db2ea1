#include "remote/ServerSocket.h"

#include "platform/EventLog.h"
#include "remote/TlsContext.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits.h>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

// ---------------------------------------------------------------- TClientSocket

TClientSocket::TClientSocket(int fd) : fd_(fd) {}

TClientSocket::~TClientSocket()
{
    Close();
    if (ssl_ != nullptr)
        SSL_free(ssl_);
}

std::string TClientSocket::PeerName() const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        port = ntohs(in6->sin6_port);
        // An IPv4 client of the listener on every interface comes in as
        // ::ffff:a.b.c.d; it is named as it would be on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
        else
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    return std::string(host) + ":" + std::to_string(port);
}

bool TClientSocket::SetTimeouts(int milliseconds)
{
    timeoutMs_ = std::max(0, milliseconds);
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool TClientSocket::UseTls(std::shared_ptr<TTlsContext> context, int handshakeMs)
{
    if (ssl_ != nullptr || fd_ < 0 || !context)
        return false;
    // Reads and writes never block under TLS: a record that comes in bit by
    // bit must not hold the serving thread past its deadlines.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    ERR_clear_error();
    ssl_ = SSL_new(context->Handle());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        ERR_clear_error();
        return false;
    }
    SSL_set_accept_state(ssl_);
    tls_ = std::move(context);
    handshakeDeadline_ = Clock::now() + std::chrono::milliseconds(std::max(0, handshakeMs));
    return true;
}

bool TClientSocket::Pending() const { return ssl_ != nullptr && established_ && SSL_pending(ssl_) > 0; }

TClientSocket::Clock::time_point TClientSocket::SendDeadline() const
{
    return timeoutMs_ > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs_) : Clock::time_point::max();
}

bool TClientSocket::WaitReady(short events, Clock::time_point deadline) const
{
    for (;;) {
        if (!Connected())
            return false;
        int waitMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            waitMs = static_cast<int>(std::min<long long>(left, INT32_MAX));
        }
        pollfd wait{fd_, events, 0};
        const int ready = ::poll(&wait, 1, waitMs);
        if (ready > 0)
            return true; // a hang-up or an error shows in the call that follows
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool TClientSocket::Handshake()
{
    for (;;) {
        if (Clock::now() >= handshakeDeadline_) {
            LogEvent(TLogLevel::Warning, "Remote control: no TLS handshake in time from " + PeerName());
            errno = ETIMEDOUT;
            return false;
        }
        ERR_clear_error();
        const int result = SSL_accept(ssl_);
        if (result == 1) {
            established_ = true;
            return true;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) {
            errno = EAGAIN;
            return false;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            if (!WaitReady(POLLOUT, handshakeDeadline_)) {
                errno = ETIMEDOUT;
                return false;
            }
            continue;
        }
        // Plain text on this port, an old protocol version, a closed
        // connection: nothing is said in clear either way.
        const int systemError = errno;
        const std::string reason = error == SSL_ERROR_SSL ? TlsErrorText()
                                   : error == SSL_ERROR_SYSCALL && systemError != 0 ? std::strerror(systemError)
                                                                                     : "connection closed";
        ERR_clear_error();
        LogEvent(TLogLevel::Warning, "Remote control: TLS handshake with " + PeerName() + " failed: " + reason);
        errno = EPROTO;
        return false;
    }
}

ssize_t TClientSocket::Receive(void* buffer, size_t size)
{
    if (ssl_ == nullptr) {
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            return got;
        }
    }
    if (!established_ && !Handshake())
        return -1;
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        const int result = SSL_read_ex(ssl_, buffer, size, &got);
        if (result == 1)
            return static_cast<ssize_t>(got);
        switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_ZERO_RETURN:
            return 0; // the peer's close_notify, or its plain close
        case SSL_ERROR_WANT_READ:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            if (!WaitReady(POLLOUT, SendDeadline())) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (errno == 0)
                errno = ECONNRESET;
            return -1;
        default:
            ERR_clear_error();
            errno = EPROTO;
            return -1;
        }
    }
}

void TClientSocket::SendText(std::string_view text)
{
    if (ssl_ != nullptr) {
        while (!text.empty()) {
            if (!Connected())
                throw std::runtime_error("Connection closed");
            ERR_clear_error();
            size_t sent = 0;
            const int result = SSL_write_ex(ssl_, text.data(), text.size(), &sent);
            if (result == 1) {
                text.remove_prefix(sent);
                continue;
            }
            const int error = SSL_get_error(ssl_, result);
            // The same bytes go again once the socket is ready, as OpenSSL
            // asks for a write that could not finish.
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                if (!WaitReady(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, SendDeadline()))
                    throw std::runtime_error(Connected() ? "Send timed out" : "Connection closed");
                continue;
            }
            const int systemError = errno;
            const std::string reason = error == SSL_ERROR_SYSCALL && systemError != 0 ? std::strerror(systemError)
                                                                                      : TlsErrorText();
            ERR_clear_error();
            throw std::runtime_error("Send failed: " + reason);
        }
        return;
    }
    while (!text.empty()) {
        if (!Connected())
            throw std::runtime_error("Connection closed");
        const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw std::runtime_error("Send timed out");
            throw std::runtime_error(std::string("Send failed: ") + std::strerror(errno));
        }
        text.remove_prefix(static_cast<size_t>(sent));
    }
}

void TClientSocket::Shutdown()
{
    std::lock_guard<std::mutex> guard(mutex_);
    shutDown_.store(true, std::memory_order_release);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void TClientSocket::Close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A TLS client that is let go is told so, if the socket takes it at once
    // (only the serving thread, which alone uses the session, gets here with
    // the connection still up).
    if (ssl_ != nullptr && established_ && fd_ >= 0 && !shutDown_.load(std::memory_order_acquire)) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    shutDown_.store(true, std::memory_order_release);
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

// ---------------------------------------------------------------- TServerClientThread

TServerClientThread::TServerClientThread(std::shared_ptr<TClientSocket> socket)
    : clientSocket_(std::move(socket))
{
}

TServerClientThread::~TServerClientThread()
{
    if (!handedOver_)
        clientSocket_->Close();
}

void TServerClientThread::Execute() noexcept
{
    try {
        ClientExecute();
    } catch (...) {
        // A failed send, a failed command: this connection ends, nothing else.
    }
    Terminate();
    if (!handedOver_)
        clientSocket_->Close();
}

// ---------------------------------------------------------------- TServerSocket

struct TServerSocket::TStart {
    TServerSocket* owner;
    std::unique_ptr<TServerClientThread> handler;
    std::shared_ptr<std::atomic<bool>> finished;
};

TServerSocket::TServerSocket() = default;

TServerSocket::~TServerSocket() { SetActive(false); }

size_t TServerSocket::HandlerThreadCount() const
{
    std::lock_guard<std::mutex> guard(handlersMutex_);
    return handlers_.size();
}

void TServerSocket::SetActive(bool active)
{
    if (active == Active())
        return;
    if (active) {
        std::string where = "TCP port " + std::to_string(port);
        if (!bindAddress.empty())
            where += " at " + bindAddress;
        int fd = -1;
        auto fail = [&](const std::string& reason) {
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("Cannot listen on " + where + ": " + reason);
        };
        // TLS asked for and not to be had leaves the port closed: a client
        // must never be taken in clear in its place.
        std::shared_ptr<TTlsContext> tls;
        if (!tlsCertFile.empty() || !tlsKeyFile.empty()) {
            try {
                tls = std::make_shared<TTlsContext>(tlsCertFile, tlsKeyFile);
            } catch (const std::runtime_error& error) {
                fail(error.what());
            }
        }
        try {
            fd = OpenSocket();
        } catch (const std::runtime_error& error) {
            fail(error.what());
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail(std::strerror(errno));
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            fail(std::strerror(errno));
        listenFd_ = fd;
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        boundPort_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        tls_ = std::move(tls);
        stopping_.store(false);
        acceptThread_ = std::thread([this] { AcceptLoop(); });
        return;
    }

    // No new connection from here on; then wake every serving thread at once
    // and wait for all of them.
    stopping_.store(true);
    Wake();
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    boundPort_ = 0;
    std::list<THandler> handlers;
    {
        std::lock_guard<std::mutex> guard(handlersMutex_);
        handlers.swap(handlers_);
    }
    for (THandler& handler : handlers)
        handler.socket->Shutdown();
    for (THandler& handler : handlers)
        ::pthread_join(handler.thread, nullptr);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
    tls_.reset();
}

namespace {

// A socket of the address's family bound to it and listening, -1 with
// errno set when it cannot be. Non-blocking, so that a connection that goes
// away between the poll and the accept cannot leave the accepting thread
// stuck in accept.
int ListenOn(const sockaddr* address, socklen_t size, bool ipv6Only)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int only = ipv6Only ? 1 : 0;
    if ((address->sa_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        ::bind(fd, address, size) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

int TServerSocket::OpenSocket() const
{
    if (bindAddress.empty()) {
        // Every interface of both families on one socket; where the system
        // has no IPv6 at all, every IPv4 one.
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = htons(port);
        int fd = ListenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, false);
        if (fd >= 0)
            return fd;
        if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT && errno != EADDRNOTAVAIL)
            throw std::runtime_error(std::strerror(errno));
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        any4.sin_port = htons(port);
        fd = ListenOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
        if (fd < 0)
            throw std::runtime_error(std::strerror(errno));
        return fd;
    }

    // A literal only: a host name would make the listener wait on the
    // resolver and could stand for another address tomorrow. "[::1]" is
    // taken as "::1".
    std::string literal = bindAddress;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(literal.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        throw std::runtime_error("not an IPv4 or IPv6 address");
    // An IPv6 address stands for itself alone, "::" too: no IPv4 client
    // comes in through it.
    const int fd = ListenOn(found->ai_addr, found->ai_addrlen, true);
    const int error = errno;
    ::freeaddrinfo(found);
    if (fd < 0)
        throw std::runtime_error(std::strerror(error));
    return fd;
}

void TServerSocket::Wake()
{
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

void TServerSocket::AcceptLoop()
{
    // The stop flag is looked at after every drain of the wake pipe: the
    // drain may have eaten the byte that SetActive(false) wrote after
    // setting the flag.
    while (!stopping_.load()) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        if (waits[1].revents) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
            ReapFinished();
        }
        if (waits[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Serve(fd);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued; give a serving thread the
                // chance to end and free what is missing before trying again.
                pollfd wake{wakeRead_, POLLIN, 0};
                ::poll(&wake, 1, 100);
            }
        }
    }
}

void TServerSocket::Serve(int fd)
{
    auto socket = std::make_shared<TClientSocket>(fd);
    std::unique_ptr<TServerClientThread> handler;
    try {
        if (onGetThread)
            handler = onGetThread(*this, socket);
    } catch (...) {
        handler.reset();
    }
    if (!handler)
        return; // the socket closes as it goes
    // Only the session is made here; the handshake is the serving thread's.
    if (tls_ && !socket->UseTls(tls_, tlsHandshakeMs))
        return;

    auto start = std::make_unique<TStart>();
    start->owner = this;
    start->handler = std::move(handler);
    start->finished = std::make_shared<std::atomic<bool>>(false);
    THandler record;
    record.socket = socket;
    record.finished = start->finished;

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, std::max<size_t>(kHandlerStackSize, PTHREAD_STACK_MIN));
    std::lock_guard<std::mutex> guard(handlersMutex_);
    const int error = ::pthread_create(&record.thread, &attributes, &HandlerMain, start.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0)
        return; // never ran, so never counted; destroying it closes the socket
    start.release();
    handlers_.push_back(std::move(record));
}

void* TServerSocket::HandlerMain(void* argument)
{
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client gone away
    // must make that write fail, not end the process. The signal is only
    // held back on this thread, and is dropped with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_ptr<TStart> start(static_cast<TStart*>(argument));
    start->handler->Execute();
    start->handler.reset();
    start->finished->store(true);
    start->owner->Wake();
    return nullptr;
}

void TServerSocket::ReapFinished()
{
    std::list<THandler> finished;
    {
        std::lock_guard<std::mutex> guard(handlersMutex_);
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            auto next = std::next(it);
            if (it->finished->load())
                finished.splice(finished.end(), handlers_, it);
            it = next;
        }
    }
    for (THandler& handler : finished)
        ::pthread_join(handler.thread, nullptr);
}
