// The listener and its connection handlers over real sockets on 127.0.0.1.
#include "RemoteFixture.h"
#include "TestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using remote_test::Client;
using remote_test::Clock;
using remote_test::WaitFor;

namespace {

// The access code that every login in these tests sends, always followed by a CR, and sometimes
// cut or altered to make a wrong one.
const std::string kCode = kTestAccessCode;

// Each test runs against the program's own listening socket. SetUp reads its bound port, and
// LoggedIn opens a client and completes the login. TearDown switches the socket off and then
// expects the count of logged-in connections to be back at zero.
class Listener : public RemoteFixture {
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        // This points at the program's socket, which the fixture does not own; TearDown switches
        // it off through this pointer.
        server = &Listen();
        // Wrong codes here are closed after short pauses; AdmissionTest
        // holds them at the real ones.
        TRemoteGuard::TLimits limits;
        // Only firstPause is changed; every other limit keeps the value a default-constructed
        // TLimits holds.
        limits.firstPause = 20ms;
        Program().RemoteGuard()->SetLimits(limits);
        ASSERT_TRUE(server->Active());
        // Clients connect to this port, so a listener that did not bind, which reports port 0,
        // stops the test here.
        port = server->BoundPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        // The pointer stays null if SetUp stopped before Listen returned. Switching off first is
        // what lets the zero count below hold even when a test leaves clients open.
        if (server != nullptr)
            server->SetActive(false);
        EXPECT_EQ(Connections(), 0);
        RemoteFixture::TearDown();
    }

    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions that return void. The login reply is exactly the 4 bytes "OK\r\n".
    std::unique_ptr<Client> LoggedIn()
    {
        auto client = std::make_unique<Client>(port);
        EXPECT_TRUE(client->connected);
        client->Send(kCode + "\r");
        EXPECT_EQ(client->Read(4), "OK\r\n");
        return client;
    }

    TServerSocket* server = nullptr; // the program's
    uint16_t port = 0;
};

// The first command ends in CRLF. QuietFor then checks that nothing follows the 108-byte fts
// reply, so the LF after the CR raised no reply of its own.
TEST_F(Listener, LoginAnswersExactlyOkAndServesCommands)
{
    auto client = LoggedIn();
    client->Send("test\r\n");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    client->Send("get fts\r");
    EXPECT_EQ(client->Read(108).size(), 108u);
    EXPECT_TRUE(client->QuietFor(50ms));
    // Only this one logged-in client is counted.
    EXPECT_EQ(Connections(), 1);
    client->Send("exit\r");
    EXPECT_TRUE(client->Closed());
    // The handler ends on its own thread after the close, so the count is polled rather than read
    // once.
    EXPECT_TRUE(WaitFor([this] { return Connections() == 0; }));
}

TEST_F(Listener, WrongCodesAreClosedWithoutReply)
{
    std::string upper = kCode;
    upper[3] = 'T';
    // The four lines are a short one, the code with a trailing space, the code with its fourth
    // character replaced, and the code after a leading LF. Each must be refused, so neither end of
    // the line is trimmed.
    for (const std::string& wrong : {std::string("x\r"), kCode + " \r", upper + "\r", "\n" + kCode + "\r"}) {
        Client client(port);
        client.Send(wrong);
        std::string received;
        EXPECT_TRUE(client.Closed(&received)) << wrong;
        // An empty `received` means the server closed the connection without sending a single
        // byte.
        EXPECT_EQ(received, "") << wrong;
    }
    EXPECT_TRUE(WaitFor([this] { return Connections() == 0; }));
}

