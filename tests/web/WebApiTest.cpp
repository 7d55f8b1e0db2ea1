// The web API on the program's own server, through real sockets: who may do
// what, logins and their throttle, the calls and their audio with ranges,
// the switches, the export, the event stream and the page's files.
#include "WebFixture.h"

#include "recording/RecChannel.h"
#include "recording/RecordingEvents.h"
#include "web/WebAssets.h"
#include "web/WebBoard.h"

#include <gmock/gmock.h>

#include <set>

namespace web_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Each test gets the fixture's program, index, accounts and three calls, with the web server
// already listening on its chosen port.
class WebApiTest : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        // Started after the fixture's setup, so the server opens with the channels, the accounts
        // and the calls already in place.
        StartWeb();
    }
};

// Every endpoint without a session, with a listener's session and with an
// operator's session and a wrong CSRF token: refused, and nothing changed.
TEST_F(WebApiTest, EveryEndpointRefusesWhoMayNotUseIt)
{
    // The oldest call, a Tower call; its protection flag is the one checked after the loop for
    // being untouched.
    const std::string id = std::to_string(ids[0]);
    // One row of the access table: the method, the path with the call id filled in, and the lowest
    // role allowed.
    struct TEndpoint {
        bool post;
        std::string path;
        TRole role; // the least that may use it
    };
    const std::vector<TEndpoint> endpoints = {
        {false, "/api/session", TRole::Listener},
        {false, "/api/calls", TRole::Listener},
        {false, "/api/calls/" + id, TRole::Listener},
        {false, "/api/calls/" + id + "/audio", TRole::Listener},
        {false, "/api/calls/" + id + "/peaks", TRole::Listener},
        {false, "/api/calls/export?id=" + id, TRole::Listener},
        {false, "/api/channels", TRole::Listener},
        {false, "/api/events", TRole::Listener},
        {false, "/api/audit", TRole::Admin},
        {false, "/api/users", TRole::Admin},
        {true, "/api/logout", TRole::Listener},
        {true, "/api/calls/" + id + "/protect", TRole::Operator},
        {true, "/api/calls/" + id + "/unprotect", TRole::Operator},
        {true, "/api/channels/Tower/vox", TRole::Operator},
        {true, "/api/channels/Tower/rec", TRole::Operator},
    };
    // One client per kind of caller: no login, a listener, an operator and an admin, all logged in
    // with the same password.
    TWebClient stranger(Port());
    TWebClient listener = LoggedIn("lena");
    TWebClient operatorWrongToken = LoggedIn("oleg");
    TWebClient admin = LoggedIn("anna");
    // Sent with every POST; for the switches it would turn the Tower channel on if let through,
    // which is why both Tower flags must still be false after the loop.
    const std::string body = R"({"on":true})";
    for (const TEndpoint& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.path);
        // Sends a GET or a POST for the current row; a POST without a given token carries the
        // client's own CSRF token.
        const auto call = [&](TWebClient& client, std::optional<std::string> token = std::nullopt) {
            return endpoint.post ? client.Post(endpoint.path, body, token) : client.Get(endpoint.path);
        };
        const httplib::Result none = call(stranger);
        // Every row, whatever its role, answers a request with no cookie with 401 and a JSON error
        // body.
        EXPECT_EQ(Status(none), 401);
        if (none) {
            EXPECT_EQ(Json::parse(none->body).at("error"), "not logged in");
        }
        // Listener-level rows are never sent with the listener's session, since that one would be
        // allowed; this also keeps the listener from logging out or adding play, export or logout
        // entries.
        if (endpoint.role > TRole::Listener) {
            EXPECT_EQ(Status(call(listener)), 403);
        }
        if (endpoint.role > TRole::Operator) {
            EXPECT_EQ(Status(admin.Get(endpoint.path)), 200); // the table's roles are right
        if (endpoint.post) {
            EXPECT_EQ(Status(call(operatorWrongToken, std::string(64, 'f'))), 403);
        }
            EXPECT_EQ(Status(call(operatorWrongToken, std::string())), 403);
        }
    }
    // Nothing got through: the call is still unprotected, the Tower switches are still off, and
    // none of the listed actions reached the audit trail.
    EXPECT_FALSE(Row(ids[0]).isProtected);
    const TRecChannel& tower = *Channels().recChannels[0];
    EXPECT_FALSE(tower.voxEnabled);
    EXPECT_FALSE(tower.manualRec);
    for (const char* action : {"protect", "unprotect", "vox", "rec", "logout", "export", "play"})
        EXPECT_TRUE(AuditOf(action).empty()) << action;
    // The sessions that were refused still work.
    EXPECT_EQ(Status(operatorWrongToken.Get("/api/session")), 200);
    EXPECT_EQ(Status(listener.Get("/api/session")), 200);
}

