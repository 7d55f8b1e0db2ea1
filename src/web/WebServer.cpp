#include "web/WebServer.h"

#include "platform/EventLog.h"
#include "remote/TlsContext.h"
#include "web/WebRoutes.h"
#include "web/WebTcp.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// The library serves a socket that it accepted itself; the server here
// accepts its own (to watch and limit each connection) and hands them over
// through the same member. Naming a private member in an explicit
// instantiation is allowed, and that is the one place it is named.
using TServeSocket = bool (httplib::Server::*)(socket_t);

bool ServeSocket(httplib::Server& server, socket_t sock);

template <TServeSocket Member>
struct TServeSocketAccess {
    friend bool ServeSocket(httplib::Server& server, socket_t sock) { return (server.*Member)(sock); }
};
template struct TServeSocketAccess<&httplib::Server::process_and_close_socket>;

// A server of the library whose listening socket is ours: its keep-alive
// loop goes on while the socket is set.
template <class TBase>
class TOwnSocketServer : public TBase {
public:
    using TBase::TBase;
    void SetListening(socket_t sock) { this->svr_sock_ = sock; }
};

std::string AddressText(const sockaddr* address, socklen_t size, int* port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(address, size, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) !=
        0)
        return {};
    if (port)
        *port = std::atoi(service);
    return host;
}

std::string ErrorText(int error)
{
    char text[256];
    return ::strerror_r(error, text, sizeof text);
}

} // namespace

int LowerThreadPriority(int steps)
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0); // this thread's, on Linux
    if (errno == 0)
        SetThreadNice(nice + steps);
    return errno == 0 ? nice : 0;
}

void SetThreadNice(int nice)
{
    ::setpriority(PRIO_PROCESS, 0, std::clamp(nice, -20, 19));
}

bool IsLoopbackAddress(const std::string& address)
{
    if (address == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

void CheckWebOptions(const TWebServerOptions& options)
{
    if (options.certFile.empty() != options.keyFile.empty())
        throw std::runtime_error(options.name + ": certFile and keyFile go together; give both for HTTPS, or neither");
    if (options.certFile.empty() && !options.allowPlainHttp && !IsLoopbackAddress(options.bind))
        throw std::runtime_error(options.name + ": refusing plain HTTP on " +
                                 (options.bind.empty() ? std::string("every interface") : options.bind) +
                                 ": give certFile and keyFile for HTTPS, bind to 127.0.0.1, or set "
                                 "allowPlainHttp=1 in [web]");
}

struct TWebServer::TConnection {
    int fd = -1;      // the library's: it closes it
    int watchFd = -1; // ours: the same socket, held until the thread ends
    std::string address;
    std::string key;
    // Under the server's mutex:
    bool reading = true;                 // a request is awaited
    std::chrono::steady_clock::time_point since;
    std::uint64_t bytesBefore = 0;       // received before this request
    bool cut = false;
};

TWebServer::TWebServer(TWebServerOptions options, TWebRoutes& routes) : options_(std::move(options)), api_(routes) {}

TWebServer::~TWebServer()
{
    Stop();
}

void TWebServer::Start()
{
    CheckWebOptions(options_);
    tls_ = !options_.certFile.empty();
    if (tls_) {
        try {
            // Loaded once here for a reason the user can act on; the library
            // is given the same files.
            TTlsContext probe(options_.certFile, options_.keyFile);
        } catch (const std::exception& error) {
            throw std::runtime_error(options_.name + ": " + error.what());
        }
        const std::string cert = options_.certFile;
        const std::string key = options_.keyFile;
        http_ = std::make_unique<TOwnSocketServer<httplib::SSLServer>>([cert, key](SSL_CTX& context) {
            SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
            SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
            return SSL_CTX_use_certificate_chain_file(&context, cert.c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(&context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                   SSL_CTX_check_private_key(&context) == 1;
        });
        if (!http_->is_valid())
            throw std::runtime_error(options_.name + ": the certificate or key cannot be used: " + TlsErrorText());
    } else {
        http_ = std::make_unique<TOwnSocketServer<httplib::Server>>();
    }
    api_.Install(*http_);
    api_.requestRead = [this](const httplib::Request& req) {
        RequestRead(req.remote_addr + ":" + std::to_string(req.remote_port));
        // Back up after a file sent on the same connection.
        SetThreadNice(nice_);
    };
    // Files go out at a lower priority only where the thread may come back
    // up for the next request (root, or RLIMIT_NICE allows it); otherwise a
    // connection that sent a file would keep the lower priority.
    api_.bulkAnswer = nullptr;
    rlimit limit{};
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0) + kWebNiceness;
    if (errno == 0 && (::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
                                            20 - static_cast<long>(limit.rlim_cur) <= nice)))
        api_.bulkAnswer = [] { LowerThreadPriority(kBulkNiceness); };
    http_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
        Answered(req.remote_addr + ":" + std::to_string(req.remote_port));
    });

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string where = (options_.bind.empty() ? std::string("*") : options_.bind) + ":" +
                              std::to_string(options_.port);
    const int looked = ::getaddrinfo(options_.bind.empty() ? nullptr : options_.bind.c_str(),
                                     std::to_string(options_.port).c_str(), &hints, &found);
    if (looked != 0)
        throw std::runtime_error(options_.name + ": cannot listen on " + where + ": " + ::gai_strerror(looked));
    int error = 0;
    for (addrinfo* a = found; a != nullptr && listenFd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0)
        throw std::runtime_error(options_.name + ": cannot listen on " + where + ": " + ErrorText(error));
    sockaddr_storage own{};
    socklen_t size = sizeof own;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&own), &size);
    int port = 0;
    AddressText(reinterpret_cast<sockaddr*>(&own), size, &port);
    port_ = static_cast<std::uint16_t>(port);
    if (tls_)
        static_cast<TOwnSocketServer<httplib::SSLServer>&>(*http_).SetListening(listenFd_);
    else
        static_cast<TOwnSocketServer<httplib::Server>&>(*http_).SetListening(listenFd_);

    stop_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    watchThread_ = std::thread([this] { WatchLoop(); });
    LogEvent(TLogLevel::Info, options_.name + ": listening on " + (tls_ ? "https://" : "http://") +
                                  (options_.bind.empty() ? std::string("*") : options_.bind) + ":" +
                                  std::to_string(port_));
}

