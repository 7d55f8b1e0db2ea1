// The web call browser's server: a listening socket of its own, a thread
// per connection, HTTPS when a certificate is given, and a watch that
// closes a connection whose request does not arrive whole in time or grows
// beyond its limit (a client that sends a byte a second, or headers
// without end). What the requests do is the routes' (TWebRoutes): the call
// browser's API, or /metrics alone on the metrics listener.
//
// Nothing here touches the channel set: the channels come from the board
// the tick publishes, and a switch takes the set's locks only for the
// stores it makes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TWebRoutes;
namespace httplib {
class Server;
}

struct TWebServerOptions {
    std::string bind = "127.0.0.1";  // empty: every interface
    std::uint16_t port = 8080;       // 0: the system picks one (Port())
    std::string certFile;            // PEM; with keyFile: HTTPS only
    std::string keyFile;
    bool allowPlainHttp = false;     // plain HTTP on an address other than loopback
    // A request must be whole (head and body) this long after the
    // connection was made or the last answer was sent.
    std::chrono::milliseconds requestWait = std::chrono::seconds(10);
    // ... and no larger than this many bytes on the wire.
    std::uint64_t maxRequestBytes = 256 * 1024;
    int maxConnections = 256;
    int maxPerAddress = 64;
    // What the server is called in its errors and log lines.
    std::string name = "Web server";
};

// How much less the web server's threads get of the processor than the
// thread that starts them (the tick's), in nice steps; and how much less
// again while a connection sends a file (audio, an export), so that the
// answers people wait for (a list, a switch) go first.
inline constexpr int kWebNiceness = 5;
inline constexpr int kBulkNiceness = 4;
// Lowers the calling thread's priority by `steps`; returns the nice value
// it had (that SetThreadNice takes back).
int LowerThreadPriority(int steps = kWebNiceness);
void SetThreadNice(int nice);

// Whether `address` (a numeric address or "localhost") is a loopback one.
bool IsLoopbackAddress(const std::string& address);

// The rules of TLS and plain HTTP for `options`: throws std::runtime_error
// with the reason, fit for the user, when the server must not start.
void CheckWebOptions(const TWebServerOptions& options);

class TWebServer {
public:
    // `routes` outlive the server.
    TWebServer(TWebServerOptions options, TWebRoutes& routes);
    ~TWebServer(); // Stop()

    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // Checks the options, loads the certificate, listens and starts the
    // threads. Throws std::runtime_error with a reason fit for the user.
    void Start();
    // Stops listening, closes every connection and waits for their threads.
    void Stop();

    std::uint16_t Port() const { return port_; }
    bool Tls() const { return tls_; }
    int Connections() const;
    // Connections closed by the watch so far.
    std::uint64_t Cut() const { return cut_; }

private:
    struct TConnection;

    void AcceptLoop();
    void WatchLoop();
    void Serve(std::shared_ptr<TConnection> connection);
    // The request of `key` ("address:port") has been read / answered.
    void RequestRead(const std::string& key);
    void Answered(const std::string& key);

    TWebServerOptions options_;
    TWebRoutes& api_;
    std::unique_ptr<httplib::Server> http_;
    bool tls_ = false;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<TConnection>> connections_;
    std::map<std::string, int> perAddress_;
    int threads_ = 0;
    bool stop_ = false;
    int nice_ = 0; // the connections' threads' own
    std::atomic<std::uint64_t> cut_{0};
    std::thread acceptThread_;
    std::thread watchThread_;
};
