// Remote control, free of sockets: what one connection knows of the protocol
// (framing, login, the selected channel) and the command interpreter that
// acts on the channel set. Driven with plain bytes by the tests and the
// fuzzer; TConnectionHandler puts a session on a real connection.
#pragma once

#include "remote/ChannelControl.h"
#include "remote/RemoteProtocol.h"
#include "remote/RemoteWatch.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TRecChannel;

// What one connection knows of the protocol: its line framing, whether it
// has logged in, and which channel "set chan" selected.
class TRemoteSession {
public:
    explicit TRemoteSession(TChannelControl& control) : control_(control) {}
    virtual ~TRemoteSession() = default;

    TRemoteSession(const TRemoteSession&) = delete;
    TRemoteSession& operator=(const TRemoteSession&) = delete;

    TLineFramer framer;
    // The id (TConfChannel::id) of the channel "set chan" chose, 0 for none.
    // An id, not a position: a rebuild that removes another channel must not
    // move the selection onto a neighbour.
    uint64_t selectedId = 0;
    bool loggedIn = false;
    // Set by "exit" and "quit": the client ended the session itself.
    bool loggedOut = false;

    TChannelControl& Control() const { return control_; }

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

protected:
    // The access code was right. False keeps the client out: no reply, and
    // the connection ends (a handler does so when maxConn clients are in).
    virtual bool AcceptLogin() { return true; }
    // A wrong access code: no reply, and the connection ends. Logged and
    // stopped here; a handler on a real connection holds the connection
    // back for a while before it is closed.
    virtual void WrongAccessCode();

private:
    TChannelControl& control_;
    std::unique_ptr<TEventWatch> watch_;
};

// What a command's handler is given.
struct TRemoteCall {
    TRemoteSession& session;
    const std::vector<std::string>& fields; // the quoted fields of the line
    // The selected recorder, for a command that needs a selection; its
    // handler runs under the Configuration lock and the Channel-set lock.
    TRecChannel* recorder;
    // What a change did, old and new values, for the event log; written
    // once the locks are given back, and only for a command that answered OK.
    std::string audit;
};

// One command of the protocol.
struct TRemoteCommand {
    // fields == 0: the line must be exactly this. Otherwise the line must
    // start with it and hold exactly `fields` quoted fields.
    std::string_view word;
    size_t fields;
    // Runs only for a session whose selected channel is still in the set.
    bool needsSelection;
    // Named in the "get fts" reply (the word without a trailing blank).
    bool listed;
    // Does the command; true when the reply is "OK", which is sent after
    // the locks are given back. False for a command that sent its own reply
    // or none: a refused value changes nothing and answers nothing.
    bool (*run)(TRemoteCall& call);
};

// The command set in the order of the "get fts" list. No word starts
// another one (the blank after "set param" keeps it apart from "set
// param2"), so a line matches one command at most.
std::span<const TRemoteCommand> RemoteCommands();

// Runs one command line of a logged-in session. Lines that are no command,
// and commands that fail quietly, send nothing; so does a command that
// needs a selection when the selected channel is no longer in the set.
// Every change that is answered goes to the event log with the peer, the
// channel and the old and new values, after the locks are given back. A
// boolean field that is no boolean, a failed StopRecording or a failed send
// throw, which ends the connection.
void HandleLine(TRemoteSession& session, const std::string& line);
