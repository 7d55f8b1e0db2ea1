// Load run: eight channels record while hundreds of remote clients hammer the
// command set, then a thousand connections test the connection limit. All in
// one process, over the fake capture layer and a real listener on 127.0.0.1.
//
//   kestrova_load [--seconds N] [--clients N] [--max-conn N] [--strict-timing] [--keep]
//
// Phase 1, for --seconds (60): a feeder thread pushes known sound into four
// stereo devices in real time through the capture callback; the main thread
// ticks the channel set every 90 ms, as the main window's timer does; every
// client thread logs in and sends commands in a loop, each waiting for its
// reply and checking it byte for byte. The clients only ever switch VOX on and
// point a channel at its own folder, so no recording is meant to stop.
// Afterwards every WAV file is compared sample for sample with the sound fed
// to its channel, and every transmission must be found whole in the files.
//
// Phase 2: with maxConn 999 (--max-conn), that many connections log in and
// stay, the next one is closed without a word, and once one of them leaves a
// new one is admitted again.
//
// Prints the figures (longest gap between ticks, replies owed and received,
// files and samples compared, connections admitted) and exits non-zero when
// sound was lost or altered, a reply was missing or wrong, or the connection
// limit misbehaved. The longest tick gap is checked against 250 ms only with
// --strict-timing: on a busy machine it is a figure, not a pass mark.
#include "support/ProgramScope.h"

#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "platform/EventLog.h"
#include "remote/ServerSocket.h"
#include "channels/ChannelsObjects.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr char kCode[] = "load0access0code0rc21";
constexpr int kDevices = 4;
constexpr int kChannels = 2 * kDevices;
constexpr int kRate = 11025;
constexpr auto kTickPeriod = 90ms;
constexpr auto kFeedPeriod = 20ms;
constexpr double kGapLimitMs = 250.0;
constexpr char kFeatures[] = "get chan list\r\nset param\r\nset param2\r\nset chan\r\nset path\r\n"
                             "set prefix\r\nset suffix\r\nset vox\r\nset rec\r\n+++END\r\n";

struct TOptions {
    int seconds = 60;
    int clients = 200;
    int maxConn = 999;
    bool strictTiming = false;
    bool keep = false;
};

// ---------------------------------------------------------------- the sound

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One channel's sound: faint noise (about -64 dB, under every threshold)
// with transmissions of loud noise (about -12 dB) in between. Every sample
// is a hash of the channel and its position, so a stretch of a few dozen
// samples is found in one place of the source only.
struct TSource {
    std::vector<std::pair<uint32_t, uint32_t>> talks; // [start, end) in samples

    TSource(int channel, uint32_t total)
    {
        uint64_t state = Mix(static_cast<uint64_t>(channel) + 1000);
        auto uniform = [&](double lo, double hi) {
            state = Mix(state);
            return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
        };
        // Quiet at both ends: the pre-record needs sound before the first
        // transmission, and the last one must have been let go before the end.
        uint32_t at = static_cast<uint32_t>((2.0 + uniform(0.0, 2.0)) * kRate);
        const uint32_t lastEnd = total > 5 * kRate ? total - 5 * kRate : 0;
        for (;;) {
            const uint32_t length = static_cast<uint32_t>(uniform(0.8, 4.0) * kRate);
            if (at + length > lastEnd)
                break;
            talks.emplace_back(at, at + length);
            // Some pauses are shorter than the release, so that transmissions
            // share a file with quiet in between; most are longer.
            at += length + static_cast<uint32_t>(uniform(0.7, 5.0) * kRate);
        }
    }

    static int16_t Sample(int channel, uint32_t n, bool loud)
    {
        const uint64_t h = Mix((static_cast<uint64_t>(channel) << 40) | n);
        if (loud)
            return static_cast<int16_t>(static_cast<int64_t>(h % 16001) - 8000);
        return static_cast<int16_t>(static_cast<int64_t>(h % 41) - 20);
    }

