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

// The connections a listener's handlers serve: changed only under the
// Connection-count lock, "Kestrova-ConnectCount-" + the process id, read
// for display without it.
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
// TServerSocket. `control` and `count` must outlive it: the listener that
// runs it is closed first.
class TConnectionHandler : public TServerClientThread, public TRemoteSession {
public:
    static constexpr int kIdleWaitMs = 550000;   // an idle client is dropped after this
    static constexpr int kReadTimeoutMs = 30000; // one read or send may take this long
    // A connection counts against maxConn from the start, so one that has not
    // given the access code within this time is closed without a reply:
    // strangers that connect and wait cannot keep the real clients out.
    static constexpr int kLoginWaitMs = 10000;

    TConnectionHandler(std::shared_ptr<TClientSocket> socket, TChannelControl& control, TConnectCount& count);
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
    TConnectCount& count_;
    bool counted_ = false;
};
