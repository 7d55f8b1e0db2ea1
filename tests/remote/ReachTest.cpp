// Where the listener can be reached (the bind address, IPv4 and IPv6) and
// TLS on its port, over real sockets on the loopback addresses.
#include "RemoteFixture.h"
#include "TestClient.h"
#include "TlsTools.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using remote_test::Client;
using remote_test::Clock;
using remote_test::TlsClient;
using remote_test::WaitFor;

namespace {

const std::string kCode = kTestAccessCode;

// Whether this machine has ::1 to listen and connect on.
bool HasIpv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

class Reach : public RemoteFixture {
protected:
    void TearDown() override
    {
        if (TServerSocket* server = Program().Listener())
            server->SetActive(false);
        EXPECT_EQ(Connections(), 0);
        RemoteFixture::TearDown();
    }

    // The program's listener at `address` on a port the system picks.
    uint16_t ListenAt(const std::string& address)
    {
        Configuration().bindAddress = address;
        TServerSocket& server = Listen();
        EXPECT_TRUE(server.Active());
        return server.BoundPort();
    }

    // The message of the error that opening the listener gives, "" when it
    // opens.
    std::string ListenError()
    {
        try {
            Listen();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    // A client on `host` logs in and is served.
    static void ExpectServed(const std::string& host, uint16_t port)
    {
        SCOPED_TRACE(host);
        Client client(host, port);
        ASSERT_TRUE(client.connected);
        client.Send(kCode + "\r");
        EXPECT_EQ(client.Read(4), "OK\r\n");
        client.Send("test\r");
        EXPECT_EQ(client.Read(4), "OK\r\n");
    }
};

TEST_F(Reach, BoundToIpv4LoopbackItIsNotReachedOverIpv6)
{
    const uint16_t port = ListenAt("127.0.0.1");
    ExpectServed("127.0.0.1", port);
    if (HasIpv6Loopback()) {
        EXPECT_FALSE(Client("::1", port).connected);
    }
}

TEST_F(Reach, BoundToIpv6LoopbackItIsNotReachedOverIpv4)
{
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no ::1 on this machine";
    for (const std::string address : {"::1", "[::1]"}) {
        SCOPED_TRACE(address);
        const uint16_t port = ListenAt(address);
        ExpectServed("::1", port);
        EXPECT_FALSE(Client("127.0.0.1", port).connected);
    }
}

TEST_F(Reach, EveryInterfaceByDefaultServesIpv4AndIpv6)
{
    const uint16_t port = ListenAt("");
    // Each client is named by its own family's address, as the log shows it.
    std::mutex mutex;
    std::vector<std::string> peers;
    AdjustHandlers(*Program().Listener(), [&](TConnectionHandler& handler) {
        std::lock_guard<std::mutex> guard(mutex);
        peers.push_back(handler.PeerName());
    });
    ExpectServed("127.0.0.1", port);
    if (!HasIpv6Loopback())
        GTEST_SKIP() << "no ::1 on this machine";
    ExpectServed("::1", port);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u) << peers[0];
    EXPECT_EQ(peers[1].rfind("::1:", 0), 0u) << peers[1];
}

TEST_F(Reach, AnAddressThatCannotBeUsedIsAnErrorAndNothingListens)
{
    struct TCase {
        std::string address;
        std::string reason;
    };
    // 203.0.113.7 is a documentation address that no interface here has.
    const std::vector<TCase> cases = {
        {"localhost", "not an IPv4 or IPv6 address"},
        {"127.0.0.256", "not an IPv4 or IPv6 address"},
        {"::1::2", "not an IPv4 or IPv6 address"},
        {" 127.0.0.1", "not an IPv4 or IPv6 address"},
        {"203.0.113.7", "Cannot assign requested address"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.address);
        Configuration().bindAddress = c.address;
        EXPECT_EQ(ListenError(), "Cannot listen on TCP port 0 at " + c.address + ": " + c.reason);
        ASSERT_NE(Program().Listener(), nullptr);
        EXPECT_FALSE(Program().Listener()->Active());
        EXPECT_EQ(Program().Listener()->BoundPort(), 0);
    }
}

// The listener with a self-signed certificate and key in the working folder,
// named relative to it as the settings name them.
class Tls : public Reach {
protected:
    void SetUp() override
    {
        Reach::SetUp();
        ASSERT_TRUE(remote_test::WriteSelfSigned((dir / "cert.pem").string(), (dir / "key.pem").string()));
        Configuration().tlsCert = "cert.pem";
        Configuration().tlsKey = "key.pem";
    }

