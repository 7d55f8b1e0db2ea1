// The web server against clients that mean harm or are merely broken, and
// its TLS rules: after each of them the next client is served.
#include "WebFixture.h"

#include "web/WebBoard.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace web_test {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using remote_test::Clock;

// The status of the answer to `request` sent whole on a new connection;
// 0 when the connection was closed without one.
int RawStatus(uint16_t port, const std::string& request)
{
    // The request goes out in one send, and only the first line of the answer is read, with ten
    // seconds to arrive. If no line starting with "HTTP/1.1 " comes back, the result is 0.
    remote_test::Client client(port);
    client.Send(request);
    const std::string head = client.ReadUntil("\r\n", 10s);
    if (!head.starts_with("HTTP/1.1 "))
        return 0;
    // The three digits of the status start right after "HTTP/1.1 ", at offset 9. For example,
    // "HTTP/1.1 404 Not Found" gives "404" and so 404.
    return std::atoi(head.substr(9, 3).c_str());
}

// This opens a fresh connection for the index page and asks the server to close it afterwards. It
// is run after each hostile client to show the server still answers others.
bool PageServed(uint16_t port)
{
    return RawStatus(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") == 200;
}

class WebHostileTest : public WebFixture {};

TEST_F(WebHostileTest, PathsAndIdsThatClimbOutFindNothing)
{
    StartWeb();
    TWebClient lena = LoggedIn("lena");
    TWebClient oleg = LoggedIn("oleg");
    WriteFile(dir / "secret.txt", "root:x:0:0\n");
    // The list mixes encoded and plain "..", ids that are negative, written with an exponent or in
    // hex, too large for any integer, or cut by a NUL, and file names from the work folder.
    const std::vector<std::string> gets = {
        "/api/calls/..%2F..%2Fetc%2Fpasswd/audio",
        "/api/calls/../../etc/passwd",
        "/api/calls/1/../../../etc/passwd",
        "/api/calls/%2e%2e/audio",
        "/api/calls/-1/audio",
        "/api/calls/1e3/audio",
        "/api/calls/0x10/audio",
        "/api/calls/99999999999999999999999/audio",
        "/api/calls/" + std::to_string(ids[0]) + "%00/audio",
        "/../../etc/passwd",
        "/%2e%2e/%2e%2e/etc/passwd",
        "/..%2Fsecret.txt",
        "/secret.txt",
        "/calls.db",
        "/api/calls/export?id=../../etc/passwd",
        "/api/calls/export?id=" + std::to_string(ids[0]) + "/../../secret.txt",
        "/api/calls/" + std::to_string(ids[0]) + "/peaks?n=../../secret.txt",
    };
    for (const std::string& path : gets) {
        const httplib::Result result = lena.Get(path);
        // Only 400 or 404 pass, so a 200 or a 5xx fails here. Any body that did come back must not
        // hold the line written to secret.txt.
        EXPECT_THAT(Status(result), AnyOf(400, 404)) << path;
        if (result) {
            EXPECT_THAT(result->body, Not(HasSubstr("root:"))) << path;
        }
    }
    for (const char* path : {"/api/channels/..%2F..%2Fetc/vox", "/api/channels/../Tower/vox",
                                    "/api/calls/..%2F1/protect"})
        EXPECT_THAT(Status(oleg.Post(path, R"({"on":true})")), AnyOf(400, 404)) << path;
    EXPECT_FALSE(Channels().recChannels[0]->voxEnabled);
    EXPECT_TRUE(PageServed(Port()));
}

TEST_F(WebHostileTest, HugeHeadersAndBodiesAreRefusedAndTheNextClientIsServed)
{
    TCaughtLog log;
    StartWeb();
    const uint16_t port = Port();
    // One header line far beyond any real one.
    EXPECT_THAT(RawStatus(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n"),
                AnyOf(0, 400, 413, 431));
    // A plain page request follows each hostile one. A stuck or dead server then fails at the step
    // that caused it.
    EXPECT_TRUE(PageServed(port));
    // A URI far beyond any real one.
    EXPECT_THAT(RawStatus(port, "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"),
                AnyOf(0, 400, 414));
    EXPECT_TRUE(PageServed(port));
    {
        // Header lines of a fair size without end: cut once they pass the
        // limit, whatever the time.
        remote_test::Client client(port);
        // The blank line that ends the head is never sent, so the head only grows.
        client.Send("GET / HTTP/1.1\r\nHost: x\r\n");
        // 2000 lines of about 4 KB each would be about 8 MB. The loop stops at the first failed
        // send or after 8 s.
        const std::string line = "X-More: " + std::string(4000, 'b') + "\r\n";
        const auto started = Clock::now();
        for (int i = 0; i < 2000 && Clock::now() - started < 8s; ++i)
            if (::send(client.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0)
                break;
        EXPECT_TRUE(client.Closed());
        EXPECT_LT(Clock::now() - started, 8s);
    }
    // The watch logs right after it closed the connection.
    EXPECT_TRUE(remote_test::WaitFor([&] { return log.Count("the request was too large") == 1; }));
    EXPECT_TRUE(PageServed(port));
    // A body announced beyond the limit is refused before it is read.
    EXPECT_EQ(RawStatus(port, "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: 100000000\r\n\r\n{\"user\":"),
              413);
    EXPECT_TRUE(PageServed(port));
    // Bytes that are no HTTP at all.
    static constexpr char kNotHttp[] = "\x16\x03\x01\x00\xff\x00\x00garbage\r\n\r\n";
    // Using sizeof minus one keeps the zero bytes inside the array and drops only its terminating
    // NUL. Building the string from a bare pointer would stop at the first zero byte.
    EXPECT_THAT(RawStatus(port, std::string(kNotHttp, sizeof kNotHttp - 1)), AnyOf(0, 400));
    // This request line has neither a path nor a version.
    EXPECT_THAT(RawStatus(port, "GET\r\n\r\n"), AnyOf(0, 400));
    EXPECT_TRUE(PageServed(port));
}

// A server of its own with a short wait for the request, on the program's
// index and channels.
TEST_F(WebHostileTest, ClientThatSendsAByteASecondIsClosed)
{
    TCaughtLog log;
    TChannelBoard board;
    TWebApiSettings settings;
    settings.indexTarget = (dir / "calls.db").string();
    settings.station = StationName(Configuration().storage);
    settings.workDir = dir.string();
    TWebApi api(settings, board, &Program());
    TWebServerOptions options;
    options.port = 0;
    // Port 0 lets the system pick a free port, which server.Port() reports. The 1500 ms wait is
    // what the timing checks in trickle measure against.
    options.requestWait = 1500ms;
    TWebServer server(options, api);
    server.Start();

    // Each byte is sent alone and followed by a wait of up to 1 s for anything readable. This
    // holds the client to about one byte a second. A readable socket that yields no byte from recv
    // was closed by the server. A byte of real answer leaves closed false, and the test fails.
    const auto trickle = [&](const std::string& request) {
        remote_test::Client slow(server.Port());
        const auto started = Clock::now();
        bool closed = false;
        for (const char byte : request) {
            if (::send(slow.fd, &byte, 1, MSG_NOSIGNAL) < 0)
                break;
            pollfd wait{slow.fd, POLLIN, 0};
            if (::poll(&wait, 1, 1000) > 0) {
                char got = 0;
                closed = ::recv(slow.fd, &got, 1, 0) <= 0;
                break;
            }
            // Meanwhile the others are served, and the program ticks.
            EXPECT_TRUE(PageServed(server.Port()));
            Program().Tick();
        }
        EXPECT_TRUE(closed);
        const auto took = Clock::now() - started;
        // Taking at least 1400 ms means the cut came from the 1500 ms wait, with 100 ms of slack,
        // and not from something sooner.
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 4s);
    };
    trickle("GET / HTTP/1.1\r\nHost: somewhere.example\r\n\r\n");
    // The head came quickly; the body trickles.
    trickle("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
            "{\"user\":\"lena\",\"password\":\"xxxxxxxxxxx\"}");
    // Two slow clients should give two log lines and two cut connections.
    EXPECT_EQ(log.Count("the request did not arrive in time"), 2);
    EXPECT_EQ(server.Cut(), 2u);
    EXPECT_TRUE(PageServed(server.Port()));
    server.Stop();
}

// A certificate made by openssl(1) for 127.0.0.1.
bool MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    // std::system returns 0 when the shell reports that the command succeeded.
    return std::system(command.c_str()) == 0;
}

TEST_F(WebHostileTest, WithACertificateItSpeaksOnlyHttps)
{
    ASSERT_TRUE(MakeCertificate(dir / "web.crt", dir / "web.key"));
    Configuration().web.certFile = "web.crt";
    Configuration().web.keyFile = "web.key";
    StartWeb();
    EXPECT_TRUE(Program().WebServer()->Tls());

    // The client trusts only the new certificate as its CA and verifies the server. The handshake
    // therefore succeeds only against that certificate, valid for 127.0.0.1.
    httplib::SSLClient https("127.0.0.1", Port());
    https.set_ca_cert_path((dir / "web.crt").c_str());
    https.enable_server_certificate_verification(true);
    const httplib::Result page = https.Get("/");
    // On failure, the message adds httplib's error for the request.
    ASSERT_EQ(Status(page), 200) << (page ? "" : httplib::to_string(page.error()));
    EXPECT_THAT(page->get_header_value("Strict-Transport-Security"), HasSubstr("max-age="));
    const std::string body = std::string(R"({"user":"lena","password":")") + kPassword + "\"}";
    const httplib::Result login = https.Post("/api/login", body, "application/json");
    ASSERT_EQ(Status(login), 200);
    EXPECT_THAT(login->get_header_value("Set-Cookie"), HasSubstr("; Secure"));

    // Plain HTTP on the same port gets no answer.
    EXPECT_EQ(RawStatus(Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    // A plain HTTP client on the TLS port must not stop the server from serving HTTPS afterwards.
    EXPECT_EQ(Status(https.Get("/")), 200);
}

TEST_F(WebHostileTest, ItDoesNotStartOnBadCertificatesOrPlainHttpBeyondLoopback)
{
    TConfWeb& web = Configuration().web;
    web.enable = true;
    web.port = 0;
    // This returns the text of the refusal, or "started" if OpenWebServer returned normally. A
    // refused start must leave no web server behind.
    const auto refusal = [this]() -> std::string {
        try {
            Program().OpenWebServer();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(Program().WebServer(), nullptr);
            return error.what();
        }
        return "started";
    };
    web.bind = "0.0.0.0";
    EXPECT_THAT(refusal(), HasSubstr("refusing plain HTTP on 0.0.0.0"));
    web.bind = "";
    EXPECT_THAT(refusal(), HasSubstr("refusing plain HTTP on every interface"));
    web.bind = "127.0.0.1";
    web.certFile = "web.crt";
    EXPECT_THAT(refusal(), HasSubstr("go together"));
    web.keyFile = "web.key";
    EXPECT_THAT(refusal(), HasSubstr("web.crt"));
    WriteFile(dir / "web.crt", "not a certificate\n");
    WriteFile(dir / "web.key", "not a key\n");
    EXPECT_THAT(refusal(), StartsWith("Web server: "));

    // Plain HTTP beyond loopback only when asked for on purpose.
    web.certFile.clear();
    web.keyFile.clear();
    web.bind = "0.0.0.0";
    // Turning on allowPlainHttp is what lets plain HTTP start on 0.0.0.0.
    web.allowPlainHttp = true;
    EXPECT_EQ(refusal(), "started");
    EXPECT_TRUE(PageServed(Port()));

    // The whole of 127/8 counts as loopback, along with ::1 and localhost.
    for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1", "localhost"})
        EXPECT_TRUE(IsLoopbackAddress(loopback)) << loopback;
    for (const char* other : {"0.0.0.0", "", "::", "10.0.0.1", "128.0.0.1", "::ffff:10.0.0.1", "localhost.example"})
        EXPECT_FALSE(IsLoopbackAddress(other)) << other;
}

} // namespace
} // namespace web_test
