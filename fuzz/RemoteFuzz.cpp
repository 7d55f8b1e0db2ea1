// Fuzz target: what a remote client sends, byte for byte, through the line
// framer, the access-code check and HandleLine, over a channel set of three
// recorders bound to two fake capture devices. Replies go to a sink.
//
// Input: the first byte says how the stream arrives. Bit 0 set: the session
// is logged in already, so that commands are reached without the code.
// Bits 1-6: the size of every read (0: as much as the framer has room for),
// so that CR, LF and the full buffer fall on every kind of read boundary.
// Bit 7 set: after every read the channel set is rebuilt, alternately
// without its last channel and with it again, as the main window does when
// a channel is deleted or added, so that selections go stale. The rest of
// the input is the stream.
//
// Besides crashes and sanitizer reports, a run fails when
// - the lines the framer cuts differ from the framing rules (a plain model
//   below);
// - a reply is anything but "OK", the feature list, the channel list or
//   the status list (every channel idle: nothing is ticked, so nothing
//   records and no event is published), there are more replies than lines, or anything but the login's "OK"
//   comes before the login;
// - a channel ends up with a path holding a control character, a prefix or
//   suffix holding "/", or the set changes its channels;
// - the selection names no channel of the set.
#include "FuzzWorkDir.h"

#include "app/Program.h"
#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevices.h"
#include "platform/EventLog.h"
#include "config/Conf.h"
#include "remote/RemoteSession.h"
#include "channels/ChannelsObjects.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kCode[] = "fuzz0access0code0rc21";
constexpr char kOk[] = "OK\r\n";
constexpr char kFeatures[] = "get chan list\r\nset param\r\nset param2\r\nset chan\r\nset path\r\n"
                             "set prefix\r\nset suffix\r\nset vox\r\nset rec\r\n+++END\r\n";
// "find" where there is no call index: no call.
constexpr char kNoCalls[] = "+++END\r\n";

[[noreturn]] void Fault(const std::string& what)
{
    std::fprintf(stderr, "remote session: %s\n", what.c_str());
    std::abort();
}

// Replies are kept as they were sent, one entry per send.
class TSinkSession : public TRemoteSession {
public:
    explicit TSinkSession(TChannelControl& control) : TRemoteSession(control) {}

    void SendText(std::string_view text) override { replies.emplace_back(text); }
    void RequestStop() override { stopped = true; }
    bool StopRequested() const override { return stopped; }

    std::vector<std::string> replies;
    bool stopped = false;
};

// The framing rules, written the plain way: a line ends at CR, an LF right
// after a CR is dropped (also across reads), a 0 byte ends the line's text,
// and 255 bytes without a CR make the line too long: it is dropped whole,
// up to and with its CR.
class TModelFramer {
public:
    size_t Room() const { return pending_.size() >= 255 ? 255 : 255 - pending_.size(); }

    void Read(std::string_view bytes, std::vector<std::string>& lines)
    {
        if (pending_.size() >= 255) {
            pending_.clear();
            tooLong_ = true;
        }
        for (const char c : bytes) {
            if (skipLf_) {
                skipLf_ = false;
                if (c == '\n')
                    continue;
            }
            if (tooLong_) {
                tooLong_ = c != '\r';
                skipLf_ = c == '\r';
                continue;
            }
            if (c == '\r') {
                lines.push_back(pending_.substr(0, pending_.find('\0')));
                pending_.clear();
                skipLf_ = true;
                continue;
            }
            pending_ += c;
        }
    }

private:
    std::string pending_;
    bool skipLf_ = false;
    bool tooLong_ = false;
};

struct TWorld {
    TFakeCaptureLayer fake;
    TProgram program;
    std::vector<TConfChannel> channels; // as built, restored before every input
    std::string channelList;             // the reply to "get chan list"
    std::string shortList;               // the same without the last channel
    std::string statusList;              // the reply to "get status"
    std::string shortStatus;             // the same without the last channel
};

