#include "remote/RemoteSession.h"

#include "config/Conf.h"
#include "channels/ChannelsObjects.h"
#include "platform/EventLog.h"

#include <stdexcept>
#include <vector>

// ---------------------------------------------------------------- TRemoteSession

void TRemoteSession::Received(size_t count)
{
    framer.Take(count, [this](const std::string& line) {
        DispatchLine(line);
        return !StopRequested();
    });
}

void TRemoteSession::Feed(std::string_view bytes)
{
    framer.Feed(bytes, [this](const std::string& line) {
        DispatchLine(line);
        return !StopRequested();
    });
}

void TRemoteSession::DispatchLine(const std::string& line)
{
    if (loggedIn) {
        HandleLine(*this, line);
        SendEvents();
        return;
    }
    std::string code;
    {
        TLockGuard guard(Conf->confLock);
        code = Conf->accessCode;
    }
    if (!AccessCodeMatches(line, code)) {
        LogEvent(TLogLevel::Warning, "Remote control: wrong access code from " + PeerName());
        RequestStop(); // no reply to a wrong code
        return;
    }
    loggedIn = true;
    LogEvent(TLogLevel::Info, "Remote control: login from " + PeerName());
    SendText("OK\r\n");
}

void TRemoteSession::StartWatching()
{
    if (!watch_)
        watch_ = std::make_unique<TEventWatch>();
}

void TRemoteSession::StopWatching() { watch_.reset(); }

void TRemoteSession::SendEvents()
{
    if (!watch_)
        return;
    const std::string lines = watch_->queue.Take();
    if (!lines.empty())
        SendText(lines);
}

// ---------------------------------------------------------------- HandleLine

namespace {

const char kOk[] = "OK\r\n";
const char kEnd[] = "+++END\r\n";
const char kFeatures[] = "get chan list\r\n"
                         "set param\r\n"
                         "set param2\r\n"
                         "set chan\r\n"
                         "set path\r\n"
                         "set prefix\r\n"
                         "set suffix\r\n"
                         "set vox\r\n"
                         "set rec\r\n"
                         "+++END\r\n";

bool StartsWith(const std::string& line, std::string_view word)
{
    return line.compare(0, word.size(), word) == 0;
}

// The selected recorder. Called under the Configuration lock, which a
// rebuild of the set holds as well, so the bound checked here stays true
// while the caller holds the lock.
TRecChannel& SelectedRecorder(const TRemoteSession& session)
{
    if (ChannelsObjects == nullptr || session.currentChannel < 0 ||
        static_cast<size_t>(session.currentChannel) >= ChannelsObjects->recChannels.size())
        throw std::runtime_error("The selected channel no longer exists");
    return *ChannelsObjects->recChannels[static_cast<size_t>(session.currentChannel)];
}

// The shape every channel-changing command shares: the exact number of
// quoted fields and a selection, then `change` under the Configuration
// lock, then "OK". `change` returns false to refuse the values: nothing
// changed, no reply, the connection stays.
template <class Change>
void ChangeChannel(TRemoteSession& session, const std::string& line, size_t fieldCount, Change change)
{
    std::vector<std::string> fields;
    SplitQuoted(fields, line);
    if (fields.size() != fieldCount || session.currentChannel < 0)
        return;
    {
        TLockGuard guard(Conf->confLock);
        TRecChannel& recorder = SelectedRecorder(session);
        if (!change(recorder, *recorder.conf, fields))
            return;
    }
    session.SendText(kOk);
}

// The recorder's two run-time switches; the recording stops when neither
// wants it any more.
void SetSwitch(TRecChannel& recorder, TConfChannel& conf, const std::string& field, bool vox)
{
    conf.addDate = true;
    const bool value = RemoteStrToBool(field);
    (vox ? recorder.voxEnabled : recorder.manualRec).store(value);
    if (!recorder.voxEnabled && !recorder.manualRec)
        recorder.StopRecording();
}

void SendChannelList(TRemoteSession& session)
{
    // The names are copied under the lock and sent without it: a client
    // that stops reading must not hold up recording.
    std::string reply;
    {
        TLockGuard guard(Conf->confLock);
        for (const auto& channel : Conf->channels) {
            reply += channel->name;
            reply += "\r\n";
        }
    }
    reply += kEnd;
    session.SendText(reply);
}

// One line per channel of the running set, "+++END" after them:
//   "<name>" <idle|recording|error> "<file while recording>" "<last error>"
// A lost device, a device that did not open, or a failure not followed by
// a recording since, is an error; the error field says which.
void SendStatus(TRemoteSession& session)
{
    std::string reply;
    if (ChannelsObjects != nullptr) {
        TLockGuard confGuard(Conf->confLock);
        TLockGuard guard(ChannelsObjects->channelsLock);
        const auto& recorders = ChannelsObjects->recChannels;
        for (size_t i = 0; i < recorders.size(); ++i) {
            const TRecChannel& recorder = *recorders[i];
            const bool recording = recorder.recording;
            std::string error =
                !recorder.deviceFault.empty() ? recorder.deviceFault : ChannelsObjects->LastError(i);
            if (error.empty() && !recorder.deviceReady)
                error = "Device not ready: " + recorder.conf->deviceName;
            const char* state = recording ? "recording" : error.empty() ? "idle" : "error";
            reply += QuoteField(recorder.conf->name) + " " + state + " " +
                     QuoteField(recording ? recorder.fileName : std::string()) + " " + QuoteField(error) +
                     "\r\n";
        }
    }
    reply += kEnd;
    session.SendText(reply);
}

void SelectChannel(TRemoteSession& session, const std::string& line)
{
    std::vector<std::string> fields;
    SplitQuoted(fields, line);
    if (fields.size() != 1 || ChannelsObjects == nullptr)
        return;
    int position = -1;
    {
        // The names are channel records, which the window writes under the
        // Configuration lock; the set's lock keeps the set itself still.
        // Same order as the tick and the rebuilds.
        TLockGuard confGuard(Conf->confLock);
        TLockGuard guard(ChannelsObjects->channelsLock);
        position = ChannelsObjects->IndexOfName(fields[0]);
    }
    if (position < 0)
        return; // the earlier selection stays
    session.currentChannel = position;
    session.SendText(kOk);
}

} // namespace

