// Remote control, free of sockets: what one connection knows of the protocol
// (framing, login, the selected channel) and the command interpreter that
// acts on the channel set. Driven with plain bytes by the tests and the
// fuzzer; TConnectionHandler puts a session on a real connection.
#pragma once

#include "remote/RemoteProtocol.h"
#include "remote/RemoteWatch.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
    // Who is at the other end, for the event log ("" when unknown).
    virtual std::string PeerName() const { return {}; }

    // Takes `count` bytes that a read put at framer.ReadTarget and handles
    // every complete line in them. Errors of a command propagate and end
    // the connection.
    void Received(size_t count);
    // The same for bytes at hand (tests, replays).
    void Feed(std::string_view bytes);
    // One line: the access code while not logged in, otherwise a command,
    // after which the event lines that wait are sent.
    void DispatchLine(const std::string& line);

    // "watch" and "unwatch": whether the connection is also sent a line per
    // recording or device event. Starting twice keeps the one queue;
    // stopping drops what waits in it.
    void StartWatching();
    void StopWatching();
    // Sends the event lines that wait, if any; throws as SendText.
    void SendEvents();
    // Readable while event lines wait; -1 when not watching.
    int EventHandle() const { return watch_ ? watch_->queue.WakeHandle() : -1; }

private:
    std::unique_ptr<TEventWatch> watch_;
};

// Runs one command line of a logged-in session. Lines that are no command,
// and commands that fail quietly, send nothing. A boolean field that is no
// boolean, a selection that no longer exists after a rebuild, a failed
// StopRecording or a failed send throw, which ends the connection.
void HandleLine(TRemoteSession& session, const std::string& line);
