// /metrics through real sockets: among the call browser's routes without a
// session, on the metrics listener of its own with the web server off, the
// bearer token on both, and a listener that cannot start.
#include "WebFixture.h"

#include "support/OneChannelSettings.h"
#include "support/ProgramScope.h"

#include "metrics/MetricsText.h"
#include "recording/RecChannel.h"
#include "web/WebMetrics.h"

#include <gmock/gmock.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace web_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A TCP socket on 127.0.0.1 at a port of the system's choice, listening
// (busy) or closed again at once (a port that was free a moment ago).
class TPortHolder {
public:
    explicit TPortHolder(bool keep)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no port");
        port = ntohs(address.sin_port);
        if (!keep)
            Close();
    }
    ~TPortHolder() { Close(); }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    uint16_t port = 0;

private:
    int fd_ = -1;
};

class MetricsWebTest : public WebFixture {
protected:
    // The metrics listener on a port that was free, with the web server off.
    TWebServer& StartMetricsListener(const std::string& tokenSha256 = {})
    {
        Configuration().metrics.port = TPortHolder(false).port;
        Configuration().metrics.tokenSha256 = tokenSha256;
        TWebServer* server = Program().OpenMetricsServer();
        if (server == nullptr)
            throw std::runtime_error("no metrics listener");
        return *server;
    }

    // Ticks until the metrics have had a sample.
    void TickASecond()
    {
        for (uint32_t i = 0; i < TProgram::kSlowTicks; ++i)
            Program().Tick();
    }
};

TEST_F(MetricsWebTest, WebServerServesMetricsWithoutASession)
{
    StartWeb();
    Channels().recChannels[0]->voxEnabled = true;
    TickASecond();
    httplib::Client client("127.0.0.1", Port());
    const httplib::Result result = client.Get("/metrics");
    ASSERT_EQ(Status(result), 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), kMetricsContentType);
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    EXPECT_THAT(result->body, HasSubstr("# TYPE kestrova_channel_recording gauge\n"));
    EXPECT_THAT(result->body, HasSubstr("kestrova_channel_vox_enabled{channel=\"Tower\"} 1\n"));
    EXPECT_THAT(result->body, HasSubstr("kestrova_channel_vox_enabled{channel=\"Ground\"} 0\n"));
    EXPECT_THAT(result->body, HasSubstr("kestrova_tick_duration_seconds_count " +
                                        std::to_string(TProgram::kSlowTicks) + "\n"));
    // The rest of the server is as it was.
    EXPECT_EQ(Status(client.Get("/api/calls")), 401);
}

TEST_F(MetricsWebTest, ListenerOfItsOwnAnswersMetricsAndNothingElse)
{
    TWebServer& server = StartMetricsListener();
    EXPECT_EQ(Program().WebServer(), nullptr);
    TickASecond();
    httplib::Client client("127.0.0.1", server.Port());
    const httplib::Result result = client.Get("/metrics");
    ASSERT_EQ(Status(result), 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), kMetricsContentType);
    EXPECT_THAT(result->body, HasSubstr("kestrova_channel_recording{channel=\"Tower\"} 0\n"));
    for (const char* path : {"/", "/index.html", "/api/calls", "/api/login", "/metrics/x"})
        EXPECT_EQ(Status(client.Get(path)), 404) << path;
    EXPECT_EQ(Status(client.Post("/metrics", "x", "text/plain")), 404);
}

// With a token set, both places ask for it; only its SHA-256 is in the
// settings.
TEST_F(MetricsWebTest, TokenIsAskedForOnBothListeners)
{
    const std::string token = "s3cret-token";
    const std::string sha = MetricsTokenSha256(token);
    StartMetricsListener(sha);
    Configuration().metrics.tokenSha256 = sha;
    StartWeb();
    for (const uint16_t port : {Program().MetricsServer()->Port(), Program().WebServer()->Port()}) {
        httplib::Client client("127.0.0.1", port);
        const httplib::Result refused = client.Get("/metrics");
        ASSERT_EQ(Status(refused), 401) << port;
        EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Bearer realm=\"kestrova\"");
        EXPECT_THAT(refused->body, Not(HasSubstr("kestrova_")));
        for (const std::string& wrong : std::vector<std::string>{"Bearer s3cret-toke", "Bearer " + token + "x",
                                                                 "Basic " + token, token, "Bearer " + sha})
            EXPECT_EQ(Status(client.Get("/metrics", {{"Authorization", wrong}})), 401) << wrong;
        const httplib::Result admitted = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
        ASSERT_EQ(Status(admitted), 200) << port;
        EXPECT_THAT(admitted->body, HasSubstr("kestrova_build_info{version="));
    }
}

// A web server reached beyond loopback serves /metrics only behind the
// token: its other routes answer nobody without a login either.
TEST_F(MetricsWebTest, WebServerBeyondLoopbackServesMetricsOnlyWithAToken)
{
    Configuration().web.bind = "0.0.0.0";
    Configuration().web.allowPlainHttp = true;
    StartWeb();
    EXPECT_EQ(Status(httplib::Client("127.0.0.1", Port()).Get("/metrics")), 404);

    const std::string token = "s3cret-token";
    Configuration().metrics.tokenSha256 = MetricsTokenSha256(token);
    StartWeb();
    httplib::Client client("127.0.0.1", Port());
    EXPECT_EQ(Status(client.Get("/metrics")), 401);
    EXPECT_EQ(Status(client.Get("/metrics", {{"Authorization", "Bearer " + token}})), 200);
}

TEST(MetricsToken, Sha256IsLowerCaseHex)
{
    EXPECT_EQ(MetricsTokenSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A listener that cannot start is told as the web server's is, and the
// channel records all the same.
TEST(MetricsListener, BusyPortIsToldAndRecordingGoesOn)
{
    TPortHolder busy(true);
    TProgramScope scope("web", TProgramScope::TCapture::Fake);
    scope.fake.deviceNames = {"Radio A"};
    WriteOneChannelSettings(scope.folder.Path() / "rec" / "one", [&busy](TConf& conf) {
        conf.metrics.port = busy.port;
    });
    std::vector<std::string> reported;
    scope.program.reportError = [&](const std::string& message) { reported.push_back(message); };
    scope.program.Start({});
    EXPECT_EQ(scope.program.MetricsServer(), nullptr);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Metrics: cannot listen on 127.0.0.1:" + std::to_string(busy.port) +
                               ": Address already in use");
    EXPECT_TRUE(scope.program.Heartbeat().isActive());
    TRecChannel& recorder = *scope.program.Channels()->recChannels.at(0);
    recorder.manualRec = true;
    std::vector<int16_t> frames(2 * 3000, 8000);
    for (int i = 0; i < 3 && !recorder.recording; ++i) {
        ASSERT_TRUE(scope.fake.Fire(scope.fake.HandleOf(0), frames.data(), 3000));
        scope.program.Tick();
    }
    EXPECT_TRUE(recorder.recording);
    scope.program.Shutdown();
}

} // namespace
} // namespace web_test
