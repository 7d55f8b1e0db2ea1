// TRemoteGuard without a listener: the stranger places, the pause table, what
// it forgets and when, and the event log of guesses.
#include "platform/EventLog.h"
#include "remote/RemoteGuard.h"
#include "remote/ServerSocket.h"

#include "TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using remote_test::WaitFor;

namespace {

// One end of a socket pair as the guard's connection, the other end to see
// it closed.
struct TPair {
    TPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        socket = std::make_shared<TClientSocket>(fds[0]);
        peer = fds[1];
    }
    ~TPair() { ::close(peer); }
    bool PeerSeesClose() const
    {
        char byte;
        return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }

    std::shared_ptr<TClientSocket> socket;
    int peer = -1;
};

class Guard : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetEventLogSink([this](TLogLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            log.push_back(line.substr(line.find("Remote control: ")));
        });
    }
    void TearDown() override
    {
        guard.reset();
        SetEventLogSink({});
    }

    // Limits under which the guesses of a test are not turned away.
    static TRemoteGuard::TLimits Roomy()
    {
        TRemoteGuard::TLimits limits;
        limits.strangersPerAddress = 1000;
        limits.strangers = 1000;
        return limits;
    }

    // The pause of one wrong code from `address`.
    std::chrono::milliseconds Guess(const std::string& address)
    {
        auto place = guard->Admit(address);
        EXPECT_TRUE(place) << address;
        pairs.push_back(std::make_unique<TPair>());
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            guard->WrongCode(std::move(place), pairs.back()->socket));
    }
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

    std::vector<std::unique_ptr<TPair>> pairs; // outlive the guard
    std::unique_ptr<TRemoteGuard> guard = std::make_unique<TRemoteGuard>();
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_F(Guard, StrangersAreLimitedPerAddressAndInAll)
{
    std::vector<TRemoteGuard::TPlace> places;
    for (int i = 0; i < 4; ++i)
        places.push_back(guard->Admit("10.0.0.1"));
    for (const auto& place : places)
        EXPECT_TRUE(place);
    EXPECT_FALSE(guard->Admit("10.0.0.1"));
    places.pop_back(); // one goes: room for one more
    places.push_back(guard->Admit("10.0.0.1"));
    EXPECT_TRUE(places.back());
    EXPECT_FALSE(guard->Admit("10.0.0.1"));

    for (int a = 2; a <= 8; ++a)
        for (int i = 0; i < 4; ++i)
            places.push_back(guard->Admit("10.0.0." + std::to_string(a)));
    EXPECT_EQ(guard->Strangers(), 32);
    EXPECT_FALSE(guard->Admit("10.0.0.9"));
    // A login gives its place back.
    guard->LoggedIn(places.front());
    EXPECT_FALSE(places.front());
    EXPECT_EQ(guard->Strangers(), 31);
    EXPECT_TRUE(guard->Admit("10.0.0.9"));

    // Refusals: one line per address, however many.
    const auto lines = Log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Remote control: refused 10.0.0.1, 4 connections from it wait for the access code");
    EXPECT_EQ(lines[1], "Remote control: refused 10.0.0.9, 32 connections wait for the access code");
}

