// The web call browser under load while the program records: the real
// program (fake capture layer, 8 stereo devices, 16 WAV channels fed a tone
// every 90 ms) with its web server on, and
//   - `--audio` clients (150) fetching 64 KiB ranges of random calls on
//     kept-alive connections,
//   - `--streams` clients (50) on the event stream,
//   - one client asking for the calls list (100 calls) over and over,
//   - one operator switching a channel's REC off and on every second, so
//     that calls finish, are indexed and go out on the streams,
// for `--seconds` (20). The clients come from 127.0.0.2 and up, as from
// many machines. Printed: requests per second, the calls list's latency
// (p50, p95, max), what the streams received, and the gaps between ticks
// (p99, longest).
//
// Not a test; run it by hand:  kestrova_web_bench [--seconds S] [--audio N] [--streams N]
#include "app/Program.h"
#include "capture/CaptureLayer.h"
#include "capture/FakeCaptureLayer.h"
#include "config/Conf.h"
#include "index/CallIndex.h"
#include "platform/EventLog.h"
#include "web/Password.h"
#include "web/WebServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sample rate used for the settings, the WAV headers, the call lengths and the feeder's tone,
// which gets 8000 * 90 / 1000 = 720 frames per 90 ms.
constexpr int kRate = 8000;
constexpr int kDevices = 8;
constexpr uint16_t kPort = 47390;
constexpr int kCalls = 200;
// Each call file is 512 KiB, the 44-byte WAV header included, so its audio data is 524288 - 44 =
// 524244 bytes.
constexpr std::size_t kCallBytes = 512 * 1024;
// 524288 / 65536 = 8 possible ranges per file, each aligned to 64 KiB; the last one ends at byte
// 524287, the file's last byte.
constexpr std::size_t kRange = 64 * 1024;
constexpr char kPassword[] = "bench password 1";

struct Options {
    double seconds = 20;
    int audio = 150;
    int streams = 50;
};

// Builds a 44-byte PCM header: one channel, 16 bits, kRate samples per second, so the byte rate is
// 16000 and the block align is 2; the RIFF size is 36 plus the data size.
std::string WavHeader(uint32_t dataBytes)
{
    // Writes `value` little-endian in `bytes` bytes: for example, le(16000, 4) gives 0x80, 0x3E,
    // 0, 0.
    const auto le = [](uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return text;
    };
    return "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(kRate, 4) +
           le(kRate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4);
}