// Ten clients fit. An eleventh that sends the right code is still closed without reply and is
// never counted, and its place comes back as soon as one admitted client leaves.
TEST_F(Listener, AdmitsUpToMaxConnAndAgainWhenOneLeaves)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(LoggedIn());
    EXPECT_EQ(Connections(), 10);

    Client eleventh(port);
    eleventh.Send(kCode + "\r");
    std::string received;
    EXPECT_TRUE(eleventh.Closed(&received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(WaitFor([this] { return Connections() == 10; }));

    // Destroying the client closes its socket; its handler notices this on its own thread, hence
    // the wait.
    clients[4].reset();
    EXPECT_TRUE(WaitFor([this] { return Connections() == 9; }));
    clients.push_back(LoggedIn());
    EXPECT_EQ(Connections(), 10);
    // The ones admitted before are still served.
    clients[0]->Send("test\r");
    EXPECT_EQ(clients[0]->Read(4), "OK\r\n");
}

TEST_F(Listener, MaxConnZeroRejectsEveryone)
{
    // With a limit of zero, even the correct code gets the connection closed without reply.
    Configuration().maxConn = 0;
    Client client(port);
    client.Send(kCode + "\r");
    std::string received;
    EXPECT_TRUE(client.Closed(&received));
    EXPECT_EQ(received, "");
}

TEST_F(Listener, SwitchingOffDropsEveryoneAndCountsBackToZero)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(LoggedIn());
    clients.push_back(std::make_unique<Client>(port)); // connected, no code yet
    // These are the first five characters with no CR, so the handler is still waiting for the end
    // of the login line when the listener goes off.
    clients.back()->Send(kCode.substr(0, 5));
    // Only logged-in clients are counted; the sixth waits as a stranger.
    EXPECT_TRUE(WaitFor([this] { return Connections() == 5 && Program().RemoteGuard()->Strangers() == 1; }));

    // SetActive(false) returns only when it is done: by then the count is zero and no handler
    // thread remains, including the stranger's.
    server->SetActive(false);
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(Connections(), 0);
    EXPECT_EQ(server->HandlerThreadCount(), 0u);
    for (auto& client : clients)
        EXPECT_TRUE(client->Closed());
    // The listening socket is closed as well, so a new connection is refused outright.
    EXPECT_FALSE(Client(port).connected);

    // And on again.
    server->port = port;
    // The listener reopens on the same port it had before and serves logins again.
    server->SetActive(true);
    auto again = LoggedIn();
    EXPECT_EQ(Connections(), 1);
}

// Each round, six connections arrive against a limit of three and the listener is switched off
// while they are still being handled. The count must come back to zero every time, twenty times
// over.
TEST_F(Listener, SwitchingOffWhileConnectionsArriveKeepsTheCountPaired)
{
    Configuration().maxConn = 3;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 6; ++i)
            clients.push_back(std::make_unique<Client>(port));
        server->SetActive(false);
        EXPECT_EQ(Connections(), 0) << round;
        EXPECT_EQ(server->HandlerThreadCount(), 0u);
        // Port 0 lets the system choose a free port, so a reopen does not depend on the old one
        // being free again.
        server->port = 0;
        server->SetActive(true);
        // The new port is taken so that later clients, including LoggedIn, connect to the reopened
        // listener.
        port = server->BoundPort();
    }
}

TEST_F(Listener, PortInUseThrowsAndLeavesTheRunningListenerAlone)
{
    TServerSocket second;
    second.port = port;
    try {
        // The second socket asks for the port the running listener holds, so opening it must
        // throw.
        second.SetActive(true);
        ADD_FAILURE() << "a second listener on the same port opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot listen on TCP port " + std::to_string(port) + ": Address already in use");
    }
    // After the failed open the second socket reports itself inactive, and the first one goes on
    // serving.
    EXPECT_FALSE(second.Active());
    auto client = LoggedIn();
    client->Send("test\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
}

