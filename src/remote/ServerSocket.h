// A TCP listening socket that serves every accepted connection on a thread
// of its own with blocking calls, and the per-connection pieces it hands to
// those threads.
//
// Closing the listener (SetActive(false) or destruction) shuts down every
// connection, which wakes each serving thread out of its wait at once, and
// joins them all: when it returns no serving thread is left.
//
// With a certificate and key the listener speaks TLS only: each connection
// does its handshake on its own serving thread, inside its first reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sys/types.h>

class TTlsContext;
struct ssl_st;

// One accepted connection. The serving thread does its reads and sends
// (Receive, SendText) and waits on Handle(); the listener may call
// Shutdown() from another thread at any time, which is why the descriptor
// is closed only under the lock and only once.
class TClientSocket {
public:
    explicit TClientSocket(int fd);
    ~TClientSocket(); // Close()

    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    // The descriptor, -1 once closed. Only the serving thread uses it.
    int Handle() const { return fd_; }
    // False once closed or shut down.
    bool Connected() const { return !shutDown_.load(std::memory_order_acquire); }
    // "address:port" of the client, "?" when unknown.
    std::string PeerName() const;
    // Time limit of a single read or send; false if the socket refuses it.
    bool SetTimeouts(int milliseconds);

    // From now on this connection speaks TLS with `context`, as the server.
    // The handshake is done by the Receive calls and must end within
    // `handshakeMs` from now. False when no TLS session can be made.
    bool UseTls(std::shared_ptr<TTlsContext> context, int handshakeMs);
    bool Tls() const { return ssl_ != nullptr; }

    // Reads what has arrived, without waiting, like recv on a non-blocking
    // socket: the count of bytes (decrypted ones under TLS), 0 when the peer
    // closed, -1 with errno EAGAIN when nothing whole is there yet (wait for
    // Handle() to be readable and call again), -1 with another errno on an
    // error (ETIMEDOUT: the TLS handshake took too long; EPROTO: it failed).
    ssize_t Receive(void* buffer, size_t size);
    // Bytes that TLS has decrypted already and Receive hands out without
    // anything more arriving: a wait on Handle() would not see them.
    bool Pending() const;

    // Sends all of `text`, through TLS when the connection has it; throws
    // std::runtime_error when the connection fails, is closed, or takes
    // nothing for a whole time-out.
    void SendText(std::string_view text);
    // Ends the connection in both directions but keeps the descriptor, so
    // that a thread waiting on it wakes up and finds it ended. Any thread.
    void Shutdown();
    // Ends the connection and frees the descriptor.
    void Close();

private:
    using Clock = std::chrono::steady_clock;

    bool Handshake();
    // Waits until Handle() is ready for `events`, up to `deadline`.
    bool WaitReady(short events, Clock::time_point deadline) const;
    Clock::time_point SendDeadline() const;

    std::mutex mutex_;
    int fd_;
    std::atomic<bool> shutDown_{false};
    int timeoutMs_ = 0; // 0: no limit
    std::shared_ptr<TTlsContext> tls_;
    ssl_st* ssl_ = nullptr;
    bool established_ = false; // the TLS handshake is done
    Clock::time_point handshakeDeadline_{};
};

// The object that serves one connection on its own thread. The listener
// runs Execute on a new thread and destroys the object on that thread when
// Execute returns.
class TServerClientThread {
public:
    explicit TServerClientThread(std::shared_ptr<TClientSocket> socket);
    virtual ~TServerClientThread(); // closes the connection unless handed over

    TServerClientThread(const TServerClientThread&) = delete;
    TServerClientThread& operator=(const TServerClientThread&) = delete;

    const std::shared_ptr<TClientSocket>& ClientSocket() const { return clientSocket_; }
    // Hands the connection on to an owner that closes it later: from here
    // on this object leaves it open when it ends. The serving thread only,
    // as its last act on the connection.
    void HandOverSocket() { handedOver_ = true; }

    // The stop request that the serving loop checks.
    void Terminate() { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

    // Runs ClientExecute. An error raised in it ends this connection only:
    // it is swallowed here and the connection is closed.
    void Execute() noexcept;

protected:
    virtual void ClientExecute() = 0;

private:
    std::shared_ptr<TClientSocket> clientSocket_;
    std::atomic<bool> terminated_{false};
    bool handedOver_ = false;
};

class TServerSocket;

// Makes the object that will serve a newly accepted connection; runs on the
// listener's thread. Returning nullptr closes the connection unserved.
using TGetThreadEvent = std::function<std::unique_ptr<TServerClientThread>(TServerSocket& sender,
                                                                           std::shared_ptr<TClientSocket> socket)>;

class TServerSocket {
public:
    // Each serving thread gets this much stack, so that hundreds of
    // connections stay cheap.
    static constexpr size_t kHandlerStackSize = 256 * 1024;

    TServerSocket();
    ~TServerSocket(); // SetActive(false)

    TServerSocket(const TServerSocket&) = delete;
    TServerSocket& operator=(const TServerSocket&) = delete;

    // The port that the next SetActive(true) listens on; 0 lets the system
    // pick one (BoundPort tells which).
    uint16_t port = 5000;
    // The address it listens on: empty for every interface, IPv6 and IPv4
    // alike where the system has IPv6 (IPv4 only where it has not);
    // otherwise one literal IPv4 or IPv6 address ("127.0.0.1", "::1", an
    // interface's address), and then that address alone.
    std::string bindAddress;
    // PEM files, relative to the working folder. With both set every
    // connection speaks TLS and nothing else; with neither, plain text.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // The time a TLS client has for its handshake, counted from the accept;
    // the same as the connection handler's wait for the access code.
    int tlsHandshakeMs = 10000;
    // The thread factory; set it before the listener goes active. Without
    // one every connection is closed unserved.
    TGetThreadEvent onGetThread;

    // true: loads the TLS files if set, listens on `port` at `bindAddress`
    // and starts accepting; throws std::runtime_error("Cannot listen on TCP
    // port <port>: <reason>", with " at <address>" after the port when one
    // is set) and stays inactive when it cannot: never plain text in place
    // of TLS. false: stops accepting, ends every
    // connection and waits for all serving threads. Either is a no-op when
    // the listener is already in that state. Call it from one thread, and
    // not while holding a lock that a command may wait for.
    void SetActive(bool active);
    bool Active() const { return listenFd_ >= 0; }
    // The port actually listened on, 0 while inactive.
    uint16_t BoundPort() const { return boundPort_; }
    // Serving threads that have not been joined yet.
    size_t HandlerThreadCount() const;

private:
    struct THandler {
        pthread_t thread{};
        std::shared_ptr<TClientSocket> socket;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    struct TStart;

    int OpenSocket() const;
    void AcceptLoop();
    void Serve(int fd);
    void ReapFinished();
    void Wake();
    static void* HandlerMain(void* start);

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t boundPort_ = 0;
    std::shared_ptr<TTlsContext> tls_; // while active with TLS
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex handlersMutex_;
    std::list<THandler> handlers_;
};
