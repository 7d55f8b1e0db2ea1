#include "remote/RemoteSession.h"

#include "alarms/AlarmBook.h"
#include "channels/ChannelsObjects.h"
#include "config/Conf.h"
#include "index/CallIndex.h"
#include "index/LocalTime.h"
#include "platform/EventLog.h"
#include "remote/PathRoot.h"

#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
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
    std::string code; // none without a configuration: nobody gets in
    if (TConf* conf = control_.Configuration()) {
        TLockGuard guard(conf->confLock);
        code = conf->accessCode;
    }
    if (!AccessCodeMatches(line, code)) {
        WrongAccessCode(); // no reply to a wrong code
        return;
    }
    if (!AcceptLogin()) {
        RequestStop(); // closed without a word
        return;
    }
    loggedIn = true;
    LogEvent(TLogLevel::Info, "Remote control: login from " + PeerName());
    SendText("OK\r\n");
}

void TRemoteSession::WrongAccessCode()
{
    LogEvent(TLogLevel::Warning, "Remote control: wrong access code from " + PeerName());
    RequestStop();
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

bool StartsWith(const std::string& line, std::string_view word)
{
    return line.compare(0, word.size(), word) == 0;
}

// The recorder of the selected channel, found by its record's id; nullptr
// when that channel is no longer in the set. Caller holds the Configuration
// lock and the Channel-set lock.
TRecChannel* SelectedRecorder(const TChannelsObjects& channels, uint64_t id)
{
    for (const auto& recorder : channels.recChannels) {
        if (recorder->conf->id == id)
            return recorder.get();
    }
    return nullptr;
}

// ---- the audit of remote changes

const char* OnOff(bool value) { return value ? "on" : "off"; }

// Starts the audit line of a change to `channel`.
void BeginAudit(TRemoteCall& call, const TConfChannel& channel)
{
    const std::string peer = call.session.PeerName();
    call.audit = "Remote control: " + (peer.empty() ? std::string("a client") : peer) + " changed " +
                 QuoteField(channel.name) + ":";
}

// Adds one value's change to the audit line.
void AuditChange(TRemoteCall& call, std::string_view what, std::string_view before, std::string_view after,
                 bool quoted = true)
{
    if (!call.audit.ends_with(':'))
        call.audit += ',';
    call.audit += ' ';
    call.audit += what;
    call.audit += ' ';
    call.audit += quoted ? QuoteField(before) : std::string(before);
    call.audit += " -> ";
    call.audit += quoted ? QuoteField(after) : std::string(after);
}

// The recorder's two run-time switches; the recording stops when neither
// wants it any more.
void SetSwitch(TRemoteCall& call, bool vox)
{
    TRecChannel& recorder = *call.recorder;
    recorder.conf->addDate = true;
    const bool value = RemoteStrToBool(call.fields[0]);
    std::atomic<bool>& target = vox ? recorder.voxEnabled : recorder.manualRec;
    BeginAudit(call, *recorder.conf);
    AuditChange(call, vox ? "vox" : "rec", OnOff(target), OnOff(value), false);
    target.store(value);
    if (!recorder.voxEnabled && !recorder.manualRec)
        recorder.StopRecording();
}

// ---- the handlers, each as its command's row describes it

bool Quit(TRemoteCall& call)
{
    call.session.loggedOut = true;
    call.session.RequestStop();
    return false;
}

bool Test(TRemoteCall&) { return true; }

bool SendChannelList(TRemoteCall& call)
{
    // The names are copied under the lock and sent without it: a client
    // that stops reading must not hold up recording.
    std::string reply;
    if (TConf* conf = call.session.Control().Configuration()) {
        TLockGuard guard(conf->confLock);
        for (const auto& channel : conf->channels) {
            reply += channel->name;
            reply += "\r\n";
        }
    }
    reply += kEnd;
    call.session.SendText(reply);
    return false;
}

bool SendFeatures(TRemoteCall& call)
{
    std::string reply;
    for (const TRemoteCommand& command : RemoteCommands()) {
        if (!command.listed)
            continue;
        std::string_view word = command.word;
        if (word.ends_with(' '))
            word.remove_suffix(1);
        reply += word;
        reply += "\r\n";
    }
    reply += kEnd;
    call.session.SendText(reply);
    return false;
}

// One line per channel of the running set, "+++END" after them:
//   "<name>" <idle|recording|error> "<file while recording>" "<last error>"
// A lost device, a device that did not open, or a failure not followed by
// a recording since, is an error; the error field says which.
bool SendStatus(TRemoteCall& call)
{
    std::string reply;
    TConf* conf = call.session.Control().Configuration();
    TChannelsObjects* channels = call.session.Control().Channels();
    if (conf != nullptr && channels != nullptr) {
        TLockGuard confGuard(conf->confLock);
        TLockGuard guard(channels->channelsLock);
        const auto& recorders = channels->recChannels;
        for (size_t i = 0; i < recorders.size(); ++i) {
            const TRecChannel& recorder = *recorders[i];
            const bool recording = recorder.recording;
            std::string error = !recorder.deviceFault.empty() ? recorder.deviceFault : channels->LastError(i);
            if (error.empty() && !recorder.deviceReady)
                error = "Device not ready: " + recorder.conf->deviceName;
            const char* state = recording ? "recording" : error.empty() ? "idle" : "error";
            reply += QuoteField(recorder.conf->name) + " " + state + " " +
                     QuoteField(recording ? recorder.fileName : std::string()) + " " + QuoteField(error) +
                     "\r\n";
        }
    }
    reply += kEnd;
    call.session.SendText(reply);
    return false;
}

// One line per active alarm, oldest first, "+++END" after them:
//   "<kind>" "<subject>" "<text>" <raised, yyyy-MM-ddThh:mm:ss local> <0|1 acknowledged>
bool SendAlarms(TRemoteCall& call)
{
    std::string reply;
    if (const TAlarmBook* book = call.session.Control().Alarms()) {
        for (const TAlarm& alarm : book->Active()) {
            std::tm local{};
            const std::time_t since = alarm.since;
            ::localtime_r(&since, &local);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
            reply += QuoteField(AlarmKindName(alarm.kind)) + " " + QuoteField(alarm.subject) + " " +
                     QuoteField(alarm.text) + " " + when + (alarm.acknowledged ? " 1\r\n" : " 0\r\n");
        }
    }
    reply += kEnd;
    call.session.SendText(reply);
    return false;
}

bool Watch(TRemoteCall& call)
{
    call.session.StartWatching();
    return true;
}

bool Unwatch(TRemoteCall& call)
{
    call.session.StopWatching();
    return true;
}

bool SelectChannel(TRemoteCall& call)
{
    TConf* conf = call.session.Control().Configuration();
    TChannelsObjects* channels = call.session.Control().Channels();
    if (conf == nullptr || channels == nullptr)
        return false;
    // The names are channel records, which the window writes under the
    // Configuration lock; the set's lock keeps the set itself still. Same
    // order as the tick and the rebuilds.
    TLockGuard confGuard(conf->confLock);
    TLockGuard guard(channels->channelsLock);
    const int position = channels->IndexOfName(call.fields[0]);
    if (position < 0)
        return false; // the earlier selection stays
    TConfChannel& record = *channels->recChannels[static_cast<size_t>(position)]->conf;
    if (record.id == 0)
        record.id = conf->NewChannelId(); // a record made without one
    call.session.selectedId = record.id;
    return true;
}

// "set path", "set prefix", "set suffix": one text of the channel's file
// names; a name part (prefix, suffix) may hold no "/".
bool SetNamingText(TRemoteCall& call, std::string TConfChannel::*text, std::string_view what, bool namePart)
{
    if (!RemoteTextAllowed(call.fields[0], namePart))
        return false;
    if (text == &TConfChannel::path && !RemotePathAllowed(call.session, call.fields[0]))
        return false;
    TConfChannel& conf = *call.recorder->conf;
    BeginAudit(call, conf);
    AuditChange(call, what, conf.*text, call.fields[0]);
    conf.addDate = true;
    conf.*text = call.fields[0];
    return true;
}

bool SetPath(TRemoteCall& call) { return SetNamingText(call, &TConfChannel::path, "path", false); }
bool SetPrefix(TRemoteCall& call) { return SetNamingText(call, &TConfChannel::prefix, "prefix", true); }
bool SetSuffix(TRemoteCall& call) { return SetNamingText(call, &TConfChannel::suffix, "suffix", true); }

bool SetVox(TRemoteCall& call)
{
    SetSwitch(call, true);
    return true;
}

bool SetRec(TRemoteCall& call)
{
    // No file can be made on a lost device: refused, not answered.
    if (!call.recorder->deviceFault.empty() && RemoteStrToBool(call.fields[0]))
        return false;
    SetSwitch(call, false);
    return true;
}

// "set param" (path, prefix, info) and "set param2" (path, prefix, suffix,
// info): every text is checked before any is taken.
bool SetParams(TRemoteCall& call, bool withSuffix)
{
    const auto& fields = call.fields;
    const std::string& info = fields[withSuffix ? 3 : 2];
    if (!RemoteTextAllowed(fields[0], false) || !RemoteTextAllowed(fields[1], true) ||
        (withSuffix && !RemoteTextAllowed(fields[2], true)) || !RemoteTextAllowed(info, false))
        return false;
    if (!RemotePathAllowed(call.session, fields[0]))
        return false;
    TConfChannel& conf = *call.recorder->conf;
    BeginAudit(call, conf);
    AuditChange(call, "path", conf.path, fields[0]);
    AuditChange(call, "prefix", conf.prefix, fields[1]);
    if (withSuffix)
        AuditChange(call, "suffix", conf.suffix, fields[2]);
    AuditChange(call, "info", conf.info, info);
    conf.path = fields[0];
    conf.prefix = fields[1];
    if (withSuffix)
        conf.suffix = fields[2];
    conf.info = info;
    conf.addDate = true;
    return true;
}

bool SetParam(TRemoteCall& call) { return SetParams(call, false); }
bool SetParam2(TRemoteCall& call) { return SetParams(call, true); }

// ---- the call index

// At most this many lines answer one "find", the newest: a client narrows
// the time range for more.
constexpr std::size_t kFindLimit = 10000;

// The index the settings name and this recorder's station in it; false
// without a configuration.
bool IndexSettings(const TRemoteCall& call, std::string& target, std::string& station)
{
    TConf* conf = call.session.Control().Configuration();
    if (conf == nullptr)
        return false;
    TLockGuard guard(conf->confLock);
    target = CallIndexTarget(conf->storage);
    station = StationName(conf->storage);
    return true;
}

// Opened for one command on the connection's own thread; nullptr when the
// program has written no index yet (a client never makes the SQLite file).
std::unique_ptr<TCallIndex> OpenIndex(const std::string& target, TIndexAccess access)
{
    std::error_code error;
    if (!IsPostgresTarget(target) && !std::filesystem::exists(target, error))
        return nullptr;
    std::unique_ptr<TCallIndex> index = OpenCallIndex(target, access);
    if (index->SchemaVersion() == 0)
        return nullptr;
    return index;
}

std::string Tenths(double seconds)
{
    if (!(seconds >= 0))
        seconds = 0;
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
}

// find "channel" "from" "to": this recorder's files still on disk, newest
// first, one line each,
//   "<channel>" <start yyyy-MM-ddThh:mm:ss> <seconds> "<file>" <sha256>
// and "+++END". An empty channel is every channel, an empty time no limit;
// a time that is no local time answers nothing.
bool FindCalls(TRemoteCall& call)
{
    TCallQuery query;
    if (!call.fields[0].empty())
        query.channels.push_back(call.fields[0]);
    for (const int i : {1, 2}) {
        if (call.fields[i].empty())
            continue;
        const std::optional<std::int64_t> time = ParseLocalTime(call.fields[i]);
        if (!time)
            return false;
        (i == 1 ? query.fromUtc : query.toUtc) = time;
    }
    std::string target;
    std::string station;
    if (!IndexSettings(call, target, station))
        return false;
    query.station = station;
    query.limit = 0;
    std::string reply;
    try {
        if (const std::unique_ptr<TCallIndex> index = OpenIndex(target, TIndexAccess::ReadOnly)) {
            std::size_t lines = 0;
            for (const TCallRow& row : index->Find(query)) {
                if (row.state != TCallState::Kept)
                    continue;
                if (++lines > kFindLimit)
                    break;
                reply += QuoteField(row.channel) + " " + FormatLocalTime(row.startUtc, row.startOffsetMin, 'T') +
                         " " + Tenths(row.seconds) + " " + QuoteField(row.path) + " " + row.sha256 + "\r\n";
            }
        }
    } catch (const TIndexError& error) {
        // The client learns of no call; the operator sees why.
        LogEvent(TLogLevel::Warning, std::string("Remote control: find: ") + error.what());
        reply.clear();
    }
    reply += kEnd;
    call.session.SendText(reply);
    return false;
}

// The path of `file` as the index keeps it: relative to the working folder.
// A client may also name it by its full path inside that folder. Empty for
// a path outside it.
std::string IndexPath(const std::string& file)
{
    std::filesystem::path path = std::filesystem::path(file).lexically_normal();
    if (path.is_absolute()) {
        std::error_code error;
        const std::filesystem::path here = std::filesystem::current_path(error);
        if (error)
            return {};
        path = path.lexically_relative(here);
    }
    const std::string relative = path.generic_string();
    if (relative.empty() || relative == "." || relative == ".." || relative.starts_with("../") ||
        path.is_absolute())
        return {};
    return relative;
}

// protect "file", unprotect "file": the legal hold of one of this
// recorder's files. OK when the index has the file; nothing otherwise.
bool SetHold(TRemoteCall& call, bool on)
{
    const std::string path = IndexPath(call.fields[0]);
    std::string target;
    std::string station;
    if (path.empty() || !IndexSettings(call, target, station))
        return false;
    try {
        const std::unique_ptr<TCallIndex> index = OpenIndex(target, TIndexAccess::ReadWrite);
        if (!index || !index->SetProtected(station, path, on))
            return false;
    } catch (const TIndexError& error) {
        LogEvent(TLogLevel::Warning, std::string("Remote control: ") + (on ? "protect" : "unprotect") + ": " +
                                         error.what());
        return false;
    }
    const std::string peer = call.session.PeerName();
    call.audit = "Remote control: " + (peer.empty() ? std::string("a client") : peer) +
                 (on ? " protected " : " lifted the protection of ") + QuoteField(path);
    return true;
}

bool Protect(TRemoteCall& call) { return SetHold(call, true); }
bool Unprotect(TRemoteCall& call) { return SetHold(call, false); }

// "get fts" lists the commands of old, whose list the clients of old know
// by heart; the later ones ("get status", "get alarms", "watch", "unwatch",
// and the call index's "find", "protect", "unprotect") are not in it.
constexpr std::array<TRemoteCommand, 20> kCommands{{
    {"exit", 0, false, false, Quit},
    {"quit", 0, false, false, Quit},
    {"test", 0, false, false, Test},
    {"get chan list", 0, false, true, SendChannelList},
    {"get fts", 0, false, false, SendFeatures},
    {"get status", 0, false, false, SendStatus},
    {"get alarms", 0, false, false, SendAlarms},
    {"watch", 0, false, false, Watch},
    {"unwatch", 0, false, false, Unwatch},
    {"set param ", 3, true, true, SetParam},
    {"set param2 ", 4, true, true, SetParam2},
    {"set chan", 1, false, true, SelectChannel},
    {"set path", 1, true, true, SetPath},
    {"set prefix", 1, true, true, SetPrefix},
    {"set suffix", 1, true, true, SetSuffix},
    {"set vox", 1, true, true, SetVox},
    {"set rec", 1, true, true, SetRec},
    {"find ", 3, false, false, FindCalls},
    {"protect ", 1, false, false, Protect},
    {"unprotect ", 1, false, false, Unprotect},
}};

const TRemoteCommand* FindCommand(const std::string& line)
{
    for (const TRemoteCommand& command : kCommands) {
        if (command.fields == 0 ? line == command.word : StartsWith(line, command.word))
            return &command;
    }
    return nullptr;
}

// A command that needs a selection: the selected recorder is looked up and
// the handler run with both locks held. False when there is none or the
// handler refused.
bool RunOnSelection(const TRemoteCommand& command, TRemoteCall& call)
{
    const uint64_t id = call.session.selectedId;
    TConf* conf = call.session.Control().Configuration();
    TChannelsObjects* channels = call.session.Control().Channels();
    if (id == 0 || conf == nullptr || channels == nullptr)
        return false;
    TLockGuard confGuard(conf->confLock);
    TLockGuard guard(channels->channelsLock);
    call.recorder = SelectedRecorder(*channels, id);
    if (call.recorder == nullptr)
        return false; // the channel was deleted; the client may choose another
    return command.run(call);
}

} // namespace

std::span<const TRemoteCommand> RemoteCommands()
{
    return kCommands;
}

void HandleLine(TRemoteSession& session, const std::string& line)
{
    const TRemoteCommand* command = FindCommand(line);
    if (command == nullptr)
        return;
    std::vector<std::string> fields;
    if (command->fields != 0) {
        SplitQuoted(fields, line);
        if (fields.size() != command->fields)
            return;
    }
    TRemoteCall call{session, fields, nullptr, {}};
    const bool ok = command->needsSelection ? RunOnSelection(*command, call) : command->run(call);
    if (!ok)
        return;
    if (!call.audit.empty())
        LogEvent(TLogLevel::Info, call.audit);
    session.SendText(kOk);
}
