// The listener as a client on the same network meets it: strangers that
// hold sockets open, guessers of the access code, over-long lines, and the
// event log of what logged-in clients change and how they leave. The
// clients come from several loopback addresses (127.0.0.x) where the
// listener must tell them apart.
#include "RemoteFixture.h"
#include "TestClient.h"

#include "platform/EventLog.h"
#include "remote/RemoteGuard.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

using namespace std::chrono_literals;
using remote_test::Client;
using remote_test::Clock;
using remote_test::WaitFor;

namespace {

const std::string kCode = kTestAccessCode;

// Whether the program has closed `client`'s connection, without waiting.
bool ClosedNow(const Client& client)
{
    char byte;
    const ssize_t n = ::recv(client.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

int CountClosed(const std::vector<std::unique_ptr<Client>>& clients)
{
    int closed = 0;
    for (const auto& client : clients)
        closed += ClosedNow(*client);
    return closed;
}

class Admission : public RemoteFixture {
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        SetEventLogSink([this](TLogLevel, const std::string& line) {
            const size_t at = line.find("Remote control: ");
            if (at == std::string::npos)
                return;
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line.substr(at));
        });
        server = &Listen();
        port = server->BoundPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        if (server != nullptr)
            server->SetActive(false);
        EXPECT_EQ(Connections(), 0);
        SetEventLogSink({});
        RemoteFixture::TearDown();
    }

    TRemoteGuard& Guard() { return *Program().RemoteGuard(); }
    void SetPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest = 60s)
    {
        TRemoteGuard::TLimits limits = Guard().Limits();
        limits.firstPause = first;
        limits.longestPause = longest;
        Guard().SetLimits(limits);
    }

    std::unique_ptr<Client> Connect(const char* from) { return std::make_unique<Client>(port, 0, from); }
    std::unique_ptr<Client> LoggedIn(const char* from = nullptr)
    {
        auto client = Connect(from);
        EXPECT_TRUE(client->connected) << (from ? from : "");
        client->Send(kCode + "\r");
        EXPECT_EQ(client->Read(4), "OK\r\n") << (from ? from : "");
        return client;
    }

    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }
    // The lines of the log that hold `text`.
    std::vector<std::string> LogWith(const std::string& text)
    {
        std::vector<std::string> found;
        for (const std::string& line : Log())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    TServerSocket* server = nullptr;
    uint16_t port = 0;

private:
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(Admission, StrangersCannotKeepClientsOut)
{
    Configuration().maxConn = 4;
    // Forty silent sockets from one address: four wait for their login
    // time, the rest are closed at once, and logged once.
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 40; ++i)
        strangers.push_back(Connect("127.0.0.2"));
    EXPECT_TRUE(WaitFor([&] { return CountClosed(strangers) == 36; }));
    EXPECT_EQ(Guard().Strangers(), 4);
    EXPECT_EQ(LogWith("refused 127.0.0.2").size(), 1u);

    // Clients with the code get in, and only they are counted.
    auto first = LoggedIn();
    auto second = LoggedIn("127.0.0.3");
    EXPECT_EQ(Connections(), 2);

    // Four strangers from a client's own address: a fifth from there is
    // closed at once even with the code; from another address one gets in.
    for (int i = 0; i < 4; ++i)
        strangers.push_back(Connect("127.0.0.4"));
    EXPECT_TRUE(WaitFor([&] { return Guard().Strangers() == 8; }));
    auto fifth = Connect("127.0.0.4");
    fifth->Send(kCode + "\r");
    std::string received;
    EXPECT_TRUE(fifth->Closed(&received));
    EXPECT_EQ(received, "");
    auto third = LoggedIn("127.0.0.5");
    EXPECT_EQ(Connections(), 3);

    // Strangers up to the limit of all: nobody new may wait, but whoever is
    // in stays served.
    for (int a = 6; a < 12; ++a) {
        const std::string from = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 4; ++i)
            strangers.push_back(Connect(from.c_str()));
    }
    EXPECT_TRUE(WaitFor([&] { return Guard().Strangers() == 32; }));
    auto late = Connect("127.0.0.20");
    EXPECT_TRUE(late->Closed());
    EXPECT_EQ(LogWith("refused 127.0.0.20, 32 connections wait for the access code").size(), 1u);
    for (auto* client : {first.get(), second.get(), third.get()}) {
        client->Send("test\r");
        EXPECT_EQ(client->Read(4), "OK\r\n");
    }
    EXPECT_EQ(CountClosed(strangers), 36); // the others still wait
    EXPECT_EQ(Connections(), 3);
}