TEST_F(WebApiTest, LoginGivesAnHttpOnlyCookieAndLogoutEndsTheSession)
{
    TWebClient client(Port());
    const httplib::Result login = client.Login("oleg");
    ASSERT_EQ(Status(login), 200);
    // Only the first Set-Cookie header is read; its attributes must keep the cookie out of reach
    // of scripts and of requests from other sites.
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
    EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
    EXPECT_THAT(cookie, HasSubstr("Path=/"));
    EXPECT_THAT(cookie, Not(HasSubstr("Secure"))); // plain HTTP on loopback
    const Json answer = Json::parse(login->body);
    EXPECT_EQ(answer.at("user"), "oleg");
    EXPECT_EQ(answer.at("role"), "operator");
    // The answer names the user and the role but never echoes the password.
    EXPECT_THAT(login->body, Not(HasSubstr(kPassword)));

    const httplib::Result session = client.Get("/api/session");
    ASSERT_EQ(Status(session), 200);
    // The session call reports the same CSRF token that the login gave.
    EXPECT_EQ(Json::parse(session->body).at("csrf"), client.csrf);

    // Logout is a POST and so carries the token; after it, the same cookie is refused with 401.
    EXPECT_EQ(Status(client.Post("/api/logout")), 200);
    EXPECT_EQ(Status(client.Get("/api/session")), 401);

    // Exactly one login and one logout are audited, the login with the loopback address the client
    // came from.
    ASSERT_EQ(AuditOf("login").size(), 1u);
    EXPECT_EQ(AuditOf("login")[0].user, "oleg");
    EXPECT_EQ(AuditOf("login")[0].address, "127.0.0.1");
    EXPECT_EQ(AuditOf("logout").size(), 1u);
}

// Accounts are changed by the user commands in another process: a session
// follows what the index says at each request.
TEST_F(WebApiTest, DeletedAccountLosesItsSessionAndALoweredRoleItsRights)
{
    TWebClient oleg = LoggedIn("oleg");
    TWebClient lena = LoggedIn("lena");
    const std::string protect = "/api/calls/" + std::to_string(ids[0]) + "/protect";
    // Deleting oleg and adding him back as a listener keeps his name but lowers his role under the
    // open session; the protect POST must then be judged by the new role.
    ASSERT_TRUE(index->DeleteUser("oleg"));
    ASSERT_TRUE(index->AddUser("oleg", TRole::Listener, HashPassword(kPassword)));
    EXPECT_EQ(Status(oleg.Post(protect)), 403);
    EXPECT_FALSE(Row(ids[0]).isProtected);
    ASSERT_TRUE(index->DeleteUser("lena"));
    // A deleted account's session is refused outright with 401, not 403.
    EXPECT_EQ(Status(lena.Get("/api/calls")), 401);
    ASSERT_TRUE(index->AddUser("lena", TRole::Listener, HashPassword(kPassword)));
    EXPECT_EQ(Status(lena.Get("/api/calls")), 401); // the old session stays gone
}

