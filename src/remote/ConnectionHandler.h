// Remote control on a real connection: the handler of one accepted client
// (admission, the read loop with its time-outs) and the count of handlers.
// The protocol itself is in TRemoteSession.
#pragma once

#include "platform/NamedLock.h"
#include "remote/RemoteSession.h"
#include "remote/ServerSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Handler objects in existence; changed only under the Connection-count
// lock, read for display without it.
extern std::atomic<int32_t> ConnectCount;

// The Connection-count lock, "Kestrova-ConnectCount-" + Conf's processId.
TNamedLock OpenConnectCountLock();

// The handler of one accepted connection, run on its own thread by
// TServerSocket.
class TConnectionHandler : public TServerClientThread, public TRemoteSession {
public:
    static constexpr int kIdleWaitMs = 550000;   // an idle client is dropped after this
    static constexpr int kReadTimeoutMs = 30000; // one read or send may take this long
    // A connection counts against maxConn from the start, so one that has not
    // given the access code within this time is closed without a reply:
    // strangers that connect and wait cannot keep the real clients out.
    static constexpr int kLoginWaitMs = 10000;

    explicit TConnectionHandler(std::shared_ptr<TClientSocket> socket);
    ~TConnectionHandler() override; // gives back its count

    int idleWaitMs = kIdleWaitMs;
    int readTimeoutMs = kReadTimeoutMs;
    int loginWaitMs = kLoginWaitMs;

    void SendText(std::string_view text) override;
    void RequestStop() override { Terminate(); }
    bool StopRequested() const override { return Terminated(); }
    std::string PeerName() const override;

protected:
    void ClientExecute() override;

private:
    TNamedLock countLock_;
    bool counted_ = false;
};