// A connection from `from` (127.0.0.x) to the server; -1 when refused.
int Connect(const std::string& from)
{
    // Binding to the source address before connecting makes the server see the connection as
    // coming from `from`; the source port is left 0, so the kernel picks one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends each small request at once; SO_RCVTIMEO makes a recv fail after 10 s of
    // silence, which ReadAnswer turns into -1.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One answer with a Content-Length; its status and body, status -1 on a
// closed or failed connection.
int ReadAnswer(int fd, std::string& buffer, std::string* body = nullptr)
{
    // `buffer` belongs to the connection: it may already hold bytes of this answer, or of the next
    // one on a kept-alive connection, which is why only the answer just read is erased at the end.
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is 9 characters, so the status code starts at offset 9.
    const int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    // Content-Length counts only when found inside the head; without it the body is taken as
    // empty.
    const std::size_t at = buffer.find("Content-Length: ");
    if (at != std::string::npos && at < end)
        length = std::strtoull(buffer.c_str() + at + 16, nullptr, 10);
    while (buffer.size() < end + 4 + length) {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (body)
        *body = buffer.substr(end + 4, length);
    // Any bytes past this answer stay in `buffer` for the next call.
    buffer.erase(0, end + 4 + length);
    return status;
}

// Builds a raw HTTP/1.1 request: the Cookie line appears only with a cookie, `extra` must end in
// CRLF, and a POST gets a JSON Content-Type and the body's length. For example, a GET of
// /api/events gives the request line, Host, Cookie and an empty line.
std::string Request(const std::string& method, const std::string& path, const std::string& cookie,
                    const std::string& extra = {}, const std::string& body = {})
{
    return method + " " + path + " HTTP/1.1\r\nHost: bench\r\n" +
           (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + extra +
           (method == "POST" ? "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n"
                             : std::string()) +
           "\r\n" + body;
}

// Logs `user` in: the cookie and the CSRF token.
std::pair<std::string, std::string> Login(const std::string& user)
{
    const int fd = Connect("127.0.0.1");
    const std::string body = std::string("{\"user\":\"") + user + "\",\"password\":\"" + kPassword + "\"}";
    const std::string request = Request("POST", "/api/login", {}, {}, body);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string buffer;
    // The head is looked at before ReadAnswer takes it.
    char chunk[65536];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // The cookie is kept as "kestrova_session=value", up to the first ';' after it, ready to be
    // sent back in a Cookie header.
    const std::size_t at = buffer.find("kestrova_session=");
    const std::string cookie = at == std::string::npos ? std::string()
                                                       : buffer.substr(at, buffer.find(';', at) - at);
    std::string answer;
    // ReadAnswer starts from the head already in `buffer` and reads only the rest of the body.
    ReadAnswer(fd, buffer, &answer);
    ::close(fd);
    const std::size_t csrf = answer.find("\"csrf\":\"");
    // The token is taken as the 64 characters after the 8-character key `"csrf":"`; the cookie and
    // the token are empty strings when they are not found.
    return {cookie, csrf == std::string::npos ? std::string() : answer.substr(csrf + 8, 64)};
}

// Nearest rank on a sorted copy: index ceil(p * n) - 1, clamped to the last element. With 20
// values, p 0.95 gives index 18 and p 1.0 gives index 19, the maximum; an empty list gives 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(p * values.size())) - 1)];
}

void Usage()
{
    std::printf("kestrova_web_bench [--seconds S] [--audio N] [--streams N]\n");
}

} // namespace

int main(int argc, char** argv)
{
    // The application object provides the event loop that app.exec() runs below, where the
    // program's ticks and the quit timer are delivered.
    QCoreApplication app(argc, argv);
    Options o;
    // Options come in pairs: a flag without a value, or --help, prints the usage. --help exits 0,
    // anything else 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc || arg == "--help") {
            Usage();
            return arg == "--help" ? 0 : 2;
        }
        if (arg == "--seconds") o.seconds = std::atof(argv[++i]);
        else if (arg == "--audio") o.audio = std::atoi(argv[++i]);
        else if (arg == "--streams") o.streams = std::atoi(argv[++i]);
        else {
            Usage();
            return 2;
        }
    }
    // Only error-level log lines reach stderr, so the printed results stay readable.
    SetEventLogSink([](TLogLevel level, const std::string& line) {
        if (level == TLogLevel::Error)
            std::fprintf(stderr, "%s\n", line.c_str());
    });

    // Made per process id and made the current directory, so that the relative paths in the
    // settings (rec/...) and in the call rows (calls/...) land inside it; it is removed at the
    // end.
    const fs::path folder = fs::temp_directory_path() / ("kestrova-web-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "calls");
    fs::current_path(folder);
    {
        std::ofstream ini("settings.ini");
        ini << "[remoteCtl]\nenable=0\n[storage]\nstation=bench\n[web]\nenable=1\nport=" << kPort
            << "\nbind=127.0.0.1\n[devices]\n";
        // The device names match the fake layer's names, "Radio 1" to "Radio 8", set below.
        for (int d = 0; d < kDevices; ++d)
            ini << "name" << d << "=Radio " << d + 1 << "\n";
        for (int d = 0; d < kDevices; ++d)
            ini << "[device-" << d << "]\nsampleRate=" << kRate << "\ngainL=0\ngainR=0\n";
        ini << "[channels]\n";
        // 16 channels, two per device: channel c is on device c / 2 + 1 with stereo-chan c % 2.
        // For example, c = 5 is "Ch06" on Radio 3 with stereo-chan 1.
        for (int c = 0; c < 2 * kDevices; ++c)
            ini << "index" << c << "=" << c << "\n";
        for (int c = 0; c < 2 * kDevices; ++c) {
            char name[16];
            std::snprintf(name, sizeof name, "Ch%02d", c + 1);
            ini << "[channel-" << c << "]\nname=" << name << "\ndevice-name=Radio " << c / 2 + 1
                << "\nstereo-chan=" << c % 2 << "\nrecVox=0\npath=rec/" << name
                << "\nrecMode=0\naddDate=0\nminDuration=0\npreRecTime=0\n";
        }
    }
    {
        // Calls already recorded, with their files, and the accounts.
        std::unique_ptr<TCallIndex> index = OpenCallIndex((folder / "calls.db").string());
        // The schema is migrated before any user or call is added.
        index->Migrate();
        // Both accounts share one hash of kPassword, which is what Login sends for either user.
        const std::string hash = HashPassword(kPassword);
        index->AddUser("listener", TRole::Listener, hash);
        index->AddUser("operator", TRole::Operator, hash);
        std::vector<TCallRow> rows;
        const std::string data(kCallBytes - 44, '\x11');
        for (int i = 0; i < kCalls; ++i) {
            TCallRow row;
            row.station = "bench";
            // The indexed calls cycle over Ch10 to Ch16 (i % 7).
            row.channel = "Ch" + std::to_string(10 + i % 7);
            // Starts are 30 s apart from a fixed second, each row ending 30 s after its start.
            row.startUtc = 1772359200 + i * 30;
            row.endUtc = row.startUtc + 30;
            // 524244 bytes / 2 bytes per sample / 8000 = about 32.77 s.
            row.seconds = (kCallBytes - 44) / 2.0 / kRate;
            row.format = "wav";
            row.sampleRate = kRate;
            row.path = "calls/" + std::to_string(i) + ".wav";
            row.size = kCallBytes;
            std::ofstream(row.path, std::ios::binary) << WavHeader(kCallBytes - 44) << data;
            rows.push_back(row);
        }
        // All rows go in with one call; `index` is destroyed at the end of this block, before the
        // program starts.
        index->InsertAll(rows);
    }

    // The fake layer is installed before the program starts, so the program's devices are the
    // eight fake ones; it is unset after the program is destroyed.
    TFakeCaptureLayer fake;
    for (int d = 0; d < kDevices; ++d)
        fake.deviceNames.push_back("Radio " + std::to_string(d + 1));
    SetCaptureLayer(&fake);
    int failures = 0;
    {
        TProgram program;
        program.reportError = [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };
        // The bench cannot run without the web server, so it stops here when none is running.
        program.Start();
        if (program.WebServer() == nullptr) {
            std::fprintf(stderr, "the web server did not start\n");
            return 1;
        }
        // With manualRec set, all 16 channels record from the start.
        for (const auto& recorder : program.Channels()->recChannels)
            recorder->manualRec = true;

        // Sound: every device gets 90 ms of a tone every 90 ms, as a card would.
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            // Interleaved stereo: 720 frames make 1440 samples, with both sides holding the same
            // sine of amplitude 8000 that advances 0.3 rad per sample.
            const int frames = kRate * 90 / 1000;
            std::vector<int16_t> tone(2 * frames);
            for (int i = 0; i < frames; ++i)
                tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(i * 0.3));
            // Sleeping until an absolute deadline keeps the 90 ms period from drifting by the time
            // each round of Fire calls takes.
            auto next = Clock::now();
            while (!stop) {
                for (int d = 0; d < kDevices; ++d)
                    fake.Fire(fake.HandleOf(d), tone.data(), static_cast<uint32_t>(frames));
                next += 90ms;
                std::this_thread::sleep_until(next);
            }
        });

        // The gaps between ticks, on the main thread.
        std::vector<double> gaps;
        auto lastTick = Clock::now();
        // Runs on the main thread for each tick; each gap is recorded in ms.
        QObject::connect(&program, &TProgram::ticked, [&] {
            const auto now = Clock::now();
            gaps.push_back(std::chrono::duration<double, std::milli>(now - lastTick).count());
            lastTick = now;
        });

        // Readers use the listener's cookie, and the REC switches use the operator's cookie with
        // its CSRF token.
        const auto [cookie, unusedCsrf] = Login("listener");
        const auto [operatorCookie, csrf] = Login("operator");
        (void)unusedCsrf;
        std::atomic<long> audioRequests{0};
        std::atomic<long> audioErrors{0};
        std::atomic<long> listRequests{0};
        std::atomic<long> channelEvents{0};
        std::atomic<long> callEvents{0};
        std::atomic<long> switches{0};
        std::mutex latencyMutex;
        std::vector<double> listLatency;
        std::vector<std::thread> clients;
        const auto from = [](int i) { return "127.0.0." + std::to_string(2 + i % 60); };
        // The clients stand for other machines: they yield to the program.
        const auto remote = [] { ::setpriority(PRIO_PROCESS, 0, 19); };

        for (int c = 0; c < o.audio; ++c) {
            clients.emplace_back([&, c] {
                remote();
                // Seeded by the client's number, so each run asks for the same sequence.
                std::mt19937 random(static_cast<unsigned>(c));
                int fd = -1;
                std::string buffer;
                while (!stop) {
                    if (fd < 0) {
                        fd = Connect(from(c));
                        buffer.clear();
                        if (fd < 0) {
                            ++audioErrors;
                            std::this_thread::sleep_for(100ms);
                            continue;
                        }
                    }
                    // Call ids run from 1 to kCalls; the range start is one of 8 aligned offsets,
                    // for example 3 * 65536 = 196608, asking for bytes 196608-262143.
                    const int call = 1 + static_cast<int>(random() % kCalls);
                    const std::size_t first = (random() % (kCallBytes / kRange)) * kRange;
                    const std::string request =
                        Request("GET", "/api/calls/" + std::to_string(call) + "/audio", cookie,
                                "Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + kRange - 1) +
                                    "\r\n");
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    // Only 206 counts as a served range; any other answer closes and reconnects,
                    // on a fresh buffer.
                    const int status = ReadAnswer(fd, buffer);
                    if (status == 206) {
                        ++audioRequests;
                    } else {
                        if (status != -1)
                            ++audioErrors; // -1: the keep-alive limit closed it
                        ::close(fd);
                        fd = -1;
                    }
                }
                if (fd >= 0)
                    ::close(fd);
            });
        }
        for (int s = 0; s < o.streams; ++s) {
            clients.emplace_back([&, s] {
                remote();
                // One connection per stream for the whole run, never reopened; if it is refused,
                // the thread just ends.
                const int fd = Connect(from(o.audio + s));
                if (fd < 0)
                    return;
                const std::string request = Request("GET", "/api/events", cookie);
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::string text;
                while (!stop) {
                    // The 200 ms poll timeout lets the thread notice `stop` even when no events
                    // come.
                    pollfd wait{fd, POLLIN, 0};
                    if (::poll(&wait, 1, 200) <= 0)
                        continue;
                    char chunk[65536];
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        break;
                    text.append(chunk, static_cast<std::size_t>(n));
                    std::size_t at;
                    // Each marker is counted once, then cut off along with what comes before it,
                    // so the next find moves on.
                    while ((at = text.find("event: ")) != std::string::npos) {
                        if (text.compare(at, 15, "event: channels") == 0)
                            ++channelEvents;
                        else if (text.compare(at, 11, "event: call") == 0)
                            ++callEvents;
                        text.erase(0, at + 7);
                    }
                    // Keeping the last 16 bytes keeps a marker cut in half by a read, since
                    // "event: channels" is 15 bytes.
                    if (text.size() > 100000)
                        text.erase(0, text.size() - 16);
                }
                ::close(fd);
            });
        }
        // The one whose latency is measured stands for a machine of its
        // own: it is not slowed down by the other clients' threads here.
        clients.emplace_back([&] {
            // No remote() here, and a refused connection is retried at once.
            int fd = -1;
            std::string buffer;
            while (!stop) {
                if (fd < 0 && (fd = Connect("127.0.0.100")) < 0)
                    continue;
                const std::string request = Request("GET", "/api/calls?limit=100", cookie);
                // The latency counts from before the send until the whole body is read.
                const auto t0 = Clock::now();
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                if (ReadAnswer(fd, buffer) != 200) {
                    ::close(fd);
                    fd = -1;
                    buffer.clear();
                    continue;
                }
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                ++listRequests;
                std::lock_guard guard(latencyMutex);
                listLatency.push_back(ms);
            }
            if (fd >= 0)
                ::close(fd);
        });
        // Each round waits 500 ms, picks one of Ch01 to Ch16, then sends REC off and REC on, each
        // on a fresh connection and each followed by 500 ms.
        clients.emplace_back([&] {
            remote();
            std::mt19937 random(7);
            while (!stop) {
                std::this_thread::sleep_for(500ms);
                char name[16];
                std::snprintf(name, sizeof name, "Ch%02d", 1 + static_cast<int>(random() % (2 * kDevices)));
                // Off before on, so a recording ends and becomes a finished call.
                for (const char* on : {"false", "true"}) {
                    const int fd = Connect("127.0.0.101");
                    if (fd < 0)
                        continue;
                    const std::string request =
                        Request("POST", std::string("/api/channels/") + name + "/rec", operatorCookie,
                                "X-CSRF-Token: " + csrf + "\r\n", std::string("{\"on\":") + on + "}");
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    std::string buffer;
                    if (ReadAnswer(fd, buffer) == 200)
                        ++switches;
                    ::close(fd);
                    std::this_thread::sleep_for(500ms);
                }
            }
        });

        const auto started = Clock::now();
        // Quits the event loop after the run's length: for example, 20 s gives 20000 ms.
        QTimer::singleShot(static_cast<int>(o.seconds * 1000), &app, &QCoreApplication::quit);
        // Gaps from before the timed run are dropped, and the first gap counts from here.
        gaps.clear();
        lastTick = Clock::now();
        app.exec();
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        // Set only after exec returns; the clients see it within their poll, sleep or receive
        // timeouts.
        stop = true;
        for (auto& client : clients)
            client.join();
        feeder.join();
        // Shut down only after the feeder is joined, so no Fire call runs during shutdown.
        program.Shutdown();

        std::printf("%d audio clients (64 KiB ranges), %d event streams, 1 calls-list client, 1 operator switching "
                    "REC; 16 channels recording; %.1f s\n",
                    o.audio, o.streams, elapsed);
        // MiB/s is ranges * 65536 / 1048576, divided by the elapsed seconds.
        std::printf("requests/s: %.0f audio ranges (%.1f MiB/s), %.0f calls lists; audio errors: %ld; switches: %ld\n",
                    audioRequests / elapsed, audioRequests * (kRange / 1048576.0) / elapsed, listRequests / elapsed,
                    audioErrors.load(), switches.load());
        std::printf("calls list (100 calls) latency: p50 %.1f ms, p95 %.1f ms, max %.1f ms over %zu requests\n",
                    Percentile(listLatency, 0.5), Percentile(listLatency, 0.95), Percentile(listLatency, 1.0),
                    listLatency.size());
        std::printf("event streams: %ld channels messages (%.2f per stream per second), %ld call messages\n",
                    channelEvents.load(), channelEvents / elapsed / std::max(1, o.streams), callEvents.load());
        std::printf("ticks: %zu, gap p50 %.1f ms, p99 %.1f ms, longest %.1f ms\n", gaps.size(),
                    Percentile(gaps, 0.5), Percentile(gaps, 0.99), Percentile(gaps, 1.0));
        // The exit status is 1 when not a single audio range or calls list was served.
        failures = audioRequests == 0 || listRequests == 0 ? 1 : 0;
    }
    // Unset after the program is gone, while `fake` still exists.
    SetCaptureLayer(nullptr);
    // The bench leaves the folder before removing it.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(folder);
    return failures;
}