TEST_F(Admission, StrangersLeaveWithTheLoginTime)
{
    AdjustHandlers(*server, [](TConnectionHandler& handler) { handler.loginWaitMs = 300; });
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 4; ++i)
        strangers.push_back(Connect("127.0.0.2"));
    EXPECT_TRUE(WaitFor([&] { return CountClosed(strangers) == 4; }));
    EXPECT_TRUE(WaitFor([&] { return Guard().Strangers() == 0; }));
    auto client = LoggedIn("127.0.0.2");
    EXPECT_EQ(Guard().Strangers(), 0); // a login gives the place back
}

// At the real pauses: each wrong code from an address waits twice as long
// as the one before, and the waiting connections cost no thread.
TEST_F(Admission, WrongCodesWaitGrowingPausesWithoutAThread)
{
    const std::chrono::milliseconds pauses[] = {1000ms, 2000ms, 4000ms};
    std::vector<std::unique_ptr<Client>> guessers;
    std::vector<Clock::time_point> sent;
    for (size_t i = 0; i < 3; ++i) {
        guessers.push_back(Connect("127.0.0.6"));
        guessers.back()->Send("guess\r");
        sent.push_back(Clock::now());
        EXPECT_TRUE(WaitFor([&] { return Guard().Held() == i + 1; }));
    }
    EXPECT_TRUE(WaitFor([&] { return server->HandlerThreadCount() == 0; }));
    EXPECT_EQ(Guard().Held(), 3u);
    EXPECT_EQ(Guard().Strangers(), 3);
    for (size_t i = 0; i < 3; ++i) {
        std::string received;
        EXPECT_TRUE(guessers[i]->Closed(&received)) << i;
        const auto waited = Clock::now() - sent[i];
        EXPECT_EQ(received, "") << i;
        EXPECT_GE(waited, pauses[i]) << i;
        EXPECT_LT(waited, pauses[i] + 900ms) << i;
    }
    EXPECT_TRUE(WaitFor([&] { return Guard().Strangers() == 0; }));
}

