// Remote control: the handler of one client connection (admission, the
// access code, the read loop) and the command interpreter that acts on the
// channel set.
//
// The protocol side is kept apart from the socket in TRemoteSession, so
// that the framing, the login and every command can be driven with plain
// bytes; TConnectionHandler puts a session on a real connection.
#pragma once

#include "platform/NamedLock.h"
#include "remote/RemoteProtocol.h"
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

// What one connection knows of the protocol: its line framing, whether it
// has logged in, and which channel "set chan" selected.
class TRemoteSession {
public:
    virtual ~TRemoteSession() = default;

    TLineFramer framer;
    int32_t currentChannel = -1; // position in ChannelsObjects->recChannels
    bool loggedIn = false;

    // Sends on the connection; throws std::runtime_error when it fails.
    virtual void SendText(std::string_view text) = 0;
    // Asks for the end of the connection; lines not yet handled are dropped.
    virtual void RequestStop() = 0;
    virtual bool StopRequested() const = 0;

    // Takes `count` bytes that a read put at framer.ReadTarget and handles
    // every complete line in them. Errors of a command propagate and end
    // the connection.
    void Received(size_t count);
    // The same for bytes at hand (tests, replays).
    void Feed(std::string_view bytes);
    // One line: the access code while not logged in, otherwise a command.
    void DispatchLine(const std::string& line);
};

// Runs one command line of a logged-in session. Lines that are no command,
// and commands that fail quietly, send nothing. A boolean field that is no
// boolean, a selection that no longer exists after a rebuild, a failed
// StopRecording or a failed send throw, which ends the connection.
void HandleLine(TRemoteSession& session, const std::string& line);

// The handler of one accepted connection, run on its own thread by
// TServerSocket.
class TConnectionHandler : public TServerClientThread, public TRemoteSession {
public:
    static constexpr int kIdleWaitMs = 550000;   // an idle client is dropped after this
    static constexpr int kReadTimeoutMs = 30000; // one read or send may take this long

    explicit TConnectionHandler(std::shared_ptr<TClientSocket> socket);
    ~TConnectionHandler() override; // gives back its count

    int idleWaitMs = kIdleWaitMs;
    int readTimeoutMs = kReadTimeoutMs;

    void SendText(std::string_view text) override;
    void RequestStop() override { Terminate(); }
    bool StopRequested() const override { return Terminated(); }

protected:
    void ClientExecute() override;

private:
    TNamedLock countLock_;
    bool counted_ = false;
};