TWorld& World()
{
    static TWorld* world = [] {
        const std::filesystem::path& dir = FuzzWorkDir("remote");
        auto* w = new TWorld;
        w->fake.deviceNames = {"Radio A", "Radio B"};
        SetCaptureLayer(&w->fake);
        w->program.OpenCatalogue();

        TConf& conf = w->program.MakeConfiguration();
        conf.accessCode = kCode;
        conf.maxConn = 10;
        for (const std::string& name : w->fake.deviceNames) {
            auto device = std::make_unique<TConfDevice>();
            device->name = name;
            conf.devices.push_back(std::move(device));
        }
        const struct {
            const char* name;
            const char* device;
            uint8_t side;
            bool vox;
        } layout[] = {{"A", "Radio A", 0, true}, {"B", "Radio A", 1, false}, {"Канал 3", "Radio B", 0, true}};
        for (const auto& c : layout) {
            conf.channels.push_back(std::make_unique<TConfChannel>());
            conf.InitNewChannel(static_cast<int>(conf.channels.size()) - 1);
            TConfChannel& channel = *conf.channels.back();
            channel.name = c.name;
            channel.deviceName = c.device;
            channel.stereoChan = c.side;
            channel.recVox = c.vox;
            channel.addDate = false;
            channel.path = (dir / "rec" / c.name).string();
            w->channels.push_back(channel);
            w->shortList = w->channelList;
            w->channelList += std::string(c.name) + "\r\n";
            w->shortStatus = w->statusList;
            w->statusList += "\"" + std::string(c.name) + "\" idle \"\" \"\"\r\n";
        }
        for (std::string* list : {&w->channelList, &w->shortList, &w->statusList, &w->shortStatus})
            *list += "+++END\r\n";

        w->program.OpenDevices();
        for (const auto& recorder : w->program.BuildChannels(nullptr).recChannels)
            if (!recorder->deviceReady)
                Fault("a recorder is not bound to its fake device");
        return w;
    }();
    return *world;
}

// Drops the last channel, or brings it back, and rebuilds the set.
void Rebuild(const TWorld& world, bool full)
{
    TLockGuard guard(world.program.Configuration()->confLock);
    world.program.Channels()->Clear();
    if (full && world.program.Configuration()->channels.size() < world.channels.size())
        world.program.Configuration()->channels.push_back(std::make_unique<TConfChannel>(world.channels.back()));
    else if (!full && world.program.Configuration()->channels.size() == world.channels.size())
        world.program.Configuration()->channels.pop_back();
    world.program.Channels()->Build();
}

void Restore(const TWorld& world)
{
    if (world.program.Configuration()->channels.size() != world.channels.size())
        Rebuild(world, true);
    for (size_t i = 0; i < world.channels.size(); ++i) {
        *world.program.Configuration()->ChannelAt(static_cast<int>(i)) = world.channels[i];
        TRecChannel& recorder = *world.program.Channels()->recChannels[i];
        recorder.voxEnabled = world.channels[i].recVox;
        recorder.manualRec = false;
    }
}

void CheckReplies(const TWorld& world, const TSinkSession& session, bool startedLoggedIn, size_t lineCount,
                  bool rebuilds)
{
    if (session.replies.size() > lineCount)
        Fault(std::to_string(session.replies.size()) + " replies to " + std::to_string(lineCount) + " lines");
    for (size_t i = 0; i < session.replies.size(); ++i) {
        const std::string& reply = session.replies[i];
        if (reply != kOk && reply != kFeatures && reply != kNoCalls && reply != world.channelList &&
            reply != world.statusList &&
            !(rebuilds && (reply == world.shortList || reply == world.shortStatus)))
            Fault("unexpected reply \"" + reply + "\"");
    }
    if (!startedLoggedIn && session.loggedIn && (session.replies.empty() || session.replies[0] != kOk))
        Fault("logged in without the login's OK first");
    if (!session.loggedIn && !session.replies.empty())
        Fault("a reply before the login");
}

