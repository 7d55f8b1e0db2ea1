// Remote control on a real connection: the handler of one accepted client
// (admission, the read loop with its time-outs) and the count of logged-in
// clients. The protocol itself is in TRemoteSession.
#pragma once

#include "platform/NamedLock.h"
#include "remote/RemoteGuard.h"
#include "remote/RemoteSession.h"
#include "remote/ServerSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The logged-in clients a listener's handlers serve, which maxConn limits:
// changed only under the Connection-count lock, "Kestrova-ConnectCount-" +
// the process id, read for display without it.
class TConnectCount {
public:
    explicit TConnectCount(uint32_t processId);

    TConnectCount(const TConnectCount&) = delete;
    TConnectCount& operator=(const TConnectCount&) = delete;

    int32_t Value() const { return count_.load(); }
    // One more connection; returns the count with it.
    int32_t Add();
    // One connection fewer.
    void Remove();

private:
    std::atomic<int32_t> count_{0};
    TNamedLock lock_;
};

// The handler of one accepted connection, run on its own thread by
// TServerSocket. `control`, `count` and `guard` must outlive it: the
// listener that runs it is closed first.
//
// Until it logs in, a connection holds a stranger's place at the guard, not
// a place of maxConn; a wrong access code hands the connection to the
// guard, which closes it after the address's pause, and this thread ends.
class TConnectionHandler : public TServerClientThread, public TRemoteSession {
public:
    static constexpr int kIdleWaitMs = 550000;   // an idle client is dropped after this
    static constexpr int kReadTimeoutMs = 30000; // one read or send may take this long
    // A connection that has not given the access code within this time is
    // closed without a reply, and its stranger's place is free again.
    static constexpr int kLoginWaitMs = 10000;

    TConnectionHandler(std::shared_ptr<TClientSocket> socket, TChannelControl& control, TConnectCount& count,
                       TRemoteGuard& guard, TRemoteGuard::TPlace place);
    ~TConnectionHandler() override; // gives back its count

    // The handler of a new connection, for the listener's factory; nullptr,
    // which closes the connection without a word, when its address or
    // everyone together already has as many strangers as the guard allows.
    static std::unique_ptr<TConnectionHandler> Admit(std::shared_ptr<TClientSocket> socket,
                                                     TChannelControl& control, TConnectCount& count,
                                                     TRemoteGuard& guard);

    int idleWaitMs = kIdleWaitMs;
    int readTimeoutMs = kReadTimeoutMs;
    int loginWaitMs = kLoginWaitMs;

    void SendText(std::string_view text) override;
    void RequestStop() override { Terminate(); }
    bool StopRequested() const override { return Terminated(); }
    // Known from the start: it is still named after the connection ended.
    std::string PeerName() const override { return peer_; }

protected:
    void ClientExecute() override;
    bool AcceptLogin() override;
    void WrongAccessCode() override;

private:
    void ServeClient();

    TConnectCount& count_;
    TRemoteGuard& guard_;
    TRemoteGuard::TPlace place_; // until login
    std::string peer_;
    std::string closeReason_; // why the connection ends, when known here
    bool counted_ = false;
};