TEST_F(Admission, AGuesserGetsFourTriesPerPause)
{
    SetPauses(200ms);
    std::vector<std::unique_ptr<Client>> guessers;
    for (size_t i = 0; i < 4; ++i) {
        guessers.push_back(Connect("127.0.0.7"));
        guessers.back()->Send("guess" + std::to_string(i) + "\r");
    }
    EXPECT_TRUE(WaitFor([&] { return Guard().Held() == 4; }));
    // While its four wait, the address gets no fifth try, not even with the
    // right code; other addresses are not held up.
    auto fifth = Connect("127.0.0.7");
    fifth->Send(kCode + "\r");
    std::string received;
    EXPECT_TRUE(fifth->Closed(&received));
    EXPECT_EQ(received, "");
    EXPECT_EQ(LogWith("refused 127.0.0.7, 4 connections from it wait for the access code").size(), 1u);
    auto other = LoggedIn("127.0.0.8");
    EXPECT_EQ(CountClosed(guessers) + Guard().Held(), 4u);

    // Once they are closed the address may try again; a login forgets its
    // wrong codes, so the next one costs the first pause again, not the
    // fifth.
    EXPECT_TRUE(WaitFor([&] { return Guard().Strangers() == 0; }));
    EXPECT_EQ(CountClosed(guessers), 4);
    auto client = LoggedIn("127.0.0.7");
    auto guesser = Connect("127.0.0.7");
    guesser->Send("guess\r");
    const auto start = Clock::now();
    EXPECT_TRUE(guesser->Closed());
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(Admission, ABurstOfWrongCodesIsLoggedOncePerAddress)
{
    SetPauses(1ms, 2ms);
    for (int i = 0; i < 30; ++i) {
        Client guesser(port, 0, "127.0.0.9");
        guesser.Send("guess\r");
        EXPECT_TRUE(guesser.Closed());
    }
    for (int i = 0; i < 3; ++i) {
        Client guesser(port, 0, "127.0.0.10");
        guesser.Send("guess\r");
        EXPECT_TRUE(guesser.Closed());
    }
    EXPECT_EQ(LogWith("wrong access code"),
              (std::vector<std::string>{"Remote control: wrong access code from 127.0.0.9",
                                        "Remote control: wrong access code from 127.0.0.10"}));
}

TEST_F(Admission, AnOverlongLineRunsNothingOfItself)
{
    auto client = LoggedIn();
    // 300 bytes, then the line after its CR.
    client->Send(std::string(300, 'x') + "\rtest\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    EXPECT_TRUE(client->QuietFor(100ms));
    // 300 bytes that end in a command: the command is part of the line.
    client->Send(std::string(296, 'x') + "test\r");
    EXPECT_TRUE(client->QuietFor(300ms));
    // The same cut anywhere across the reads.
    for (const size_t split : {1u, 200u, 255u, 256u, 297u}) {
        const std::string line = std::string(290, 'y') + "get fts\r";
        client->Send(line.substr(0, split));
        std::this_thread::sleep_for(20ms);
        client->Send(line.substr(split));
    }
    EXPECT_TRUE(client->QuietFor(200ms));
    client->Send("test\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
}

TEST_F(Admission, RemoteChangesAreLoggedWithPeerChannelAndValues)
{
    AddChannels({"Tower"});
    TConfChannel& tower = *Configuration().ChannelAt(0);
    tower.path = "/srv/old";
    tower.prefix = "p0";
    tower.suffix = "s0";
    tower.info = "i0";
    auto client = LoggedIn();
    const std::string who = "Remote control: " + client->LocalName() + " changed \"Tower\": ";
    client->Send("set chan \"Tower\"\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");

    const struct {
        std::string command;
        std::string logged;
    } cases[] = {
        {"set path \"/srv/new\"", "path \"/srv/old\" -> \"/srv/new\""},
        {"set prefix \"p1\"", "prefix \"p0\" -> \"p1\""},
        {"set suffix \"\"", "suffix \"s0\" -> \"\""},
        {"set param \"/srv/a\" \"p2\" \"a\\b\"",
         "path \"/srv/new\" -> \"/srv/a\", prefix \"p1\" -> \"p2\", info \"i0\" -> \"a\\\\b\""},
        {"set param2 \"/srv/b\" \"p3\" \"s3\" \"i3\"",
         "path \"/srv/a\" -> \"/srv/b\", prefix \"p2\" -> \"p3\", suffix \"\" -> \"s3\", info \"a\\\\b\" -> \"i3\""},
        {"set vox \"1\"", "vox off -> on"},
        {"set rec \"true\"", "rec off -> on"},
        {"set rec \"0\"", "rec on -> off"},
    };
    for (const auto& c : cases) {
        const size_t before = Log().size();
        client->Send(c.command + "\r");
        EXPECT_EQ(client->Read(4), "OK\r\n") << c.command;
        const auto lines = Log();
        ASSERT_EQ(lines.size(), before + 1) << c.command;
        EXPECT_EQ(lines.back(), who + c.logged) << c.command;
    }

    // A refused value answers nothing, changes nothing and logs nothing.
    const size_t before = Log().size();
    client->Send("set param \"/srv/c\" \"p4\" \"bad\x1b[2J\"\r");
    EXPECT_TRUE(client->QuietFor(200ms));
    EXPECT_EQ(tower.info, "i3");
    EXPECT_EQ(Log().size(), before);
}

TEST_F(Admission, ClosingsOfLoggedInClientsAreLoggedWithTheirReason)
{
    std::atomic<int> made{0};
    AdjustHandlers(*server, [&made](TConnectionHandler& handler) {
        if (made++ == 1)
            handler.idleWaitMs = 300;
    });
    auto quitting = LoggedIn();
    auto idle = LoggedIn();
    auto leaving = LoggedIn();
    auto staying = LoggedIn();
    const std::string quittingName = quitting->LocalName();
    const std::string idleName = idle->LocalName();
    const std::string leavingName = leaving->LocalName();
    const std::string stayingName = staying->LocalName();

    quitting->Send("exit\r");
    EXPECT_TRUE(quitting->Closed());
    EXPECT_TRUE(idle->Closed());
    leaving.reset();
    EXPECT_TRUE(WaitFor([&] { return Connections() == 1; }));
    server->SetActive(false);

    EXPECT_EQ(LogWith(quittingName), (std::vector<std::string>{"Remote control: login from " + quittingName,
                                                               "Remote control: logout of " + quittingName}));
    EXPECT_EQ(LogWith(idleName).back(), "Remote control: connection of " + idleName + " closed: idle for 300 ms");
    EXPECT_EQ(LogWith(leavingName).back(), "Remote control: connection of " + leavingName + " closed: connection lost");
    EXPECT_EQ(LogWith(stayingName).back(), "Remote control: connection of " + stayingName + " closed: listener closed");
}

TEST_F(Admission, ACommandErrorIsLoggedAsTheReason)
{
    AddChannels({"Tower"});
    auto client = LoggedIn();
    const std::string name = client->LocalName();
    client->Send("set chan \"Tower\"\rset vox \"maybe\"\r");
    EXPECT_EQ(client->Read(4), "OK\r\n");
    EXPECT_TRUE(client->Closed());
    EXPECT_TRUE(WaitFor([&] { return !LogWith(name + " closed").empty(); }));
    EXPECT_EQ(LogWith(name).back(),
              "Remote control: connection of " + name + " closed: 'maybe' is not a valid boolean value");
}

} // namespace
