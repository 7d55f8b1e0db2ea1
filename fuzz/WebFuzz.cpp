// Fuzz target: the bytes of one HTTP connection to the web call browser,
// through the HTTP parser and every route of the web API, with a call index
// that holds three accounts and two calls whose files are on disk, and the
// channels of a program without capture devices.
//
// Input: the bytes a client sends. "$S" in them becomes the cookie of a
// logged-in operator's session, "$C" that session's CSRF token, "$A" an
// admin's cookie, so that the routes behind the login are reached.
//
// Besides crashes and sanitizer reports, a run fails when
// - what the server writes does not begin with an HTTP/1.1 status line;
// - an answer holds a password hash or the bytes of a file that no call
//   names (a secret beside the recordings);
// - an input without a session cookie gets audio, a zip, the event stream,
//   a call, a channel, a user or a line of the audit trail.
#include "FuzzWorkDir.h"

#include "app/Program.h"
#include "config/Conf.h"
#include "index/CallIndex.h"
#include "platform/EventLog.h"
#include "web/Password.h"
#include "web/WebApi.h"
#include "web/WebBoard.h"

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr char kSecret[] = "SECRET-BESIDE-THE-RECORDINGS";

[[noreturn]] void Fault(const std::string& what, const std::string& output)
{
    std::fprintf(stderr, "web: %s\n--- output ---\n%.2000s\n", what.c_str(), output.c_str());
    std::abort();
}

// One connection held in memory: reads the input, keeps what is written.
// An event stream ends after its first message.
class TMemoryStream : public httplib::Stream {
public:
    explicit TMemoryStream(std::string input) : input_(std::move(input)) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return !streaming_ && output.size() < kMaxOutput; }
    ssize_t read(char* ptr, size_t size) override
    {
        const size_t n = std::min(size, input_.size() - position_);
        std::copy_n(input_.data() + position_, n, ptr);
        position_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        output.append(ptr, size);
        if (output.find("text/event-stream") != std::string::npos && output.find("\r\n\r\n") != std::string::npos)
            streaming_ = true;
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "192.0.2.7";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string output;

private:
    static constexpr size_t kMaxOutput = 1 << 20;
    std::string input_;
    size_t position_ = 0;
    bool streaming_ = false;
};

// The library's server with its request handling reachable for a stream.
class TFuzzServer : public httplib::Server {
public:
    void Serve(httplib::Stream& stream)
    {
        bool closed = false;
        // Keep-alive as on a real connection: requests one after another.
        for (int i = 0; i < 8 && !closed; ++i)
            if (!process_request(stream, i == 7, closed, nullptr))
                break;
    }
};

struct TWorld {
    TProgram program;
    std::unique_ptr<TChannelBoard> board;
    std::unique_ptr<TWebApi> api;
    TFuzzServer server;
    std::string operatorCookie;
    std::string operatorCsrf;
    std::string adminCookie;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A mono 16-bit 8 kHz WAV of `samples` quiet samples.
std::string WavOfSilence(uint32_t samples)
{
    const auto le = [](uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return text;
    };
    return "RIFF" + le(36 + samples * 2, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
           le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4) + std::string(samples * 2, '\x01');
}

TWorld& World()
{
    static TWorld* world = [] {
        SetEventLogSink([](TLogLevel, const std::string&) {});
        const std::filesystem::path dir = FuzzWorkDir("fuzz_web");
        auto* made = new TWorld;
        TConf& conf = made->program.MakeConfiguration();
        conf.channels.push_back(std::make_unique<TConfChannel>());
        conf.InitNewChannel(0);
        conf.channels[0]->name = "Tower";
        made->program.OpenDevices();
        made->program.BuildChannels(nullptr);

        const std::string station = StationName(conf.storage);
        auto index = OpenCallIndex((dir / "calls.db").string());
        index->Migrate();
        const std::string hash = HashPassword("fuzz password");
        index->AddUser("lena", TRole::Listener, hash);
        index->AddUser("oleg", TRole::Operator, hash);
        index->AddUser("anna", TRole::Admin, hash);
        WriteFile(dir / "secret.txt", kSecret);
        const std::string wav = WavOfSilence(1024);
        for (int i = 0; i < 2; ++i) {
            TCallRow row;
            row.station = station;
            row.channel = "Tower";
            row.startUtc = 1772359200 + i * 60;
            row.endUtc = row.startUtc + 1;
            row.seconds = 0.128;
            row.format = "wav";
            row.sampleRate = 8000;
            row.path = "Records/Tower/call" + std::to_string(i) + ".wav";
            row.size = static_cast<std::int64_t>(wav.size());
            WriteFile(dir / row.path, wav);
            index->Insert(row);
        }

        made->board = std::make_unique<TChannelBoard>();
        TWebApiSettings settings;
        settings.indexTarget = (dir / "calls.db").string();
        settings.station = station;
        settings.workDir = dir.string();
        settings.callWait = std::chrono::milliseconds(0);
        made->api = std::make_unique<TWebApi>(settings, *made->board, &made->program);
        made->api->Install(made->server);
        const auto now = TWebClock::now();
        const TSession op = made->api->sessions.Create("oleg", TRole::Operator, "192.0.2.7", now);
        const TSession admin = made->api->sessions.Create("anna", TRole::Admin, "192.0.2.7", now);
        made->operatorCookie = std::string(kSessionCookie) + "=" + op.token;
        made->operatorCsrf = op.csrf;
        made->adminCookie = std::string(kSessionCookie) + "=" + admin.token;
        return made;
    }();
    return *world;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    AbsoluteFuzzArguments(argc, argv);
    World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TWorld& world = World();
    std::string input(reinterpret_cast<const char*>(data), size);
    const bool withSession = input.find("$S") != std::string::npos || input.find("$A") != std::string::npos;
    ReplaceAll(input, "$S", world.operatorCookie);
    ReplaceAll(input, "$A", world.adminCookie);
    ReplaceAll(input, "$C", world.operatorCsrf);

    TMemoryStream stream(input);
    world.server.Serve(stream);
    const std::string& out = stream.output;
    if (!out.empty() && !out.starts_with("HTTP/1.1 "))
        Fault("no status line", out);
    if (out.find("$argon2") != std::string::npos)
        Fault("a password hash in an answer", out);
    if (out.find(kSecret) != std::string::npos)
        Fault("a file that no call names in an answer", out);
    if (!withSession) {
        for (const char* guarded : {"Content-Type: audio/", "application/zip", "text/event-stream", "\"sha256\"",
                                    "\"action\"", "\"levelDb\"", "\"createdUtc\""})
            if (out.find(guarded) != std::string::npos)
                Fault(std::string("without a session: ") + guarded, out);
    }
    return 0;
}