void TWebServer::Stop()
{
    {
        std::lock_guard guard(mutex_);
        if (stop_ && listenFd_ < 0)
            return;
        stop_ = true;
    }
    changed_.notify_all();
    if (acceptThread_.joinable())
        acceptThread_.join();
    if (watchThread_.joinable())
        watchThread_.join();
    // The keep-alive loops end; the event streams end; every connection is
    // closed under its thread, which then ends.
    if (tls_ && http_)
        static_cast<TOwnSocketServer<httplib::SSLServer>&>(*http_).SetListening(INVALID_SOCKET);
    else if (http_)
        static_cast<TOwnSocketServer<httplib::Server>&>(*http_).SetListening(INVALID_SOCKET);
    api_.Stop();
    std::unique_lock lock(mutex_);
    for (const auto& [key, connection] : connections_)
        ::shutdown(connection->watchFd, SHUT_RDWR);
    changed_.wait(lock, [this] { return threads_ == 0; });
    lock.unlock();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    api_.requestRead = nullptr;
    api_.bulkAnswer = nullptr;
}

int TWebServer::Connections() const
{
    std::lock_guard guard(mutex_);
    return static_cast<int>(connections_.size());
}

void TWebServer::AcceptLoop()
{
    // Recording comes first: this thread and the connections' threads it
    // starts (which inherit it) run at a lower priority than the tick.
    LowerThreadPriority();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    nice_ = errno == 0 ? nice : 0;
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (stop_)
                return;
        }
        pollfd wait{listenFd_, POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0 || (wait.revents & POLLIN) == 0)
            continue;
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Answers go out as a head and a body: without this each small
        // answer waits for the client's delayed acknowledgement.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        int port = 0;
        const std::string address = AddressText(reinterpret_cast<sockaddr*>(&peer), size, &port);
        auto connection = std::make_shared<TConnection>();
        connection->fd = fd;
        connection->address = address;
        connection->key = address + ":" + std::to_string(port);
        connection->since = std::chrono::steady_clock::now();
        {
            std::lock_guard guard(mutex_);
            const bool full = static_cast<int>(connections_.size()) >= options_.maxConnections ||
                              perAddress_[address] >= options_.maxPerAddress;
            connection->watchFd = full ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (full || connection->watchFd < 0 || address.empty()) {
                if (connection->watchFd >= 0)
                    ::close(connection->watchFd);
                if (perAddress_[address] == 0)
                    perAddress_.erase(address);
                ::close(fd);
                continue;
            }
            connections_[connection->key] = connection;
            ++perAddress_[address];
            ++threads_;
        }
        try {
            std::thread([this, connection] { Serve(connection); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard guard(mutex_);
            connections_.erase(connection->key);
            if (--perAddress_[address] == 0)
                perAddress_.erase(address);
            --threads_;
            ::close(connection->watchFd);
            ::close(fd);
        }
    }
}

void TWebServer::Serve(std::shared_ptr<TConnection> connection)
{
    ServeSocket(*http_, connection->fd); // closes connection->fd
    std::lock_guard guard(mutex_);
    connections_.erase(connection->key);
    if (--perAddress_[connection->address] == 0)
        perAddress_.erase(connection->address);
    ::close(connection->watchFd);
    --threads_;
    changed_.notify_all();
}

void TWebServer::RequestRead(const std::string& key)
{
    std::lock_guard guard(mutex_);
    const auto found = connections_.find(key);
    if (found != connections_.end())
        found->second->reading = false;
}

void TWebServer::Answered(const std::string& key)
{
    std::lock_guard guard(mutex_);
    const auto found = connections_.find(key);
    if (found == connections_.end())
        return;
    TConnection& connection = *found->second;
    connection.reading = true;
    connection.since = std::chrono::steady_clock::now();
    connection.bytesBefore = TcpBytesReceived(connection.watchFd);
}

void TWebServer::WatchLoop()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // A request can grow by what arrives between two looks beyond the
        // limit: the looks are frequent.
        changed_.wait_for(lock, std::chrono::milliseconds(25));
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [key, connection] : connections_) {
            if (!connection->reading || connection->cut)
                continue;
            const bool late = now - connection->since > options_.requestWait;
            const std::uint64_t bytes = TcpBytesReceived(connection->watchFd);
            const bool large = bytes > connection->bytesBefore + options_.maxRequestBytes;
            if (!late && !large)
                continue;
            // The library's read ends at once and it lets go of the socket;
            // the close then resets the connection instead of waiting for
            // the client to take a last answer.
            const linger reset{1, 0};
            ::setsockopt(connection->watchFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::shutdown(connection->watchFd, SHUT_RD);
            connection->cut = true;
            ++cut_;
            LogEvent(TLogLevel::Warning, options_.name + ": closed the connection of " + connection->address +
                                             (late ? ": the request did not arrive in time"
                                                   : ": the request was too large"));
        }
    }
}