void CheckChannels(const TWorld& world, const TSinkSession& session)
{
    if (world.program.Configuration()->channels.size() != world.channels.size() ||
        world.program.Channels()->recChannels.size() != world.channels.size())
        Fault("the channel set changed");
    for (size_t i = 0; i < world.channels.size(); ++i) {
        const TConfChannel& channel = *world.program.Configuration()->ChannelAt(static_cast<int>(i));
        if (channel.name != world.channels[i].name || channel.deviceName != world.channels[i].deviceName)
            Fault("a channel was renamed or moved");
        if (!RemoteTextAllowed(channel.path, false) || !RemoteTextAllowed(channel.prefix, true) ||
            !RemoteTextAllowed(channel.suffix, true))
            Fault("a refused path, prefix or suffix was taken: \"" + channel.path + "\" \"" + channel.prefix +
                  "\" \"" + channel.suffix + "\"");
        if (world.program.Channels()->recChannels[i]->recording)
            Fault("a channel records without a tick");
    }
    if (session.selectedId != 0 &&
        std::none_of(world.channels.begin(), world.channels.end(),
                     [&](const TConfChannel& channel) { return channel.id == session.selectedId; }))
        Fault("selection of no channel: " + std::to_string(session.selectedId));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    AbsoluteFuzzArguments(argc, argv);
    // Events are formatted as usual but not written: a line per login or
    // save would slow every run down.
    SetEventLogSink([](TLogLevel, const std::string&) {});
    World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    TWorld& world = World();
    Restore(world);

    const bool loggedIn = (data[0] & 1) != 0;
    const size_t readSize = (data[0] >> 1) & 63;
    const bool rebuilds = (data[0] & 128) != 0;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    // The framer on its own against the model, read by read.
    {
        TLineFramer framer;
        TModelFramer model;
        std::vector<std::string> got, expected;
        std::string_view rest = stream;
        while (!rest.empty()) {
            size_t room = 0;
            uint8_t* target = framer.ReadTarget(room);
            if (room != model.Room())
                Fault("framer offers " + std::to_string(room) + " bytes, model " + std::to_string(model.Room()));
            const size_t n = std::min({room, readSize ? readSize : room, rest.size()});
            std::memcpy(target, rest.data(), n);
            framer.Take(n, [&](const std::string& line) {
                got.push_back(line);
                return true;
            });
            model.Read(rest.substr(0, n), expected);
            rest.remove_prefix(n);
        }
        if (got != expected)
            Fault("framer cut " + std::to_string(got.size()) + " lines, model " + std::to_string(expected.size()));
    }

    // The session, as the connection's read loop drives it: a read, every
    // line in it, and the end of the connection on a stop or an error.
    TSinkSession session(world.program);
    session.loggedIn = loggedIn;
    TModelFramer counter;
    std::vector<std::string> lines;
    std::string_view rest = stream;
    while (!rest.empty() && !session.StopRequested()) {
        size_t room = 0;
        uint8_t* target = session.framer.ReadTarget(room);
        const size_t n = std::min({room, readSize ? readSize : room, rest.size()});
        std::memcpy(target, rest.data(), n);
        counter.Read(rest.substr(0, n), lines);
        rest.remove_prefix(n);
        try {
            session.Received(n);
        } catch (const std::runtime_error&) {
            break; // a failed command ends the connection, nothing else
        }
        if (rebuilds)
            Rebuild(world, world.program.Configuration()->channels.size() < world.channels.size());
    }
    if (world.program.Configuration()->channels.size() < world.channels.size())
        Rebuild(world, true); // the checks below look at the whole set
    // KESTROVA_FUZZ_TRACE=1 shows what a replayed input did.
    static const bool trace = std::getenv("KESTROVA_FUZZ_TRACE") != nullptr;
    if (trace) {
        for (const std::string& line : lines)
            std::fprintf(stderr, "line  [%s]\n", line.c_str());
        for (const std::string& reply : session.replies)
            std::fprintf(stderr, "reply [%s]\n", reply.c_str());
        for (const auto& channel : world.program.Configuration()->channels)
            std::fprintf(stderr, "channel %s: path [%s] prefix [%s] suffix [%s] info [%s] addDate %d\n",
                         channel->name.c_str(), channel->path.c_str(), channel->prefix.c_str(),
                         channel->suffix.c_str(), channel->info.c_str(), channel->addDate ? 1 : 0);
        std::fprintf(stderr, "selection %llu, stopped %d\n", static_cast<unsigned long long>(session.selectedId),
                     session.stopped ? 1 : 0);
    }
    CheckReplies(world, session, loggedIn, lines.size(), rebuilds);
    CheckChannels(world, session);
    return 0;
}
