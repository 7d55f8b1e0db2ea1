#include "remote/ConnectionHandler.h"

#include "config/Conf.h"
#include "platform/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

// ---------------------------------------------------------------- TConnectCount

TConnectCount::TConnectCount(uint32_t processId)
    : lock_(OpenNamedLock("Kestrova-ConnectCount-" + std::to_string(processId)))
{
}

int32_t TConnectCount::Add()
{
    TLockGuard guard(lock_);
    return count_.fetch_add(1) + 1;
}

void TConnectCount::Remove()
{
    TLockGuard guard(lock_);
    count_.fetch_sub(1);
}

// ---------------------------------------------------------------- TConnectionHandler

TConnectionHandler::TConnectionHandler(std::shared_ptr<TClientSocket> socket, TChannelControl& control,
                                       TConnectCount& count)
    : TServerClientThread(std::move(socket)), TRemoteSession(control), count_(count)
{
}

TConnectionHandler::~TConnectionHandler()
{
    // Only a handler that counted itself gives its count back, so the two
    // stay paired however early the connection ended.
    if (counted_)
        count_.Remove();
}

void TConnectionHandler::SendText(std::string_view text) { ClientSocket()->SendText(text); }

std::string TConnectionHandler::PeerName() const { return ClientSocket()->PeerName(); }

void TConnectionHandler::ClientExecute()
{
    TClientSocket& socket = *ClientSocket();
    const int32_t count = count_.Add();
    counted_ = true;
    // Without a configuration there is no limit to go by: nobody is served.
    const TConf* conf = Control().Configuration();
    if (conf == nullptr || count > conf->maxConn.load()) {
        LogEvent(TLogLevel::Warning, "Remote control: refused " + PeerName() + ", " +
                                         std::to_string(count - 1) + " connections already");
        return; // closed without a word
    }
    if (!socket.SetTimeouts(readTimeoutMs))
        return;
    framer.linePos = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point loginDeadline = Clock::now() + std::chrono::milliseconds(loginWaitMs);
    // Only bytes from the client keep it from counting as idle: event lines
    // going out to a watcher do not.
    Clock::time_point idleDeadline = Clock::now() + std::chrono::milliseconds(idleWaitMs);

    while (!Terminated() && socket.Connected()) {
        const Clock::time_point now = Clock::now();
        if (!loggedIn && now >= loginDeadline) {
            // The deadline holds however the bytes trickle in.
            LogEvent(TLogLevel::Warning, "Remote control: no access code in time from " + PeerName());
            return; // closed without a word
        }
        if (now >= idleDeadline)
            return; // idle for too long
        const Clock::time_point deadline = loggedIn ? idleDeadline : std::min(idleDeadline, loginDeadline);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // The event queue's handle wakes the wait when a watcher has lines
        // to go; this thread alone sends them, so they never split a reply.
        // Bytes that TLS decrypted already are no longer the system's to
        // signal: they are read without a wait.
        const bool pending = socket.Pending();
        pollfd waits[2] = {{socket.Handle(), POLLIN, 0}, {EventHandle(), POLLIN, 0}};
        const nfds_t waitCount = waits[1].fd >= 0 ? 2 : 1;
        const int ready = ::poll(waits, waitCount, pending ? 0 : static_cast<int>(std::min<long long>(waitMs, INT32_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return; // the wait failed
        if (waitCount == 2 && waits[1].revents != 0)
            SendEvents();
        if (waits[0].revents == 0 && !pending)
            continue; // an event, or a deadline checked above
        size_t room = 0;
        uint8_t* target = framer.ReadTarget(room);
        const ssize_t got = socket.Receive(target, room);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue; // part of a TLS record, or of its handshake: wait for the rest
        if (got <= 0)
            return; // peer closed, read failed, or nothing within the read time-out
        idleDeadline = Clock::now() + std::chrono::milliseconds(idleWaitMs);
        Received(static_cast<size_t>(got));
    }
}
