// The program with its web server on a port the system picks, a call index
// in the working folder with three accounts (one per role) and a few calls
// whose files are on disk, and an HTTP client that carries the session.
#pragma once

#include "remote/RemoteFixture.h"
#include "remote/TestClient.h"
#include "support/CaughtLog.h"

#include "index/CallIndex.h"
#include "platform/EventLog.h"
#include "web/Password.h"
#include "web/WebApi.h"
#include "web/WebJson.h"
#include "web/WebServer.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace web_test {

using namespace std::chrono_literals;

// The one password given to all three accounts, and the default for Login; tests check that it
// never appears in answers or in the log.
inline constexpr const char* kPassword = "correct horse battery";

// A mono 16-bit WAV of `samples` (a tone that rises and falls) at `rate`.
inline std::string WavBytes(int samples, int rate = 8000)
{
    // Each sample is (i % 200 - 100) * 300, a sawtooth from -30000 at i = 0 up to 29700 at i = 199
    // and back to -30000, written low byte first.
    std::string data;
    for (int i = 0; i < samples; ++i) {
        const auto value = static_cast<int16_t>((i % 200 - 100) * 300);
        data.push_back(static_cast<char>(value & 0xff));
        data.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    const auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    // The 44-byte PCM header: the RIFF size is 36 plus the data, then a 16-byte fmt chunk with
    // format 1, one channel, the rate, a byte rate of rate * 2, blocks of 2 bytes and 16 bits. For
    // 8000 samples the data is 16000 bytes and the file 16044.
    return "RIFF" + le32(static_cast<uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
           le32(static_cast<uint32_t>(rate)) + le32(static_cast<uint32_t>(rate * 2)) + le16(2) + le16(16) + "data" +
           le32(static_cast<uint32_t>(data.size())) + data;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    // Creates the folders on the way, so calls can be written under their channel's folder without
    // any setup.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A client of the web server that keeps the session cookie and the CSRF
// token of its last login.
class TWebClient {
public:
    // Every client talks to the loopback address; with keep-alive off, each request opens its own
    // connection.
    explicit TWebClient(uint16_t port) : http_("127.0.0.1", port)
    {
        http_.set_read_timeout(10, 0);
        http_.set_keep_alive(false);
    }

    httplib::Result Login(const std::string& user, const std::string& password = kPassword)
    {
        const std::string body = "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}";
        httplib::Result result = http_.Post("/api/login", body, "application/json");
        // Session and token are kept only on success; a failed login leaves those of any earlier
        // one.
        if (result && result->status == 200) {
            const std::string cookie = result->get_header_value("Set-Cookie");
            // Keeps only the name=value part of Set-Cookie and drops the attributes, which is what
            // a Cookie header takes.
            session = cookie.substr(0, cookie.find(';'));
            csrf = nlohmann::json::parse(result->body).at("csrf").get<std::string>();
        }
        return result;
    }

    httplib::Result Get(const std::string& path, httplib::Headers headers = {})
    {
        // An empty session sends no cookie, so a client that never logged in stays a stranger.
        if (!session.empty())
            headers.emplace("Cookie", session);
        return http_.Get(path, headers);
    }

    // With the session's CSRF token unless `token` is given.
    httplib::Result Post(const std::string& path, const std::string& body = "{}",
                         std::optional<std::string> token = std::nullopt)
    {
        httplib::Headers headers;
        if (!session.empty())
            headers.emplace("Cookie", session);
        // An empty token, whether given or kept, sends no CSRF header at all, so passing an empty
        // string tests a missing token.
        const std::string sent = token.value_or(csrf);
        if (!sent.empty())
            headers.emplace(kCsrfHeader, sent);
        return http_.Post(path, headers, body, "application/json");
    }

    std::string session; // "kestrova_session=…"
    std::string csrf;

private:
    httplib::Client http_;
};

// -1 stands for no answer at all, such as a refused connection, so it never equals an HTTP status.
inline int Status(const httplib::Result& result)
{
    return result ? result->status : -1;
}

class WebFixture : public RemoteFixture {
protected:
    // The index is migrated before accounts and calls go in; the three calls start 3600 seconds
    // apart in insertion order, so ids ends up oldest first.
    void SetUp() override
    {
        RemoteFixture::SetUp();
        AddChannels({"Tower", "Ground"});
        index = OpenCallIndex((dir / "calls.db").string());
        index->Migrate();
        const std::string hash = HashPassword(kPassword);
        index->AddUser("lena", TRole::Listener, hash);
        index->AddUser("oleg", TRole::Operator, hash);
        index->AddUser("anna", TRole::Admin, hash);
        AddCall("Tower", "Records/Tower/2026_03_01-10_00_00.wav", 1772359200, WavBytes(16000));
        AddCall("Ground", "Records/Ground/2026_03_01-11_00_00.wav", 1772362800, WavBytes(8000));
        AddCall("Tower", "Records/Tower/2026_03_01-12_00_00.wav", 1772366400, WavBytes(24000));
    }

    void TearDown() override
    {
        // The index is closed before the base fixture tears the program down.
        index.reset();
        RemoteFixture::TearDown();
    }

    // A call of this station with its file.
    std::int64_t AddCall(const std::string& channel, const std::string& path, std::int64_t startUtc,
                         const std::string& bytes)
    {
        WriteFile(dir / path, bytes);
        TCallRow row;
        row.station = StationName(Configuration().storage);
        row.channel = channel;
        row.device = "Radio A";
        row.startUtc = startUtc;
        // Every call is 2 seconds long; the station name comes from the configured storage.
        row.endUtc = startUtc + 2;
        row.seconds = 2;
        row.format = "wav";
        row.sampleRate = 8000;
        row.path = path;
        row.size = static_cast<std::int64_t>(bytes.size());
        const std::int64_t id = index->Insert(row);
        // ids grows in insertion order, including calls added later by a test.
        ids.push_back(id);
        return id;
    }

    // The program's web server on a port of the system's choice.
    TWebServer& StartWeb()
    {
        TConfWeb& web = Configuration().web;
        web.enable = true;
        // Port 0 lets the system pick a free port; Port() reads the one actually bound.
        web.port = 0;
        TWebServer* server = Program().OpenWebServer();
        if (server == nullptr)
            throw std::runtime_error("no web server");
        return *server;
    }

    // Reads from the running server, so StartWeb must have run first.
    uint16_t Port() { return Program().WebServer()->Port(); }
    TWebClient LoggedIn(const std::string& user)
    {
        TWebClient client(Port());
        // A failed login is reported, but the client is still returned, without a session.
        EXPECT_EQ(Status(client.Login(user)), 200) << user;
        return client;
    }

    std::vector<TAuditEntry> AuditOf(const std::string& action)
    {
        TAuditQuery query;
        query.action = action;
        return index->FindAudit(query);
    }

    TCallRow Row(std::int64_t id)
    {
        TCallQuery query;
        query.id = id;
        // at(0) throws when no row has that id.
        return index->Find(query).at(0);
    }

    std::unique_ptr<TCallIndex> index;
    std::vector<std::int64_t> ids; // oldest first
};

} // namespace web_test