TEST_F(WebApiTest, WrongLoginsAreRefusedAndRecorded)
{
    // Captures the log lines written during the test, so they can be counted for the failures and
    // searched for the passwords.
    TCaughtLog log;
    TWebClient client(Port());
    EXPECT_EQ(Status(client.Login("oleg", "wrong")), 401);
    // An unknown user gets the same 401 as a wrong password, and both attempts are audited under
    // the name that was tried.
    EXPECT_EQ(Status(client.Login("nobody")), 401);
    const std::vector<TAuditEntry> failed = AuditOf("login-failed");
    ASSERT_EQ(failed.size(), 2u);
    std::set<std::string> users{failed[0].user, failed[1].user};
    EXPECT_EQ(users, (std::set<std::string>{"oleg", "nobody"}));
    EXPECT_EQ(log.Count("login-failed"), 2);
    // Neither the right password nor the wrong one ever reaches the log.
    EXPECT_EQ(log.Count(kPassword), 0);
    EXPECT_EQ(log.Count("wrong"), 0);

    // A bare client with no session, so the body can be malformed or mistyped on purpose.
    httplib::Client raw("127.0.0.1", Port());
    EXPECT_EQ(Status(raw.Post("/api/login", "not json", "application/json")), 400);
    // Valid JSON whose user and password are numbers rather than strings is refused like
    // unparsable text.
    EXPECT_EQ(Status(raw.Post("/api/login", R"({"user":1,"password":2})", "application/json")), 400);
    // A page of another site cannot log anybody in, even with the password.
    const std::string good = std::string(R"({"user":"oleg","password":")") + kPassword + "\"}";
    const httplib::Headers foreign{{"Origin", "https://evil.example"}};
    // The same valid credentials get 403 when the Origin header names another site, and 200 when
    // it names this server's own address and port.
    EXPECT_EQ(Status(raw.Post("/api/login", foreign, good, "application/json")), 403);
    const httplib::Headers own{{"Origin", "http://127.0.0.1:" + std::to_string(Port())}};
    EXPECT_EQ(Status(raw.Post("/api/login", own, good, "application/json")), 200);
}

TEST_F(WebApiTest, SixthWrongPasswordIsThrottledAndSoIsTheRightOneUntilTheWindowPasses)
{
    TCaughtLog log;
    // The API's clock is swapped for one the test moves by hand, so the throttle window passes
    // without any waiting.
    TWebApi& api = *Program().WebApi();
    // Shared, so the lambda and the test see one time value; advancing it here moves the API's
    // clock.
    auto now = std::make_shared<TWebClock::time_point>(TWebClock::now());
    api.now = [now] { return *now; };
    TWebClient client(Port());
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(Status(client.Login("oleg", "wrong")), 401) << i;
    // The sixth attempt inside the window is refused with 429 whatever its password, so the right
    // password on the next line is refused too.
    EXPECT_EQ(Status(client.Login("oleg", "wrong")), 429);
    EXPECT_EQ(Status(client.Login("oleg")), 429);
    *now += std::chrono::minutes(14);
    // After 14 minutes logins are still refused, yet the three refusals so far leave only one such
    // log line.
    EXPECT_EQ(Status(client.Login("oleg")), 429);
    EXPECT_EQ(log.Count("refused for a while"), 1);
    *now += std::chrono::minutes(2);
    // After 16 minutes in all, the right password is accepted again.
    EXPECT_EQ(Status(client.Login("oleg")), 200);
}

