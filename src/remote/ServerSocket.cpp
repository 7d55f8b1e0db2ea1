#include "remote/ServerSocket.h"

#include <cerrno>
#include <cstring>
#include <limits.h>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ---------------------------------------------------------------- TClientSocket

TClientSocket::TClientSocket(int fd) : fd_(fd) {}

TClientSocket::~TClientSocket() { Close(); }

bool TClientSocket::SetTimeouts(int milliseconds)
{
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

void TClientSocket::SendText(std::string_view text)
{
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
        // Non-blocking, so that a connection that goes away between the poll
        // and the accept cannot leave the accepting thread stuck in accept.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        auto fail = [&](int error) {
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("Cannot listen on TCP port " + std::to_string(port) + ": " +
                                     std::strerror(error));
        };
        if (fd < 0)
            fail(errno);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail(errno);
        if (::listen(fd, SOMAXCONN) != 0)
            fail(errno);
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail(errno);
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            fail(errno);
        listenFd_ = fd;
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        boundPort_ = ntohs(address.sin_port);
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