TEST_F(Guard, PausesDoubleFromOneSecondUpToAMinute)
{
    guard->SetLimits(Roomy());
    std::vector<long long> pauses;
    for (int i = 0; i < 8; ++i)
        pauses.push_back(Guess("10.0.0.1").count());
    EXPECT_EQ(pauses, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    // Every address pays for its own.
    EXPECT_EQ(Guess("10.0.0.2"), 1000ms);
    // The held connections keep their places and are not closed yet.
    EXPECT_EQ(guard->Held(), 9u);
    EXPECT_EQ(guard->Strangers(), 9);
    EXPECT_FALSE(pairs.front()->PeerSeesClose());
}

TEST_F(Guard, HeldConnectionsAreClosedWhenTheirPauseIsOver)
{
    TRemoteGuard::TLimits limits;
    limits.firstPause = 100ms;
    guard->SetLimits(limits);
    Guess("10.0.0.1");
    Guess("10.0.0.1"); // 200 ms
    EXPECT_TRUE(WaitFor([&] { return pairs[0]->PeerSeesClose(); }));
    EXPECT_FALSE(pairs[1]->PeerSeesClose());
    EXPECT_EQ(guard->Strangers(), 1);
    EXPECT_TRUE(WaitFor([&] { return pairs[1]->PeerSeesClose(); }));
    EXPECT_TRUE(WaitFor([&] { return guard->Strangers() == 0 && guard->Held() == 0; }));

    // What is still held when the guard goes is closed with it.
    limits.firstPause = 60s;
    guard->SetLimits(limits);
    Guess("10.0.0.3");
    guard.reset();
    EXPECT_TRUE(pairs.back()->PeerSeesClose());
}

TEST_F(Guard, WrongCodesAreForgottenAfterALoginOrAQuietTime)
{
    TRemoteGuard::TLimits limits = Roomy();
    limits.forgetAfter = 300ms;
    guard->SetLimits(limits);
    EXPECT_EQ(Guess("10.0.0.1"), 1000ms);
    EXPECT_EQ(Guess("10.0.0.1"), 2000ms);
    auto place = guard->Admit("10.0.0.1");
    guard->LoggedIn(place);
    EXPECT_EQ(Guess("10.0.0.1"), 1000ms);
    EXPECT_EQ(Guess("10.0.0.1"), 2000ms);
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(Guess("10.0.0.1"), 1000ms);
}

TEST_F(Guard, TheTableOfAddressesStaysBounded)
{
    TRemoteGuard::TLimits limits;
    limits.addresses = 16;
    limits.firstPause = 1ms;
    limits.longestPause = 1ms;
    guard->SetLimits(limits);
    Guess("10.0.0.1");
    Guess("10.0.0.1");
    EXPECT_TRUE(WaitFor([&] { return guard->Held() == 0; }));
    // Addresses that wait are kept whatever comes.
    std::vector<TRemoteGuard::TPlace> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(guard->Admit("10.0.0.2"));
    for (int i = 0; i < 1000; ++i)
        guard->Admit("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_LE(guard->Addresses(), 16u);
    EXPECT_FALSE(guard->Admit("10.0.0.2"));
    // The guesser's record was the oldest: dropped, and its count with it.
    limits.longestPause = 60s;
    guard->SetLimits(limits);
    EXPECT_EQ(Guess("10.0.0.1"), 1ms);
}

TEST_F(Guard, ABurstOfWrongCodesIsLoggedOncePerAddressAndInterval)
{
    TRemoteGuard::TLimits limits = Roomy();
    limits.logInterval = 400ms;
    guard->SetLimits(limits);
    for (int i = 0; i < 40; ++i)
        Guess("10.0.0.5");
    Guess("10.0.0.6");
    EXPECT_EQ(Log(), (std::vector<std::string>{"Remote control: wrong access code from 10.0.0.5",
                                               "Remote control: wrong access code from 10.0.0.6"}));
    // The rest of the burst, summed up when the interval is over, also with
    // no further wrong code to wait for.
    EXPECT_TRUE(WaitFor([&] { return Log().size() == 3; }));
    EXPECT_EQ(Log().back(), "Remote control: 39 wrong access codes from 10.0.0.5 in the last minute");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Log().size(), 3u);
}

// The address of the accepted end of a connection from `from` to a
// listener on `on`; "" when this machine cannot make it.
std::string AcceptedAddress(int family, const char* on, const char* from, bool v6only)
{
    std::string address;
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(from[0] == ':' ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage where{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, on, &in6->sin6_addr);
        size = sizeof *in6;
        const int only = v6only ? 1 : 0;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&where);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, on, &in->sin_addr);
        size = sizeof *in;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), size) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size) == 0) {
        const uint16_t port = family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&where)->sin_port;
        sockaddr_storage target{};
        socklen_t targetSize = 0;
        if (from[0] == ':') {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = port;
            ::inet_pton(AF_INET6, from, &in6->sin6_addr);
            targetSize = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&target);
            in->sin_family = AF_INET;
            in->sin_port = port;
            ::inet_pton(AF_INET, from, &in->sin_addr);
            targetSize = sizeof *in;
        }
        if (::connect(client, reinterpret_cast<sockaddr*>(&target), targetSize) == 0) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            address = TRemoteGuard::ClientAddress(accepted);
            ::close(accepted);
        }
    }
    ::close(client);
    ::close(listener);
    return address;
}

TEST(GuardAddress, OneClientIsOneAddress)
{
    EXPECT_EQ(AcceptedAddress(AF_INET, "127.0.0.1", "127.0.0.1", false), "127.0.0.1");
    EXPECT_EQ(TRemoteGuard::ClientAddress(-1), "?");
    // An IPv6 client counts by its /64 network.
    const std::string v6 = AcceptedAddress(AF_INET6, "::1", "::1", true);
    if (v6.empty())
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(v6, "::/64");
    // An IPv4 client of a listener on both families is still its IPv4
    // address, not one per mapping.
    EXPECT_EQ(AcceptedAddress(AF_INET6, "::", "127.0.0.1", false), "127.0.0.1");
}

} // namespace