TEST_F(WebApiTest, CallsAreListedNewestFirstWithFiltersAndPaging)
{
    TWebClient client = LoggedIn("lena");
    // Fetches a listing and returns its call ids in the order given; a failed request yields an
    // empty list, after its status check has already failed.
    const auto list = [&](const std::string& query) {
        const httplib::Result result = client.Get("/api/calls" + query);
        EXPECT_EQ(Status(result), 200) << query;
        std::vector<std::int64_t> got;
        if (result)
            for (const Json& call : Json::parse(result->body))
                got.push_back(call.at("id").get<std::int64_t>());
        return got;
    };
    // ids holds the fixture calls oldest first, so newest first is the reverse: ids[2], ids[1],
    // ids[0].
    EXPECT_EQ(list(""), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
    EXPECT_EQ(list("?channel=Tower"), (std::vector<std::int64_t>{ids[2], ids[0]}));
    // Repeated channel parameters add up, so asking for both channels gives all three calls.
    EXPECT_EQ(list("?channel=Tower&channel=Ground"), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
    // Skipping one and taking one from the newest-first list leaves the middle call.
    EXPECT_EQ(list("?limit=1&offset=1"), (std::vector<std::int64_t>{ids[1]}));
    EXPECT_EQ(list("?text=ground"), (std::vector<std::int64_t>{ids[1]}));
    // Every fixture call is 2 seconds long, so min=3 matches none.
    EXPECT_EQ(list("?min=3"), (std::vector<std::int64_t>{}));
    // A date that does not parse, a limit outside 1 to 1000, a negative offset and a minimum that
    // is not a number are each refused with 400.
    for (const char* bad : {"?from=yesterday", "?limit=0", "?limit=1001", "?offset=-1", "?min=x"})
        EXPECT_EQ(Status(client.Get(std::string("/api/calls") + bad)), 400) << bad;

    const httplib::Result one = client.Get("/api/calls/" + std::to_string(ids[1]));
    ASSERT_EQ(Status(one), 200);
    const Json call = Json::parse(one->body);
    // The single-call answer must carry each of these fields, whatever their values.
    for (const char* field : {"id", "station", "channel", "device", "side", "start", "end", "startUtc", "offsetMin",
                              "seconds", "peakDb", "format", "bitRate", "sampleRate", "path", "size", "sha256",
                              "recordingId", "part", "state", "protected"})
        EXPECT_TRUE(call.contains(field)) << field;
    EXPECT_EQ(call.at("channel"), "Ground");
    EXPECT_EQ(call.at("state"), "kept");
    // An id with no row gives 404.
    EXPECT_EQ(Status(client.Get("/api/calls/999999")), 404);
}

TEST_F(WebApiTest, AudioAnswersRangesWithExactlyTheFilesBytes)
{
    // WavBytes(16000) gives 32000 bytes of samples after a 44-byte header, so size is 32044, and
    // the cases below follow from that.
    const std::string file = ReadFile(dir / "Records/Tower/2026_03_01-10_00_00.wav");
    const std::size_t size = file.size();
    TWebClient client = LoggedIn("lena");
    const std::string path = "/api/calls/" + std::to_string(ids[0]) + "/audio";
    // first and length give the slice of the file an answer's body must equal; for 416 they are
    // unused.
    struct TCase {
        std::string range; // "" for none
        int status;
        std::size_t first;
        std::size_t length;
        bool malformed = false; // refused by the HTTP parser, before the handler
    };
    // With size 32044: bytes=1000- yields 31044 bytes, bytes=-10 starts at 32034, and an end past
    // the file is cut to the last byte, so bytes=30000-99999999 gives 2044 bytes.
    const std::vector<TCase> cases = {
        {"", 200, 0, size},
        {"bytes=0-99", 206, 0, 100},
        {"bytes=1000-", 206, 1000, size - 1000},
        {"bytes=-10", 206, size - 10, 10},
        {"bytes=30000-99999999", 206, 30000, size - 30000},
        {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
        {"bytes=99999999-", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=0-1,5-9", 200, 0, size},   // several: the whole file
        {"bytes=abc", 416, 0, 0, true},
        {"bytes=5-1", 416, 0, 0, true},    // backwards
        {"lines=0-9", 416, 0, 0, true},    // another unit
        {"bytes=99999999999999999999-", 416, 0, 0, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.range);
        httplib::Headers headers;
        if (!c.range.empty())
            headers.emplace("Range", c.range);
        const httplib::Result result = client.Get(path, headers);
        // ASSERT ends the test at the first case with a wrong status, because the checks below
        // read the answer.
        ASSERT_EQ(Status(result), c.status);
        if (c.status == 416) {
            if (!c.malformed) {
                // For ranges the handler refused, Content-Range gives the total size; ranges the
                // parser refused never reach the handler and are not checked.
                EXPECT_EQ(result->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
            }
            continue;
        }
        EXPECT_EQ(result->get_header_value("Content-Type"), "audio/wav");
        EXPECT_EQ(result->get_header_value("Accept-Ranges"), "bytes");
        // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole binary body; only
        // its size is printed.
        EXPECT_TRUE(result->body == file.substr(c.first, c.length)) << result->body.size();
        if (c.status == 206) {
            EXPECT_EQ(result->get_header_value("Content-Range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1) + "/" +
                          std::to_string(size));
        }
    }
    // Played from the start: once per request that starts at byte 0.
    const std::vector<TAuditEntry> plays = AuditOf("play");
    // Several cases start at byte 0, so there is at least one play entry, and each must be lena's
    // and for this call.
    EXPECT_FALSE(plays.empty());
    for (const TAuditEntry& play : plays) {
        EXPECT_EQ(play.user, "lena");
        EXPECT_EQ(play.subject, std::to_string(ids[0]));
    }
    // Asking only for the head of the answer is no listening.
    httplib::Client head("127.0.0.1", Port());
    // A HEAD request through a separate client, with the session cookie passed by hand; it
    // succeeds but adds no play entry.
    const httplib::Result headers = head.Head(path.c_str(), {{"Cookie", client.session}});
    ASSERT_EQ(Status(headers), 200);
    EXPECT_EQ(AuditOf("play").size(), plays.size());
    const httplib::Result download = client.Get(path + "?download=1");
    ASSERT_EQ(Status(download), 200);
    // With download=1 the answer is marked as an attachment and audited once as a download.
    EXPECT_THAT(download->get_header_value("Content-Disposition"), HasSubstr("attachment"));
    EXPECT_EQ(AuditOf("download").size(), 1u);

    // A call whose file is gone, and an MP3's type.
    std::filesystem::remove(dir / "Records/Ground/2026_03_01-11_00_00.wav");
    // The row stays in the index but its file is gone, which gives 404.
    EXPECT_EQ(Status(client.Get("/api/calls/" + std::to_string(ids[1]) + "/audio")), 404);
    TCallRow mp3 = Row(ids[2]);
    mp3.format = "mp3";
    // The type follows the row's format, not the file's bytes: the file is still WAV data but is
    // served as audio/mpeg once the row says mp3.
    index->Insert(mp3);
    const httplib::Result typed = client.Get("/api/calls/" + std::to_string(ids[2]) + "/audio", {{"Range", "bytes=0-1"}});
    ASSERT_EQ(Status(typed), 206);
    EXPECT_EQ(typed->get_header_value("Content-Type"), "audio/mpeg");
}

TEST_F(WebApiTest, PeaksComeFromTheCallsFile)
{
    TWebClient client = LoggedIn("lena");
    const httplib::Result result = client.Get("/api/calls/" + std::to_string(ids[0]) + "/peaks?n=50");
    ASSERT_EQ(Status(result), 200);
    const Json peaks = Json::parse(result->body).at("peaks");
    // 16000 samples in 50 slices gives 320 samples each, more than the 200-sample period of the
    // fixture's tone, so every slice holds its extreme.
    ASSERT_EQ(peaks.size(), 50u);
    for (const Json& peak : peaks) {
        EXPECT_GT(peak.get<double>(), 0.8); // the tone reaches ±30000 in every slice
        EXPECT_LE(peak.get<double>(), 1.0);
    }
    // Asking for zero slices is refused with 400.
    EXPECT_EQ(Status(client.Get("/api/calls/" + std::to_string(ids[0]) + "/peaks?n=0")), 400);
}

TEST_F(WebApiTest, OperatorProtectsAndSwitchesAndTheAuditTrailShowsIt)
{
    TWebClient oleg = LoggedIn("oleg");
    const std::string call = "/api/calls/" + std::to_string(ids[0]);
    // Protect answers with the new flag and writes it to the row; unprotect then clears it.
    const httplib::Result protect = oleg.Post(call + "/protect");
    ASSERT_EQ(Status(protect), 200);
    EXPECT_EQ(Json::parse(protect->body).at("protected"), true);
    EXPECT_TRUE(Row(ids[0]).isProtected);
    EXPECT_EQ(Status(oleg.Post(call + "/unprotect")), 200);
    EXPECT_FALSE(Row(ids[0]).isProtected);

    // Ground is the second channel the fixture adds; the reference sees each switch change in
    // place.
    const TRecChannel& ground = *Channels().recChannels[1];
    EXPECT_EQ(Status(oleg.Post("/api/channels/Ground/vox", R"({"on":true})")), 200);
    EXPECT_TRUE(ground.voxEnabled);
    EXPECT_EQ(Status(oleg.Post("/api/channels/Ground/vox", R"({"on":false})")), 200);
    EXPECT_FALSE(ground.voxEnabled);
    // A non-boolean "on" gives 400 and an unknown channel gives 404; neither is audited, which the
    // audit list below relies on.
    EXPECT_EQ(Status(oleg.Post("/api/channels/Ground/rec", R"({"on":"yes"})")), 400);
    EXPECT_EQ(Status(oleg.Post("/api/channels/Nowhere/rec", R"({"on":true})")), 404);

    TWebClient anna = LoggedIn("anna");
    const httplib::Result audit = anna.Get("/api/audit?user=oleg");
    ASSERT_EQ(Status(audit), 200);
    std::vector<std::string> actions;
    // The trail comes newest first, each entry joined as action and subject; a login has an empty
    // subject, hence "login " with a trailing space.
    for (const Json& entry : Json::parse(audit->body))
        actions.push_back(entry.at("action").get<std::string>() + " " + entry.at("subject").get<std::string>());
    EXPECT_EQ(actions, (std::vector<std::string>{"vox Ground", "vox Ground", "unprotect " + std::to_string(ids[0]),
                                                 "protect " + std::to_string(ids[0]), "login "}));
    const httplib::Result filtered = anna.Get("/api/audit?action=protect");
    ASSERT_EQ(Status(filtered), 200);
    // Filtering by protect does not also match unprotect.
    EXPECT_EQ(Json::parse(filtered->body).size(), 1u);
    const httplib::Result users = anna.Get("/api/users");
    ASSERT_EQ(Status(users), 200);
    EXPECT_EQ(Json::parse(users->body).size(), 3u);
    // All three accounts are listed, without their password hashes.
    EXPECT_THAT(users->body, Not(HasSubstr("argon2")));
}

TEST_F(WebApiTest, ExportIsTheWindowsZipOfTheChosenCalls)
{
    TWebClient client = LoggedIn("lena");
    const httplib::Result zip =
        client.Get("/api/calls/export?id=" + std::to_string(ids[0]) + "&id=" + std::to_string(ids[2]));
    ASSERT_EQ(Status(zip), 200);
    EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
    WriteFile(dir / "got.zip", zip->body);
    // The archive is checked through the system's unzip listing, so unzip must be installed where
    // the test runs; a nonzero exit means the archive could not be read.
    FILE* pipe = ::popen(("unzip -l '" + (dir / "got.zip").string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        listing += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << listing;
    // Each chosen call is stored under its path in the index, the Ground call that was not chosen
    // is absent, and the archive adds a calls.csv and a merged.wav.
    EXPECT_THAT(listing, HasSubstr("Records/Tower/2026_03_01-10_00_00.wav"));
    EXPECT_THAT(listing, HasSubstr("Records/Tower/2026_03_01-12_00_00.wav"));
    EXPECT_THAT(listing, Not(HasSubstr("Ground")));
    EXPECT_THAT(listing, HasSubstr("calls.csv"));
    EXPECT_THAT(listing, HasSubstr("merged.wav"));
    ASSERT_EQ(AuditOf("export").size(), 1u);
    // One audit entry covers the whole export, its subject the ids joined by commas in the order
    // asked.
    EXPECT_EQ(AuditOf("export")[0].subject, std::to_string(ids[0]) + "," + std::to_string(ids[2]));
    // No id gives 400; an id with no call gives 404.
    EXPECT_EQ(Status(client.Get("/api/calls/export")), 400);
    EXPECT_EQ(Status(client.Get("/api/calls/export?id=424242")), 404);
}

TEST_F(WebApiTest, EventStreamSendsTheChannelsAndEachNewCallOnceIndexed)
{
    TWebClient client = LoggedIn("lena");
    const std::string session = client.session;
    // A raw socket client, since the answer stays open: it is read piece by piece, each read with
    // its own timeout.
    remote_test::Client stream(Port());
    // The session cookie is sent by hand, copied from the logged-in client.
    stream.Send("GET /api/events HTTP/1.1\r\nHost: x\r\nCookie: " + session + "\r\n\r\n");
    // The first channels event comes right after the headers, which must declare an event stream.
    const std::string head = stream.ReadUntil("event: channels\ndata: ", 5s);
    EXPECT_THAT(head, HasSubstr("text/event-stream"));
    EXPECT_THAT(head, HasSubstr("event: channels"));
    // The rest of that event, up to the blank line that ends it, holds each channel by name.
    const std::string channels = stream.ReadUntil("\n\n", 5s);
    EXPECT_THAT(channels, HasSubstr("\"name\":\"Tower\""));
    EXPECT_THAT(channels, HasSubstr("\"name\":\"Ground\""));

    // A recording finishes: the stream tells of it once the index has it.
    const std::string path = "Records/Ground/2026_03_01-13_00_00.wav";
    TRecordingEvent finished;
    finished.kind = TRecordingEventKind::Finished;
    finished.channel = "Ground";
    finished.file = path;
    // The finished event names a file that has no row in the index yet.
    RecordingEvents().Publish(finished);
    std::this_thread::sleep_for(300ms); // not in the index yet: nothing to tell
    // Only once the row is added does a call event with its id appear, found by its path.
    const std::int64_t id = AddCall("Ground", path, 1772370000, WavBytes(800));
    const std::string call = stream.ReadUntil("\"path\":\"" + path + "\"", 10s);
    EXPECT_THAT(call, HasSubstr("event: call\ndata: {"));
    EXPECT_THAT(call, HasSubstr("\"id\":" + std::to_string(id)));
    // The channels go on about once a second.
    const auto before = remote_test::Clock::now();
    // Two more channels events must arrive within 3 seconds.
    EXPECT_THAT(stream.ReadUntil("event: channels", 5s), HasSubstr("event: channels"));
    EXPECT_THAT(stream.ReadUntil("event: channels", 5s), HasSubstr("event: channels"));
    EXPECT_LT(remote_test::Clock::now() - before, 3s);
}

TEST_F(WebApiTest, ChannelsComeFromTheBoardTheTickPublishes)
{
    TWebClient client = LoggedIn("lena");
    // Changed directly on the channel; the API reads the board that Tick publishes, so the ticks
    // must run before the request shows the change.
    Channels().recChannels[0]->voxEnabled = true;
    Program().Tick();
    Program().Tick();
    Program().Tick();
    const httplib::Result result = client.Get("/api/channels");
    ASSERT_EQ(Status(result), 200);
    const Json list = Json::parse(result->body);
    // Both channels, in the order they were added: Tower first with vox on, Ground with it off.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("name"), "Tower");
    EXPECT_EQ(list[0].at("vox"), true);
    EXPECT_EQ(list[1].at("vox"), false);
    for (const char* field : {"name", "device", "side", "state", "levelDb", "thresholdDb", "vox", "rec", "alarms"})
        EXPECT_TRUE(list[0].contains(field)) << field;
}

TEST_F(WebApiTest, PageFilesAreServedWithTheSecurityHeaders)
{
    // No session: the page files are open to anyone.
    httplib::Client raw("127.0.0.1", Port());
    const httplib::Result page = raw.Get("/");
    ASSERT_EQ(Status(page), 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const TWebAsset* asset = FindWebAsset("index.html");
    ASSERT_NE(asset, nullptr);
    // The page is the embedded index.html, byte for byte.
    EXPECT_EQ(page->body, asset->data);
    EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'self'"));
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // A missing page file gives 404.
    EXPECT_EQ(Status(raw.Get("/nothing.js")), 404);
    const httplib::Result unknown = raw.Get("/api/nothing");
    ASSERT_EQ(Status(unknown), 404);
    // An unknown API path also gives 404, but typed as JSON.
    EXPECT_EQ(unknown->get_header_value("Content-Type"), "application/json");
    const httplib::Result api = raw.Get("/api/calls");
    ASSERT_EQ(Status(api), 401);
    // Even a refused API answer carries no-store, nosniff and a JSON type.
    EXPECT_EQ(api->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(api->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
}

} // namespace
} // namespace web_test