void HandleLine(TRemoteSession& session, const std::string& line)
{
    if (line == "exit" || line == "quit") {
        session.RequestStop();
        return;
    }
    if (line == "test") {
        session.SendText(kOk);
        return;
    }
    if (line == "get chan list") {
        SendChannelList(session);
        return;
    }
    if (line == "get fts") {
        session.SendText(kFeatures);
        return;
    }
    // Not listed by "get fts", whose answer the clients of old know by heart.
    if (line == "get status") {
        SendStatus(session);
        return;
    }
    if (line == "watch") {
        session.StartWatching();
        session.SendText(kOk);
        return;
    }
    if (line == "unwatch") {
        session.StopWatching();
        session.SendText(kOk);
        return;
    }
    if (StartsWith(line, "set chan")) {
        SelectChannel(session, line);
        return;
    }
    if (StartsWith(line, "set path")) {
        ChangeChannel(session, line, 1, [](TRecChannel&, TConfChannel& conf, const auto& fields) {
            if (!RemoteTextAllowed(fields[0], false))
                return false;
            conf.addDate = true;
            conf.path = fields[0];
            return true;
        });
        return;
    }
    if (StartsWith(line, "set prefix")) {
        ChangeChannel(session, line, 1, [](TRecChannel&, TConfChannel& conf, const auto& fields) {
            if (!RemoteTextAllowed(fields[0], true))
                return false;
            conf.addDate = true;
            conf.prefix = fields[0];
            return true;
        });
        return;
    }
    if (StartsWith(line, "set suffix")) {
        ChangeChannel(session, line, 1, [](TRecChannel&, TConfChannel& conf, const auto& fields) {
            if (!RemoteTextAllowed(fields[0], true))
                return false;
            conf.addDate = true;
            conf.suffix = fields[0];
            return true;
        });
        return;
    }
    if (StartsWith(line, "set vox")) {
        ChangeChannel(session, line, 1, [](TRecChannel& recorder, TConfChannel& conf, const auto& fields) {
            SetSwitch(recorder, conf, fields[0], true);
            return true;
        });
        return;
    }
    if (StartsWith(line, "set rec")) {
        ChangeChannel(session, line, 1, [](TRecChannel& recorder, TConfChannel& conf, const auto& fields) {
            // No file can be made on a lost device: refused, not answered.
            if (!recorder.deviceFault.empty() && RemoteStrToBool(fields[0]))
                return false;
            SetSwitch(recorder, conf, fields[0], false);
            return true;
        });
        return;
    }
    if (StartsWith(line, "set param ")) {
        ChangeChannel(session, line, 3, [](TRecChannel&, TConfChannel& conf, const auto& fields) {
            if (!RemoteTextAllowed(fields[0], false) || !RemoteTextAllowed(fields[1], true))
                return false;
            conf.path = fields[0];
            conf.prefix = fields[1];
            conf.info = fields[2];
            conf.addDate = true;
            return true;
        });
        return;
    }
    if (StartsWith(line, "set param2 ")) {
        ChangeChannel(session, line, 4, [](TRecChannel&, TConfChannel& conf, const auto& fields) {
            if (!RemoteTextAllowed(fields[0], false) || !RemoteTextAllowed(fields[1], true) ||
                !RemoteTextAllowed(fields[2], true))
                return false;
            conf.path = fields[0];
            conf.prefix = fields[1];
            conf.suffix = fields[2];
            conf.info = fields[3];
            conf.addDate = true;
            return true;
        });
        return;
    }
}