    // A TLS client that checks the certificate against the one made here,
    // logged in.
    std::unique_ptr<TlsClient> LoggedIn(uint16_t port, const std::string& host = "127.0.0.1")
    {
        auto client = std::make_unique<TlsClient>(port, (dir / "cert.pem").string(), 0, host);
        EXPECT_TRUE(client->handshaken) << client->error;
        EXPECT_TRUE(client->Send(kCode + "\r"));
        EXPECT_EQ(client->ReadUntil("\r\n"), "OK\r\n");
        return client;
    }
};

TEST_F(Tls, ClientLogsInWithTheCodeAndIsServed)
{
    AddChannels({"Tower", "Ground"});
    const uint16_t port = ListenAt("");
    auto client = LoggedIn(port);
    ASSERT_TRUE(client->Send("get chan list\r"));
    EXPECT_EQ(client->ReadUntil("+++END\r\n"), "Tower\r\nGround\r\n+++END\r\n");
    EXPECT_EQ(Connections(), 1);
    ASSERT_TRUE(client->Send("exit\r"));
    EXPECT_TRUE(client->Closed());
    EXPECT_TRUE(WaitFor([this] { return Connections() == 0; }));
    if (HasIpv6Loopback()) {
        auto overIpv6 = LoggedIn(port, "::1");
        ASSERT_TRUE(overIpv6->Send("test\r"));
        EXPECT_EQ(overIpv6->ReadUntil("\r\n"), "OK\r\n");
    }
}

TEST_F(Tls, LinesBeyondOneReadInOneRecordAreAllAnswered)
{
    // One record holds far more lines than one read of the handler takes:
    // the rest waits inside TLS, where no wait on the socket sees it.
    const uint16_t port = ListenAt("127.0.0.1");
    auto client = LoggedIn(port);
    std::string lines;
    std::string expected;
    for (int i = 0; i < 400; ++i) {
        lines += "test\r";
        expected += "OK\r\n";
    }
    ASSERT_TRUE(client->Send(lines));
    EXPECT_EQ(client->ReadUntil(expected), expected);
}

TEST_F(Tls, PlainClientOnTheTlsPortHearsNoOkAndIsClosed)
{
    const uint16_t port = ListenAt("127.0.0.1");
    Client plain(port);
    ASSERT_TRUE(plain.connected);
    plain.Send(kCode + "\r");
    std::string received;
    EXPECT_TRUE(plain.Closed(&received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(WaitFor([this] { return Connections() == 0; }));
    // An outdated TLS client fares no better.
    TlsClient old(port, "", TLS1_1_VERSION);
    EXPECT_FALSE(old.handshaken);
    EXPECT_NE(old.error.find("protocol version"), std::string::npos) << old.error;
    // And the port still serves TLS.
    LoggedIn(port);
}

TEST_F(Tls, AStalledHandshakeHoldsUpNobodyAndEndsInTime)
{
    struct TCase {
        const char* what;
        int loginWaitMs;
        int handshakeMs;
    };
    // Either limit ends it: the wait for the code while the bytes trickle
    // in, and the handshake's own, counted from the accept.
    for (const TCase c : {TCase{"login wait", 400, 10000}, TCase{"handshake limit", 10000, 400}}) {
        SCOPED_TRACE(c.what);
        const uint16_t port = ListenAt("127.0.0.1");
        TServerSocket& server = *Program().Listener();
        server.tlsHandshakeMs = c.handshakeMs;
        AdjustHandlers(server, [c](TConnectionHandler& handler) { handler.loginWaitMs = c.loginWaitMs; });

        // The start of a ClientHello, a byte at a time.
        Client stalled(port);
        ASSERT_TRUE(stalled.connected);
        const auto start = Clock::now();
        for (const char byte : std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)) {
            stalled.Send(std::string(1, byte));
            std::this_thread::sleep_for(50ms);
        }
        // Meanwhile another client gets through at once.
        auto client = LoggedIn(port);
        ASSERT_TRUE(client->Send("test\r"));
        EXPECT_EQ(client->ReadUntil("\r\n"), "OK\r\n");

        std::string received;
        while (stalled.QuietFor(100ms) && Clock::now() - start < 5s)
            stalled.Send("\x01");
        EXPECT_TRUE(stalled.Closed(&received));
        EXPECT_EQ(received.find("OK"), std::string::npos);
        EXPECT_LT(Clock::now() - start, 5s);
        client.reset();
        EXPECT_TRUE(WaitFor([this] { return Connections() == 0; }));
    }
}

TEST_F(Tls, FilesThatCannotBeLoadedKeepThePortClosed)
{
    ASSERT_TRUE(remote_test::WriteSelfSigned((dir / "other-cert.pem").string(), (dir / "other-key.pem").string()));
    std::ofstream("junk.pem") << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
    struct TCase {
        std::string cert;
        std::string key;
        std::string error; // after "Cannot listen on TCP port 0: "
    };
    const std::vector<TCase> cases = {
        {"cert.pem", "missing.pem", "TLS key missing.pem: No such file or directory"},
        {"missing.pem", "key.pem", "TLS certificate missing.pem: No such file or directory"},
        {"cert.pem", "", "TLS needs both a certificate (tlsCert) and its key (tlsKey)"},
        {"", "key.pem", "TLS needs both a certificate (tlsCert) and its key (tlsKey)"},
        {"cert.pem", "other-key.pem", "TLS key other-key.pem does not belong to the certificate cert.pem"},
        {"junk.pem", "key.pem", "TLS certificate junk.pem: "},
        {"cert.pem", "cert.pem", "TLS key cert.pem: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.cert + " / " + c.key);
        Configuration().tlsCert = c.cert;
        Configuration().tlsKey = c.key;
        const std::string error = ListenError();
        const std::string expected = "Cannot listen on TCP port 0: " + c.error;
        if (c.error.back() == ' ') { // OpenSSL's own words follow
            EXPECT_EQ(error.substr(0, expected.size()), expected);
            EXPECT_GT(error.size(), expected.size());
        } else {
            EXPECT_EQ(error, expected);
        }
        EXPECT_FALSE(Program().Listener()->Active());
    }
}

} // namespace