TEST_F(Listener, ThreadFactoryHookMakesTheHandlers)
{
    std::atomic<int> made{0};
    // The hook runs once for each handler the listener makes; here it gives every handler a
    // one-second idle wait.
    AdjustHandlers(*server, [&](TConnectionHandler& handler) {
        ++made;
        handler.idleWaitMs = 1000;
    });
    auto client = LoggedIn();
    // One login made exactly one handler.
    EXPECT_EQ(made.load(), 1);
    // Each byte restarts the idle wait ...
    for (int i = 0; i < 5; ++i) {
        // Each gap of 150 ms is well under the 1000 ms idle wait, so the connection survives all
        // five rounds.
        std::this_thread::sleep_for(150ms);
        client->Send("test\r");
        EXPECT_EQ(client->Read(4), "OK\r\n");
    }
    // ... and silence ends the connection.
    std::string received;
    EXPECT_TRUE(client->Closed(&received));
    EXPECT_EQ(received, "");

    // A factory that makes nothing leaves the connection unserved.
    server->onGetThread = [](TServerSocket&, std::shared_ptr<TClientSocket>) { return nullptr; };
    // With no handler made, the accepted connection is closed.
    Client refused(port);
    EXPECT_TRUE(refused.Closed());
}

TEST_F(Listener, StrangersWithoutTheCodeAreClosedAndFreeTheirPlaces)
{
    // Two places and a 400 ms login wait: the two strangers fill both places until they are
    // closed.
    Configuration().maxConn = 2;
    AdjustHandlers(*server, [](TConnectionHandler& handler) { handler.loginWaitMs = 400; });
    // One says nothing, the other trickles a byte at a time without a CR:
    // both hold a place until their time is up, and hear nothing.
    Client silent(port);
    Client trickler(port);
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i) {
        trickler.Send("x");
        std::this_thread::sleep_for(100ms);
    }
    std::string received;
    EXPECT_TRUE(silent.Closed(&received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(trickler.Closed(&received));
    EXPECT_EQ(received, "");
    // The loop alone takes about 800 ms, so this only checks that neither stranger was closed
    // before the login wait could run out.
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_TRUE(WaitFor([this] { return Connections() == 0; }));

    // A client that logs in in time stays past the deadline.
    auto client = LoggedIn();
    auto second = LoggedIn();
    // 600 ms is past the 400 ms login wait, yet both clients are served: the deadline no longer
    // applies once a client has logged in.
    std::this_thread::sleep_for(600ms);
    client->Send("test\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    second->Send("test\r");
    EXPECT_EQ(second->Read(4), "OK\r\n");
}

TEST_F(Listener, AClientThatStopsReadingHoldsUpNeitherTheTickNorOthers)
{
    // About 16 MB of names: far more than the two socket buffers hold.
    const std::string longName(8000, 'n');
    {
        TLockGuard guard(Configuration().confLock);
        for (int i = 0; i < 2000; ++i) {
            // Each of the 1999 long names is the index followed by 8000 'n', about 16 MB in all.
            // Channel 1 is named "B" so the second client can select it cheaply.
            Configuration().channels.push_back(std::make_unique<TConfChannel>());
            Configuration().InitNewChannel(i);
            Configuration().channels.back()->name = i == 1 ? std::string("B") : std::to_string(i) + longName;
        }
    }
    Rebuild();

    // The main thread's ticks; gaps are measured once `measuring` is set.
    std::atomic<bool> ticking{true};
    std::atomic<bool> measuring{false};
    // This is a plain variable: only the tick thread writes it, and it is read only after join.
    Clock::duration longestGap{};
    int ticks = 0;
    std::thread mainTick([&] {
        auto last = Clock::now();
        while (ticking) {
            Channels().Tick();
            const auto now = Clock::now();
            if (measuring) {
                longestGap = std::max(longestGap, now - last);
                ++ticks;
            }
            last = now;
            std::this_thread::sleep_for(10ms);
        }
    });

    auto stuck = LoggedIn();
    stuck->Send("get chan list\r");
    // Wait until the reply has filled what the connection can hold.
    int pending = 0;
    EXPECT_TRUE(WaitFor([&] {
        int now = 0;
        ::ioctl(stuck->fd, FIONREAD, &now);
        // The reply counts as stuck once some bytes are waiting at the client and that number has
        // not changed over one 100 ms poll.
        const bool settled = now > 0 && now == pending;
        pending = now;
        std::this_thread::sleep_for(100ms);
        return settled;
    }));

    // From here on the handler is stuck in its send. (Copying the names
    // before that takes the lock for a moment that grows with the list.)
    measuring = true;

    // Another client still gets the Configuration lock.
    auto other = LoggedIn();
    // Both commands go in one write, and the 8 bytes read back are their two replies.
    other->Send("set chan \"B\"\rset prefix \"p\"\r");
    EXPECT_EQ(other->Read(8), "OK\r\nOK\r\n");
    // The tick thread keeps measuring for another 500 ms while the handler stays blocked.
    std::this_thread::sleep_for(500ms);

    ticking = false;
    mainTick.join();
    // With a 10 ms sleep per tick, more than ten measured ticks shows that the main thread kept
    // running.
    EXPECT_GT(ticks, 10);
    RecordProperty("longest_tick_gap_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longestGap).count()));
    RecordProperty("bytes_waiting_at_client", pending);
    EXPECT_LT(longestGap, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count();
    EXPECT_EQ(Configuration().ChannelAt(1)->prefix, "p");
    // The stuck client and the second one are both still logged in.
    EXPECT_EQ(Connections(), 2); // the stuck one is still sending

    // Switching off wakes the handler out of its blocked send.
    server->SetActive(false);
    // Right after SetActive(false) returns, both connections, the blocked one included, are no
    // longer counted.
    EXPECT_EQ(Connections(), 0);
}

} // namespace

namespace {

TEST_F(Listener, SetVoxOffFinishesAVoiceOperatedRecording)
{
    // The idle device delivers samples that the test appends to this ring.
    TSampleRing& ring = scope->AddIdleDevice("radio", 22050).rings[0];
    AddChannels({"Tower"});
    TConfChannel& conf = *Configuration().ChannelAt(0);
    conf.deviceName = "radio";
    conf.recVox = true;
    conf.level = -20;
    conf.timeOn = 1;
    conf.timeOff = 20;
    conf.preRecTime = 0;
    conf.minDuration = 0;
    conf.recMode = 0;
    conf.path = (dir / "rec").string();
    Rebuild();
    TRecChannel& rec = *Channels().recChannels[0];
    ASSERT_TRUE(rec.deviceReady);

    // Loud blocks until the switch opens a file.
    auto feedLoud = [&] {
        // Every hundredth sample is 16384 and the rest are zero. 5600 samples at 22050 Hz is about
        // 254 ms of signal per tick.
        ring.AppendEach(5600, [](uint32_t k) { return static_cast<int16_t>(k % 100 == 50 ? 16384 : 0); });
        Channels().Tick();
    };
    // This counts files by extension under the channel's folder. A recording in progress shows up
    // as .tmp, and a finished one as .wav.
    auto files = [&](const std::string& extension) {
        int count = 0;
        if (std::filesystem::exists(conf.path))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(conf.path))
                count += entry.path().extension() == extension;
        return count;
    };
    // The recorder gets up to ten loud ticks to open its file.
    for (int i = 0; i < 10 && !rec.recording; ++i)
        feedLoud();
    ASSERT_TRUE(rec.recording);
    EXPECT_EQ(files(".tmp"), 1);

    auto client = LoggedIn();
    client->Send("set chan \"Tower\"\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    client->Send("set vox \"0\"\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    // Switching VOX off finishes the recording within the command itself: by the time the reply
    // arrives, the .tmp has become a .wav.
    EXPECT_FALSE(rec.recording);
    EXPECT_FALSE(rec.voxEnabled);
    EXPECT_EQ(files(".tmp"), 0);
    EXPECT_EQ(files(".wav"), 1);
    // The test also expects addDate to be set on the channel after the command.
    EXPECT_TRUE(conf.addDate);
    EXPECT_TRUE(conf.recVox); // the configured switch stays

    // With manual recording on, switching VOX off keeps the file open.
    client->Send("set vox \"1\"\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    for (int i = 0; i < 10 && !rec.recording; ++i)
        feedLoud();
    ASSERT_TRUE(rec.recording);
    // Manual recording is switched on before VOX is switched off, so the file stays open.
    client->Send("set rec \"1\"\rset vox \"0\"\r");
    EXPECT_EQ(client->Read(8), "OK\r\nOK\r\n");
    EXPECT_TRUE(rec.recording);
    EXPECT_EQ(files(".tmp"), 1);
    // The word "false" is taken as off, just like "0".
    client->Send("set rec \"false\"\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    EXPECT_FALSE(rec.recording);
    EXPECT_EQ(files(".tmp"), 0);
    EXPECT_EQ(files(".wav"), 2);
}

} // namespace

namespace {

// Remote commands from several clients while the main thread ticks
// recorders that record, and rebuilds the set with a channel coming and
// going. Run under ThreadSanitizer this is the check that the locking holds.
TEST_F(Listener, CommandsRaceTicksAndRebuilds)
{
    TSampleRing& ring = scope->AddIdleDevice("radio", 22050).rings[0];
    AddChannels({"A", "B", "C"});
    auto configure = [&](TConfChannel& conf) {
        conf.deviceName = "radio";
        conf.recVox = true;
        conf.level = -20;
        conf.timeOn = 1;
        conf.timeOff = 2;
        // Unlike the single-recording test, this one uses a pre-record time of 300.
        conf.preRecTime = 300;
        conf.minDuration = 0;
        conf.recMode = 0;
        conf.path = (dir / "rec" / conf.name).string();
    };
    for (auto& conf : Configuration().channels)
        configure(*conf);
    Rebuild();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> dropped{0};
    // Each thread draws from its own linear congruential generator, so its sequence of commands is
    // repeatable from its seed. The high bits of the state are used for each choice.
    auto clientLoop = [&](unsigned seed) {
        const char* names[] = {"A", "B", "C", "D"};
        const char* switches[] = {"1", "0", "true", "FALSE"};
        unsigned state = seed;
        auto next = [&state](unsigned range) {
            state = state * 1103515245u + 12345u;
            return (state >> 16) % range;
        };
        for (int session = 0; session < 100 && !stop; ++session) {
            Client client(port);
            client.Send(kCode + "\r");
            // The first selection picks only A to C. Later selections may pick D, which exists
            // only between some of the rebuilds.
            client.Send(std::string("set chan \"") + names[next(3)] + "\"\r");
            // A session whose login or first selection gets no two OKs within 2 s is abandoned,
            // and the next one starts.
            if (client.Read(8, 2s) != "OK\r\nOK\r\n")
                continue;
            for (int k = 0; k < 40 && !stop; ++k) {
                std::string line;
                switch (next(7)) {
                case 0: line = std::string("set chan \"") + names[next(4)] + "\""; break;
                case 1: line = "set path \"" + (dir / "rec" / "remote").string() + "\""; break;
                case 2: line = "set param2 \"" + (dir / "rec" / "p2").string() + "\" \"p\" \"s\" \"i\""; break;
                case 3: line = std::string("set vox \"") + switches[next(4)] + "\""; break;
                case 4: line = std::string("set rec \"") + switches[next(4)] + "\""; break;
                case 5: line = "get chan list"; break;
                default: line = "test"; break;
                }
                client.Send(line + "\r");
                // The channel list reply ends with "+++END\r\n", so it is read up to that marker
                // rather than by length.
                const std::string reply = line == "get chan list" ? client.ReadUntil("+++END\r\n", 2s)
                                                                  : client.Read(4, 300ms);
                // An empty reply means the server closed the connection without answering; leaving
                // the loop ends the session and closes the client.
                if (reply.empty()) {
                    ++dropped; // no selection yet, a name that is gone, or a stale selection
                    break;
                }
                ++answered;
            }
        }
    };
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < 4; ++i)
        clients.emplace_back(clientLoop, 7u + i);

    // The main thread: capture, ticks, and now and then a rebuild in which
    // channel D comes or goes.
    for (int tick = 0; tick < 300; ++tick) {
        // Loud and silent stretches alternate every six ticks: ticks 0 to 5 are loud, 6 to 11
        // silent, and so on, so recordings keep starting and stopping.
        const bool loud = (tick / 6) % 2 == 0;
        ring.AppendEach(2100, [loud](uint32_t k) { return static_cast<int16_t>(loud && k % 100 == 50 ? 16384 : 0); });
        Channels().Tick();
        // A rebuild runs on ticks 24, 49 and so on, twelve times in 300 ticks. The lock is held
        // from Clear through Build so that no handler sees the channels half rebuilt.
        if (tick % 25 == 24) {
            TLockGuard guard(Configuration().confLock);
            Channels().Clear();
            if (Configuration().channels.size() == 3) {
                Configuration().channels.push_back(std::make_unique<TConfChannel>());
                Configuration().InitNewChannel(3);
                Configuration().channels.back()->name = "D";
                configure(*Configuration().channels.back());
            } else {
                Configuration().channels.pop_back();
            }
            Channels().Build();
        }
        std::this_thread::sleep_for(3ms);
    }
    stop = true;
    for (auto& client : clients)
        client.join();
    // The listener is switched off only after every client thread has been joined.
    server->SetActive(false);
    EXPECT_EQ(Connections(), 0);
    EXPECT_GT(answered.load(), 50);
    int recordings = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "rec"))
        recordings += entry.path().extension() == ".wav";
    EXPECT_GT(recordings, 0);
    RecordProperty("recordings", recordings);
    RecordProperty("answered", answered.load());
    RecordProperty("dropped", dropped.load());
}

} // namespace

namespace {

// The most clients the remote-control dialog allows, all at once: each
// handler thread has a small stack, so they fit side by side.
TEST_F(Listener, ServesTheLargestClientLimit)
{
    constexpr int kClients = 999;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Every client uses one descriptor in this process and its accepted socket uses another, plus
    // 100 to spare: 2 × 999 + 100 = 2098.
    if (files.rlim_cur < 2 * kClients + 100) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kClients + 100);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // If the hard limit does not allow that many descriptors, the test is skipped.
    if (files.rlim_cur < 2 * kClients + 100)
        GTEST_SKIP() << "too few file descriptors allowed: " << files.rlim_cur;

    Configuration().maxConn = kClients;
    std::vector<std::unique_ptr<Client>> clients;
    // One after the other: only a few may wait for their login at a time.
    int loggedIn = 0;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->Send(kCode + "\r");
        // Each reply is read before the next client connects, so at most one stranger is waiting
        // at a time.
        loggedIn += clients.back()->Read(4) == "OK\r\n";
    }
    EXPECT_EQ(loggedIn, kClients);
    EXPECT_EQ(Connections(), kClients);
    EXPECT_EQ(server->HandlerThreadCount(), static_cast<size_t>(kClients));
    // The process's VmSize and VmRSS lines are recorded to show the memory taken by 999 handler
    // threads.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0 || line.rfind("VmRSS:", 0) == 0)
            RecordProperty(line.substr(0, line.find(':')), line.substr(line.find(':') + 1));

    Client extra(port);
    // The thousandth client is over the limit and is closed.
    EXPECT_TRUE(extra.Closed());
    // The last admitted client is still served.
    clients.back()->Send("test\r");
    EXPECT_EQ(clients.back()->Read(4), "OK\r\n");

    server->SetActive(false);
    EXPECT_EQ(Connections(), 0);
}

} // namespace