    void Render(int channel, uint32_t total, std::vector<int16_t>& out) const
    {
        out.resize(total);
        size_t next = 0;
        for (uint32_t n = 0; n < total; ++n) {
            while (next < talks.size() && talks[next].second <= n)
                ++next;
            const bool loud = next < talks.size() && talks[next].first <= n;
            out[n] = Sample(channel, n, loud);
        }
    }
};

// ---------------------------------------------------------------- clients

int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to `count` bytes within `limit`; fewer when the peer closes.
std::string ReadSome(int fd, size_t count, std::chrono::milliseconds limit)
{
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// True when the peer closes within `limit` without sending anything.
bool ClosedWithoutReply(int fd, std::chrono::milliseconds limit)
{
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The clients all come from 127.0.0.1, where the program lets only a few
// connections wait for their login at a time: they take turns to log in.
std::counting_semaphore<4> loginTurns{4};

struct TClientTally {
    uint64_t owed = 0;     // replies the program owes: logins and commands
    uint64_t received = 0; // replies that came, byte for byte as owed
    uint64_t wrong = 0;    // replies that came but differ
    uint64_t missing = 0;  // replies that never came (time-out or close)
    uint64_t reconnects = 0;
    std::string firstProblem;
};

struct TChannelInfo {
    std::string name;
    std::string path;
};

// One client: logs in, then cycles through the commands, each time waiting
// for the reply it is owed. A missing or wrong reply puts the stream out of
// step, so the client then starts a new connection.
void RunClient(int id, uint16_t port, const std::vector<TChannelInfo>& channels, const std::string& channelList,
               const std::atomic<bool>& stop, TClientTally& tally)
{
    const std::string ok = "OK\r\n";
    const std::string prefix = "c" + std::to_string(id) + "-";
    int channel = id % kChannels;
    int fd = -1;
    uint64_t step = static_cast<uint64_t>(id);

    auto problem = [&](const std::string& what, const std::string& sent, const std::string& got) {
        if (tally.firstProblem.empty())
            tally.firstProblem = what + " after \"" + sent + "\": got " + std::to_string(got.size()) + " bytes \"" +
                                 got.substr(0, 60) + "\"";
        ::close(fd);
        fd = -1;
    };
    // Sends `line` and checks the reply; false when the connection is lost.
    auto exchange = [&](const std::string& line, const std::string& owed) {
        ++tally.owed;
        if (!SendAll(fd, line)) {
            ++tally.missing;
            problem("send failed", line, "");
            return false;
        }
        const std::string got = ReadSome(fd, owed.size(), 15s);
        if (got == owed) {
            ++tally.received;
            return true;
        }
        if (got.size() < owed.size() && owed.compare(0, got.size(), got) == 0)
            ++tally.missing;
        else
            ++tally.wrong;
        problem(got.size() < owed.size() ? "reply missing" : "wrong reply", line, got);
        return false;
    };

    while (!stop.load()) {
        if (fd < 0) {
            // A connection waits for its login from the moment it is made.
            loginTurns.acquire();
            fd = Connect(port);
            if (fd < 0) {
                loginTurns.release();
                ++tally.owed;
                ++tally.missing;
                if (tally.firstProblem.empty())
                    tally.firstProblem = "cannot connect";
                std::this_thread::sleep_for(100ms);
                continue;
            }
            const bool in = exchange(std::string(kCode) + "\r", ok);
            loginTurns.release();
            if (!in)
                continue;
            // A new connection has no selection yet.
            if (!exchange("set chan \"" + channels[channel].name + "\"\r", ok))
                continue;
        }
        const TChannelInfo& c = channels[channel];
        bool alive = true;
        switch (step++ % 12) {
        case 0: alive = exchange("set chan \"" + c.name + "\"\r", ok); break;
        case 1: alive = exchange("test\r", ok); break;
        case 2: alive = exchange("set vox \"1\"\r", ok); break;
        case 3: alive = exchange("get chan list\r", channelList); break;
        // VOX stays on, so releasing REC stops nothing.
        case 4: alive = exchange("set rec \"0\"\r", ok); break;
        case 5: alive = exchange("set prefix \"" + prefix + "\"\r", ok); break;
        case 6: alive = exchange("get fts\r", kFeatures); break;
        case 7: alive = exchange("set suffix \"_" + std::to_string(step % 3) + "\"\r", ok); break;
        case 8: alive = exchange("set path \"" + c.path + "\"\r", ok); break;
        // A line that is no command draws nothing: the next reply is the test's.
        case 9: alive = exchange("set nothing \"x\"\rtest\r", ok); break;
        case 10: alive = exchange("set param \"" + c.path + "\" \"" + prefix + "\" \"load " + std::to_string(id) + "\"\r", ok); break;
        case 11:
            alive = exchange("set param2 \"" + c.path + "\" \"" + prefix + "\" \"\" \"load\"\r", ok);
            channel = (channel + 1) % kChannels;
            break;
        }
        if (!alive)
            ++tally.reconnects;
    }
    if (fd >= 0) {
        SendAll(fd, "exit\r");
        ::close(fd);
    }
}

// ---------------------------------------------------------------- files

struct TWavFile {
    fs::path path;
    std::vector<int16_t> samples;
    bool headerOk = false;
};

TWavFile ReadWav(const fs::path& path)
{
    TWavFile wav;
    wav.path = path;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44)
        return wav;
    auto le32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto le16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    const size_t data = bytes.size() - 44;
    wav.headerOk = std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) == 0 &&
                   std::memcmp(bytes.data() + 36, "data", 4) == 0 && le32(4) == bytes.size() - 8 &&
                   le32(40) == data && le16(20) == 1 && le16(22) == 1 && le32(24) == kRate && le16(34) == 16;
    wav.samples.resize(data / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

struct TChannelCheck {
    size_t files = 0;
    size_t badHeaders = 0;
    uint64_t fileSamples = 0;
    uint64_t matched = 0;     // file samples found, in order, in the source
    uint64_t unmatched = 0;   // file samples found nowhere: altered sound
    size_t talks = 0;
    size_t talksWhole = 0;
    uint64_t talkSamples = 0;
    uint64_t lostSamples = 0; // transmission samples in no file
    size_t leftovers = 0;     // ".tmp" files
    std::string firstProblem;
};

// Finds each file's samples in the source as a series of stretches (quiet
// left out of a recording splits it), marks what the files hold, and counts
// the transmission samples that no file holds.
TChannelCheck CheckChannel(const std::vector<int16_t>& source, const TSource& plan, const fs::path& folder)
{
    TChannelCheck check;
    std::vector<bool> held(source.size(), false);
    std::vector<fs::path> paths;
    if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            if (entry.path().extension() == ".wav")
                paths.push_back(entry.path());
            else
                ++check.leftovers;
        }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        const TWavFile wav = ReadWav(path);
        ++check.files;
        if (!wav.headerOk)
            ++check.badHeaders;
        const std::vector<int16_t>& f = wav.samples;
        check.fileSamples += f.size();
        size_t pos = 0;
        size_t hint = 0;
        while (pos < f.size()) {
            const size_t window = std::min<size_t>(64, f.size() - pos);
            auto matchesAt = [&](size_t s) {
                return s + window <= source.size() &&
                       std::equal(f.begin() + static_cast<ptrdiff_t>(pos),
                                  f.begin() + static_cast<ptrdiff_t>(pos + window), source.begin() + static_cast<ptrdiff_t>(s));
            };
            // Stretches of one file follow each other in the source.
            size_t start = SIZE_MAX;
            for (size_t s = hint; s + window <= source.size() && start == SIZE_MAX; ++s)
                if (source[s] == f[pos] && matchesAt(s))
                    start = s;
            for (size_t s = 0; s < hint && start == SIZE_MAX; ++s)
                if (source[s] == f[pos] && matchesAt(s))
                    start = s;
            if (start == SIZE_MAX) {
                if (check.firstProblem.empty())
                    check.firstProblem = path.filename().string() + ": sample " + std::to_string(pos) + " is not from the source";
                ++check.unmatched;
                ++pos;
                continue;
            }
            size_t length = 0;
            while (pos + length < f.size() && start + length < source.size() && f[pos + length] == source[start + length]) {
                held[start + length] = true;
                ++length;
            }
            check.matched += length;
            pos += length;
            hint = start + length;
        }
    }
    check.talks = plan.talks.size();
    for (const auto& [a, b] : plan.talks) {
        if (b > source.size())
            continue;
        uint64_t lost = 0;
        for (uint32_t n = a; n < b; ++n)
            lost += held[n] ? 0 : 1;
        check.talkSamples += b - a;
        check.lostSamples += lost;
        if (lost == 0)
            ++check.talksWhole;
        else if (check.firstProblem.empty())
            check.firstProblem = "transmission at " + std::to_string(a) + ".." + std::to_string(b) + ": " +
                                 std::to_string(lost) + " samples in no file";
    }
    return check;
}

void RaiseOpenFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t OpenFileLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

long StatusKb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// This thread's time on a CPU and time spent runnable but waiting for one,
// in ms, from the scheduler's own count (zero where it keeps none).
struct TSchedTimes {
    double runMs = 0;
    double queuedMs = 0;
};

TSchedTimes ThreadSchedTimes()
{
    TSchedTimes times;
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long run = 0, queued = 0;
    if (in >> run >> queued) {
        times.runMs = static_cast<double>(run) / 1e6;
        times.queuedMs = static_cast<double>(queued) / 1e6;
    }
    return times;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---------------------------------------------------------------- phase 2

struct TConnectionFigures {
    int admitted = 0;
    bool extraRefused = false;
    bool readmitted = false;
    int32_t countAtLimit = 0;
    double admitSeconds = 0;
    double closeSeconds = 0;
    int32_t countAfterClose = -1;
    long threadsAtLimit = 0;
    long vmKbAtLimit = 0;
    long rssKbAtLimit = 0;
};

// The program's listener, made afresh on a port the system picks.
TServerSocket& Listen(TProgram& program)
{
    TConf& conf = *program.Configuration();
    conf.port = 0;
    conf.remoteEnabled = true;
    return program.OpenListener();
}

TConnectionFigures ConnectionLimit(TProgram& program, int maxConn)
{
    TConnectionFigures figures;
    program.Configuration()->maxConn = maxConn;
    TServerSocket& server = Listen(program);
    const uint16_t port = server.BoundPort();
    const std::string login = std::string(kCode) + "\r";

    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < maxConn; ++i) {
        const int fd = Connect(port);
        if (fd < 0)
            break;
        fds.push_back(fd);
        if (!SendAll(fd, login) || ReadSome(fd, 4, 10s) != "OK\r\n")
            break;
        ++figures.admitted;
    }
    figures.admitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.countAtLimit = program.RemoteConnections();
    figures.threadsAtLimit = StatusKb("Threads:");
    figures.vmKbAtLimit = StatusKb("VmSize:");
    figures.rssKbAtLimit = StatusKb("VmRSS:");

    if (figures.admitted == maxConn) {
        // One more: closed without a word, even after it sends the code.
        const int extra = Connect(port);
        if (extra >= 0) {
            SendAll(extra, login);
            figures.extraRefused = ClosedWithoutReply(extra, 10s);
            ::close(extra);
        }
        // Once one leaves (and the refused one is gone), there is room again.
        ::close(fds.front());
        fds.erase(fds.begin());
        if (WaitUntil([&] { return program.RemoteConnections() == maxConn - 1; }, 10s)) {
            const int again = Connect(port);
            if (again >= 0) {
                figures.readmitted = SendAll(again, login) && ReadSome(again, 4, 10s) == "OK\r\n";
                fds.push_back(again);
            }
        }
    }
    // Switched off with every connection still open, as the remote-control
    // dialog can do: each is ended and its thread joined.
    const auto closing = Clock::now();
    server.SetActive(false);
    figures.closeSeconds = std::chrono::duration<double>(Clock::now() - closing).count();
    figures.countAfterClose = program.RemoteConnections();
    for (const int fd : fds)
        ::close(fd);
    return figures;
}

