#include "remote/ConnectionHandler.h"

#include "config/Conf.h"
#include "platform/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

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
                                       TConnectCount& count, TRemoteGuard& guard, TRemoteGuard::TPlace place)
    : TServerClientThread(std::move(socket)), TRemoteSession(control), count_(count), guard_(guard),
      place_(std::move(place)), peer_(ClientSocket()->PeerName())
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


std::unique_ptr<TConnectionHandler> TConnectionHandler::Admit(std::shared_ptr<TClientSocket> socket,
                                                              TChannelControl& control, TConnectCount& count,
                                                              TRemoteGuard& guard)
{
    TRemoteGuard::TPlace place = guard.Admit(TRemoteGuard::ClientAddress(socket->Handle()));
    if (!place)
        return nullptr;
    return std::make_unique<TConnectionHandler>(std::move(socket), control, count, guard, std::move(place));
}

bool TConnectionHandler::AcceptLogin()
{
    const TConf* conf = Control().Configuration();
    const int32_t count = count_.Add();
    if (conf == nullptr || count > conf->maxConn.load()) {
        count_.Remove();
        LogEvent(TLogLevel::Warning, "Remote control: refused " + peer_ + ", " + std::to_string(count - 1) +
                                         " connections already");
        return false;
    }
    counted_ = true;
    guard_.LoggedIn(place_);
    return true;
}

void TConnectionHandler::WrongAccessCode()
{
    // The guard closes the connection when the pause is over; this thread
    // ends now and leaves it open.
    HandOverSocket();
    guard_.WrongCode(std::move(place_), ClientSocket());
    RequestStop();
}

void TConnectionHandler::ClientExecute()
{
    std::string error;
    try {
        ServeClient();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!loggedIn)
        return; // a stranger's end is logged where it happens
    if (loggedOut) {
        LogEvent(TLogLevel::Info, "Remote control: logout of " + peer_);
        return;
    }
    std::string reason = !error.empty() ? error : closeReason_;
    if (reason.empty())
        reason = ClientSocket()->Connected() ? "connection lost" : "listener closed";
    LogEvent(error.empty() ? TLogLevel::Info : TLogLevel::Warning,
             "Remote control: connection of " + peer_ + " closed: " + reason);
}

void TConnectionHandler::ServeClient()
{
    TClientSocket& socket = *ClientSocket();
    // Without a configuration there is no limit to go by: nobody is served.
    // When maxConn clients are in, a newcomer could not log in anyway.
    const TConf* conf = Control().Configuration();
    if (conf == nullptr || count_.Value() >= conf->maxConn.load()) {
        guard_.LogRefusal(place_.Address(), "Remote control: refused " + peer_ + ", " +
                                                std::to_string(count_.Value()) + " connections already");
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
        if (now >= idleDeadline) {
            closeReason_ = "idle for " + (idleWaitMs % 1000 == 0 ? std::to_string(idleWaitMs / 1000) + " s"
                                                                  : std::to_string(idleWaitMs) + " ms");
            return;
        }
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