int Usage(const char* self)
{
    std::fprintf(stderr, "usage: %s [--seconds N] [--clients N] [--max-conn N] [--strict-timing] [--keep]\n", self);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int& out) {
            if (i + 1 >= argc)
                return false;
            out = std::atoi(argv[++i]);
            return true;
        };
        if (arg == "--seconds" ? !number(options.seconds)
            : arg == "--clients" ? !number(options.clients)
            : arg == "--max-conn" ? !number(options.maxConn)
            : arg == "--strict-timing" ? (options.strictTiming = true, false)
            : arg == "--keep" ? (options.keep = true, false)
            : true)
            return Usage(argv[0]);
    }
    if (options.seconds < 10 || options.clients < 1 || options.maxConn < 1)
        return Usage(argv[0]);

    // Both ends of every connection live in this process.
    RaiseOpenFileLimit(static_cast<rlim_t>(2 * std::max(options.maxConn + 1, options.clients) + 256));
    if (OpenFileLimit() < static_cast<rlim_t>(2 * (options.maxConn + 1) + 64)) {
        std::fprintf(stderr, "open-file limit %llu is too low for %d connections\n",
                     static_cast<unsigned long long>(OpenFileLimit()), options.maxConn + 1);
        return 2;
    }

    std::optional<TProgramScope> scope;
    try {
        scope.emplace("load", TProgramScope::TCapture::Fake);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // Every change a client makes is an event: counted here, not printed.
    static std::atomic<uint64_t> remoteEvents{0};
    SetEventLogSink([](TLogLevel, const std::string& line) {
        if (line.find("Remote control: ") != std::string::npos)
            ++remoteEvents;
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    const fs::path dir = scope->folder.Path();
    TProgram& program = scope->program;
    TFakeCaptureLayer& fake = scope->fake;
    for (int d = 0; d < kDevices; ++d)
        fake.deviceNames.push_back("Radio " + std::to_string(d + 1));
    program.OpenCatalogue();

    TConf& conf = program.MakeConfiguration();
    conf.accessCode = kCode;
    conf.maxConn = options.clients + 10;
    for (const std::string& name : fake.deviceNames) {
        auto device = std::make_unique<TConfDevice>();
        device->name = name;
        device->sampleRate = kRate;
        conf.devices.push_back(std::move(device));
    }
    std::vector<TChannelInfo> channels;
    std::string channelList;
    for (int c = 0; c < kChannels; ++c) {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        conf.InitNewChannel(c);
        TConfChannel& channel = *conf.channels.back();
        channel.name = "Radio " + std::to_string(c / 2 + 1) + (c % 2 ? " right" : " left");
        channel.deviceName = fake.deviceNames[static_cast<size_t>(c / 2)];
        channel.stereoChan = static_cast<uint8_t>(c % 2);
        channel.recVox = true;
        channel.level = -30;
        channel.timeOn = 2;
        channel.timeOff = 8;
        channel.preRecTime = 750;
        channel.minDuration = 0;
        channel.removeSilence = true;
        channel.recMode = 0;
        channel.addDate = false;
        channel.path = (dir / "rec" / ("ch" + std::to_string(c))).string();
        channels.push_back({channel.name, channel.path});
        channelList += channel.name + "\r\n";
    }
    channelList += "+++END\r\n";

    const TRecDevices& devices = program.OpenDevices();
    TChannelsObjects& channelSet = program.BuildChannels(nullptr);
    for (const auto& recorder : channelSet.recChannels)
        if (!recorder->deviceReady) {
            std::fprintf(stderr, "a channel is not bound to its device\n");
            return 2;
        }

    const uint32_t total = static_cast<uint32_t>(options.seconds) * kRate;
    std::vector<TSource> plans;
    std::vector<std::vector<int16_t>> sources(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        plans.emplace_back(c, total);
        plans.back().Render(c, total, sources[static_cast<size_t>(c)]);
    }

    // ---- phase 1
    TServerSocket& server = Listen(program);
    const uint16_t port = server.BoundPort();

    std::atomic<bool> stopClients{false};
    std::vector<TClientTally> tallies(static_cast<size_t>(options.clients));
    std::vector<std::thread> clients;
    for (int id = 0; id < options.clients; ++id)
        clients.emplace_back(RunClient, id, port, std::cref(channels), std::cref(channelList), std::cref(stopClients),
                             std::ref(tallies[static_cast<size_t>(id)]));

    // The feeder keeps to the wall clock: at every wake-up it hands over the
    // frames that have become due since the start, however late it woke.
    std::atomic<uint32_t> fed{0};
    double feederLateMs = 0;
    const auto feedStart = Clock::now();
    std::thread feeder([&] {
        std::vector<int16_t> frames;
        uint32_t done = 0;
        auto next = feedStart;
        while (done < total) {
            next += kFeedPeriod;
            std::this_thread::sleep_until(next);
            const double late = std::chrono::duration<double, std::milli>(Clock::now() - next).count();
            feederLateMs = std::max(feederLateMs, late);
            const double elapsed = std::chrono::duration<double>(Clock::now() - feedStart).count();
            const uint32_t due = std::min<uint32_t>(total, static_cast<uint32_t>(elapsed * kRate));
            if (due <= done)
                continue;
            const uint32_t count = due - done;
            frames.resize(2 * static_cast<size_t>(count));
            for (int d = 0; d < kDevices; ++d) {
                const auto& left = sources[static_cast<size_t>(2 * d)];
                const auto& right = sources[static_cast<size_t>(2 * d + 1)];
                for (uint32_t i = 0; i < count; ++i) {
                    frames[2 * i] = left[done + i];
                    frames[2 * i + 1] = right[done + i];
                }
                fake.Fire(devices.ItemAt(d)->recordHandle, frames.data(), count);
            }
            done = due;
            fed.store(done);
        }
    });

    // The main thread is the window's timer: a tick every 90 ms.
    uint64_t ticks = 0;
    uint64_t tickErrors = 0;
    std::string firstTickError;
    double longestGapMs = 0;
    double longestTickMs = 0;
    double longestTickWaitMs = 0; // of which waiting for the Configuration lock
    double longestTickAt = 0;     // seconds into the run
    double longestTickRunMs = 0;  // on a CPU
    double longestTickQueuedMs = 0; // runnable, waiting for a CPU
    double longestWaitMs = 0;
    double longestGapQueuedMs = 0; // of which the main thread waited for a CPU
    double longestGapAt = 0;
    TSchedTimes previousSched;
    std::vector<double> gaps;
    auto drained = [&] {
        for (const auto& recorder : channelSet.recChannels)
            if (recorder->PendingMs() > 250)
                return false;
        return true;
    };
    Clock::time_point previous{};
    auto nextTick = Clock::now();
    bool clientsStopped = false;
    for (;;) {
        nextTick += kTickPeriod;
        std::this_thread::sleep_until(nextTick);
        const auto begin = Clock::now();
        const TSchedTimes atBegin = ThreadSchedTimes();
        if (ticks > 0) {
            const double gap = std::chrono::duration<double, std::milli>(begin - previous).count();
            gaps.push_back(gap);
            if (gap > longestGapMs) {
                longestGapMs = gap;
                longestGapQueuedMs = atBegin.queuedMs - previousSched.queuedMs;
                longestGapAt = std::chrono::duration<double>(begin - feedStart).count();
            }
        }
        previous = begin;
        previousSched = atBegin;
        double waitedMs = 0;
        try {
            // Taken here first (it is recursive) to tell the wait for the
            // Configuration lock from the tick's own work.
            TLockGuard guard(conf.confLock);
            waitedMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            channelSet.Tick();
        } catch (const std::exception& e) {
            if (tickErrors++ == 0)
                firstTickError = e.what();
        }
        ++ticks;
        const double tickMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (tickMs > longestTickMs) {
            const TSchedTimes atEnd = ThreadSchedTimes();
            longestTickMs = tickMs;
            longestTickWaitMs = waitedMs;
            longestTickRunMs = atEnd.runMs - atBegin.runMs;
            longestTickQueuedMs = atEnd.queuedMs - atBegin.queuedMs;
            longestTickAt = std::chrono::duration<double>(begin - feedStart).count();
        }
        longestWaitMs = std::max(longestWaitMs, waitedMs);
        if (!clientsStopped && fed.load() >= total) {
            stopClients = true;
            clientsStopped = true;
        }
        if (clientsStopped && drained())
            break;
        if (nextTick < Clock::now() - 1s)
            nextTick = Clock::now(); // no burst of catch-up ticks
    }
    const double phaseSeconds = std::chrono::duration<double>(Clock::now() - feedStart).count();
    feeder.join();
    for (std::thread& client : clients)
        client.join();
    server.SetActive(false);
    // Every open file is finished, as at shut-down.
    try {
        channelSet.Clear();
    } catch (const std::exception& e) {
        if (tickErrors++ == 0)
            firstTickError = e.what();
    }

    TClientTally sum;
    std::string firstClientProblem;
    for (const TClientTally& t : tallies) {
        sum.owed += t.owed;
        sum.received += t.received;
        sum.wrong += t.wrong;
        sum.missing += t.missing;
        sum.reconnects += t.reconnects;
        if (firstClientProblem.empty() && !t.firstProblem.empty())
            firstClientProblem = t.firstProblem;
    }

    std::sort(gaps.begin(), gaps.end());
    const double medianGap = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    const double p99Gap = gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];

    std::printf("Load run: %d s of sound, 4 stereo devices at %d Hz, 8 channels recording WAV, %d clients\n",
                options.seconds, kRate, options.clients);
    std::printf("  phase length           %.1f s (feeder at most %.1f ms late)\n", phaseSeconds, feederLateMs);
    std::printf("  ticks                  %" PRIu64 ", gap median %.1f ms, 99%% %.1f ms, longest %.1f ms (limit %.0f ms: %s)\n",
                ticks, medianGap, p99Gap, longestGapMs, kGapLimitMs, longestGapMs < kGapLimitMs ? "ok" : "EXCEEDED");
    std::printf("  longest gap            at %.1f s; the main thread waited %.1f ms of it for a CPU\n", longestGapAt,
                longestGapQueuedMs);
    std::printf("  longest tick           %.1f ms at %.1f s: %.1f ms for the lock, %.1f ms on a CPU, %.1f ms waiting for one;"
                " longest lock wait %.1f ms\n",
                longestTickMs, longestTickAt, longestTickWaitMs, longestTickRunMs, longestTickQueuedMs, longestWaitMs);
    std::printf("  tick errors            %" PRIu64 "%s%s\n", tickErrors, firstTickError.empty() ? "" : ": ",
                firstTickError.c_str());
    std::printf("  replies owed           %" PRIu64 " (%.0f commands/s)\n", sum.owed, sum.owed / phaseSeconds);
    std::printf("  replies received       %" PRIu64 " exact, %" PRIu64 " wrong, %" PRIu64 " missing, %" PRIu64
                " reconnections%s%s\n",
                sum.received, sum.wrong, sum.missing, sum.reconnects, firstClientProblem.empty() ? "" : "; first: ",
                firstClientProblem.c_str());

    bool soundOk = true;
    size_t files = 0;
    uint64_t compared = 0;
    std::printf("  %-16s %5s %10s %10s %9s %10s %9s %9s\n", "channel", "files", "samples", "matched", "altered",
                "talks", "whole", "lost");
    for (int c = 0; c < kChannels; ++c) {
        const TChannelCheck check = CheckChannel(sources[static_cast<size_t>(c)], plans[static_cast<size_t>(c)],
                                                 channels[static_cast<size_t>(c)].path);
        files += check.files;
        compared += check.fileSamples;
        std::printf("  %-16s %5zu %10" PRIu64 " %10" PRIu64 " %9" PRIu64 " %10zu %9zu %9" PRIu64 "%s%s\n",
                    channels[static_cast<size_t>(c)].name.c_str(), check.files, check.fileSamples, check.matched,
                    check.unmatched, check.talks, check.talksWhole, check.lostSamples,
                    check.firstProblem.empty() ? "" : "  ", check.firstProblem.c_str());
        if (check.unmatched != 0 || check.lostSamples != 0 || check.badHeaders != 0 || check.leftovers != 0 ||
            check.files == 0 || check.talksWhole != check.talks) {
            soundOk = false;
            if (check.badHeaders || check.leftovers)
                std::printf("    %zu bad WAV headers, %zu files left over that are no WAV\n", check.badHeaders,
                            check.leftovers);
        }
    }
    std::printf("  files                  %zu WAV files, %" PRIu64 " samples compared with the source: %s\n", files,
                compared, soundOk ? "no sound lost or altered" : "SOUND LOST OR ALTERED");

    // ---- phase 2
    const TConnectionFigures limit = ConnectionLimit(program, options.maxConn);
    std::printf("Connection limit: maxConn %d, open-file limit %llu, serving stack %zu KB\n", options.maxConn,
                static_cast<unsigned long long>(OpenFileLimit()), TServerSocket::kHandlerStackSize / 1024);
    std::printf("  admitted               %d of %d in %.2f s (count %d, %ld threads, VmSize %ld MB, VmRSS %ld MB)\n",
                limit.admitted, options.maxConn, limit.admitSeconds, limit.countAtLimit, limit.threadsAtLimit,
                limit.vmKbAtLimit / 1024, limit.rssKbAtLimit / 1024);
    std::printf("  one more               %s\n", limit.extraRefused ? "closed without a reply" : "NOT REFUSED");
    std::printf("  after one left         %s\n", limit.readmitted ? "a new one admitted" : "NOT ADMITTED");
    std::printf("  switching off          %.2f s to end every connection, count then %d\n", limit.closeSeconds,
                limit.countAfterClose);
    const bool limitOk =
        limit.admitted == options.maxConn && limit.extraRefused && limit.readmitted && limit.countAfterClose == 0;

    scope->folder.keep = options.keep;
    scope.reset();
    SetEventLogSink({});
    std::printf("Event log: %" PRIu64 " remote-control lines\n", remoteEvents.load());
    if (options.keep)
        std::printf("Files kept in %s\n", dir.c_str());

    const bool repliesOk = sum.owed > 0 && sum.received == sum.owed;
    const bool timingOk = !options.strictTiming || longestGapMs < kGapLimitMs;
    const bool pass = soundOk && repliesOk && tickErrors == 0 && limitOk && timingOk;
    std::printf("%s\n", pass ? "PASSED" : "FAILED");
    return pass ? 0 : 1;
}
