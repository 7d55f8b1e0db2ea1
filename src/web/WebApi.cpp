/*
 * Serves the web call browser's HTTP API and its compiled-in page over cpp-httplib. Install
 * registers the routes, and each handler except Login and Asset checks the caller through Admit
 * before touching the call index. Index connections come from TIndexPool, which lends one per use
 * and keeps a few idle ones for later requests. Logins create in-memory sessions whose cookie and
 * CSRF token Admit checks, and actions go through Record into the log and the index's audit trail.
 * A background thread fed by finished-recording events waits for each new file to appear in the
 * index and broadcasts it to the event streams. Stop ends that thread and closes the streams.
 */
#include "web/WebApi.h"

#include "channels/ChannelsObjects.h"
#include "config/Conf.h"
#include "index/CallIndex.h"
#include "index/LocalTime.h"
#include "platform/EventLog.h"
#include "recall/CallExport.h"
#include "recording/RecChannel.h"
#include "remote/ChannelControl.h"
#include "remote/RemoteWatch.h"
#include "shell/CallSearch.h"
#include "storage/CallIndexWriter.h"
#include "web/Password.h"
#include "web/WebAssets.h"
#include "web/WebMetrics.h"
#include "web/WebJson.h"
#include "web/WebRange.h"
#include "web/WebServer.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <vector>

namespace {

using httplib::Request;
using httplib::Response;

void Answer(Response& res, int status, const TJson& body)
{
    res.status = status;
    res.set_content(JsonText(body), "application/json");
}

// Every error body is an object with a single "error" string; the error handler in Install gives
// library-made errors the same shape.
void Fail(Response& res, int status, const std::string& message)
{
    Answer(res, status, TJson{{"error", message}});
}

// A whole number in [low, high]; nullopt for anything else.
std::optional<std::int64_t> Whole(const std::string& text, std::int64_t low, std::int64_t high)
{
    // from_chars accepts no leading space or '+', and the end-pointer test rejects trailing text.
    // So "42" gives 42, while "42x", " 42" and "+42" give nullopt; an overflow sets ec and is
    // refused too.
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

// The query parameter `name` as a whole number: `fallback` when absent,
// nullopt when present but no number in range.
std::optional<std::int64_t> IntParam(const Request& req, const char* name, std::int64_t fallback, std::int64_t low,
                                     std::int64_t high)
{
    // For example, limit=0 with low 1 gives nullopt and the caller answers 400, while a request
    // without limit gets the fallback.
    if (!req.has_param(name))
        return fallback;
    return Whole(req.get_param_value(name), low, high);
}

// The value of our session cookie among the request's cookies.
std::string SessionToken(const Request& req)
{
    // Each Cookie header is split at ';' and leading spaces are trimmed, so "theme=dark;
    // <name>=abc" yields "abc". The first match wins, and an empty result makes Admit answer 401.
    const std::string prefix = std::string(kSessionCookie) + "=";
    const auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            const std::size_t end = rest.find(';');
            std::string_view part = rest.substr(0, end);
            while (!part.empty() && part.front() == ' ')
                part.remove_prefix(1);
            if (part.starts_with(prefix))
                return std::string(part.substr(prefix.size()));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    return {};
}

// Compares without leaving the length of the common beginning in the time.
bool SameSecret(const std::string& a, const std::string& b)
{
    // An empty pair never matches, so a missing CSRF header cannot pass against an empty token.
    if (a.size() != b.size() || a.empty())
        return false;
    // Differences are OR-ed over every byte, so the loop runs the full length wherever the first
    // mismatch lies.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

TJson CallJson(const TCallRow& row)
{
    // side 0 is reported as "left" and any other value as "right". Start and end are formatted
    // with their own stored offsets.
    return {
        {"id", row.id},
        {"station", row.station},
        {"channel", row.channel},
        {"device", row.device},
        {"side", row.side == 0 ? "left" : "right"},
        {"start", FormatLocalTime(row.startUtc, row.startOffsetMin)},
        {"end", FormatLocalTime(row.endUtc, row.endOffsetMin)},
        {"startUtc", row.startUtc},
        {"offsetMin", row.startOffsetMin},
        {"seconds", row.seconds},
        {"peakDb", row.peakDb},
        {"format", row.format},
        {"bitRate", row.bitRate},
        {"sampleRate", row.sampleRate},
        {"path", row.path},
        {"size", row.size},
        {"sha256", row.sha256},
        {"recordingId", row.recordingId},
        {"part", row.part},
        {"state", CallStateName(row.state)},
        {"protected", row.isProtected},
        {"info", row.info},
    };
}

std::string ContentTypeOf(std::string_view name)
{
    // Chosen by suffix alone; an unlisted suffix is sent as application/octet-stream.
    const auto ends = [name](std::string_view tail) { return name.ends_with(tail); };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    if (ends(".ico"))
        return "image/x-icon";
    if (ends(".json"))
        return "application/json";
    if (ends(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

// A file name for Content-Disposition: ASCII letters, digits and a few
// marks; the rest becomes '_'.
std::string PlainFileName(const std::string& path)
{
    // Only the last path part is kept, and every other character becomes '_', so "Ab c#1.wav"
    // becomes "Ab_c_1.wav" and no quote can reach the header. A path with no file name part gives
    // "call".
    std::string name = std::filesystem::path(path).filename().string();
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    return name.empty() ? std::string("call") : name;
}

// An open file, shared by the content provider of one answer.
class TOpenFile {
public:
    // The descriptor is closed once, when the last shared_ptr held by a content provider goes.
    // Copying is deleted so that no second owner can close it again.
    explicit TOpenFile(int fd) : fd_(fd) {}
    ~TOpenFile() { ::close(fd_); }
    TOpenFile(const TOpenFile&) = delete;
    TOpenFile& operator=(const TOpenFile&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

// `length` bytes of `file` from `start` to `sink`, in pieces.
bool SendFilePart(const TOpenFile& file, std::uint64_t start, std::size_t length, httplib::DataSink& sink)
{
    // Sends at most one 64 KiB buffer per call, and the library calls again with a larger offset
    // until all is out: 200000 bytes go as 65536, 65536, 65536 and 3392. pread leaves the
    // descriptor's position alone. A read of zero or an error returns false and ends the answer.
    char buffer[64 * 1024];
    const std::size_t want = std::min(length, sizeof buffer);
    const ssize_t got = ::pread(file.Fd(), buffer, want, static_cast<off_t>(start));
    if (got <= 0)
        return false;
    return sink.write(buffer, static_cast<std::size_t>(got));
}

// Allows content only from this server, images also from data: URLs, and forbids plugins, a base
// element and framing.
const char kSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; media-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

} // namespace

// ---------------------------------------------------------------- the index

// Open indexes for the handlers: one per request at a time, kept for the
// next one, so that a PostgreSQL server is not connected to at every click.
class TWebApi::TIndexPool {
public:
    explicit TIndexPool(std::string target) : target_(std::move(target)) {}

    // Gives the index back to the pool on destruction unless the lease is empty or marked failed.
    // An empty lease is how Take reports that there is no index yet, so callers test both the
    // pointer and the lease.
    class TLease {
    public:
        TLease(TIndexPool& pool, std::unique_ptr<TCallIndex> index) : pool_(pool), index_(std::move(index)) {}
        ~TLease()
        {
            if (index_ && !failed)
                pool_.GiveBack(std::move(index_));
        }
        TLease(const TLease&) = delete;
        TLease& operator=(const TLease&) = delete;
        TCallIndex* operator->() const { return index_.get(); }
        explicit operator bool() const { return index_ != nullptr; }
        bool failed = false; // an error: the connection is not kept

    private:
        TIndexPool& pool_;
        std::unique_ptr<TCallIndex> index_;
    };

    // An index, or none while the recorder has made none yet. Throws
    // TIndexError when it cannot be opened.
    std::unique_ptr<TLease> Take()
    {
        {
            std::lock_guard guard(mutex_);
            // A kept index is reused first, under the lock. A new one is opened outside the lock,
            // so a slow connection does not hold up other requests.
            if (!idle_.empty()) {
                std::unique_ptr<TCallIndex> index = std::move(idle_.back());
                idle_.pop_back();
                return std::make_unique<TLease>(*this, std::move(index));
            }
        }
        std::error_code error;
        // A file target that does not exist yet gives an empty lease; a PostgreSQL target is
        // always opened.
        if (!IsPostgresTarget(target_) && !std::filesystem::exists(target_, error))
            return std::make_unique<TLease>(*this, nullptr);
        std::unique_ptr<TCallIndex> index = OpenCallIndex(target_, TIndexAccess::ReadWrite);
        // Schema version 0 means no schema has been set up yet. The opened index is destroyed here
        // instead of being pooled.
        if (index->SchemaVersion() == 0)
            return std::make_unique<TLease>(*this, nullptr);
        return std::make_unique<TLease>(*this, std::move(index));
    }

private:
    void GiveBack(std::unique_ptr<TCallIndex> index)
    {
        std::lock_guard guard(mutex_);
        // At most kKept idle indexes are kept; any further one given back is destroyed, which
        // closes its connection.
        if (idle_.size() < kKept)
            idle_.push_back(std::move(index));
    }

    static constexpr std::size_t kKept = 8;
    const std::string target_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<TCallIndex>> idle_;
};

struct TWebApi::TCaller {
    // The admitted session carries the role refreshed from the index; the address is the one
    // written into audit entries.
    TSession session;
    std::string address;
};

// ---------------------------------------------------------------- TWebApi

TWebApi::TWebApi(TWebApiSettings settings, TChannelBoard& board, TChannelControl* control)
    : settings_(std::move(settings)), board_(board), control_(control),
      index_(std::make_unique<TIndexPool>(settings_.indexTarget))
{
    // The feed thread starts before the subscription, so any file the subscription queues has a
    // consumer.
    feedThread_ = std::thread([this] { FeedLoop(); });
    subscription_ = std::make_unique<TRecordingEventSubscription>([this](const TRecordingEvent& event) {
        if (event.kind != TRecordingEventKind::Finished)
            return;
        {
            std::lock_guard guard(feedMutex_);
            // At most 1000 files wait. Events beyond that are dropped, and their calls are never
            // broadcast.
            if (finished_.size() < 1000)
                finished_.push_back(event.file);
        }
        feedChanged_.notify_all();
    });
}

TWebApi::~TWebApi()
{
    Stop();
}

void TWebApi::Stop()
{
    // From here on, Admit, Login and the event streams refuse work. Resetting the subscription
    // stops new files from reaching finished_.
    stopped_ = true;
    subscription_.reset();
    {
        // feedStop_ is set under the mutex, so FeedLoop cannot test it and start waiting just
        // after the notification has gone out.
        std::lock_guard guard(feedMutex_);
        feedStop_ = true;
    }
    feedChanged_.notify_all();
    if (feedThread_.joinable())
        feedThread_.join();
    // Closing the board's queues lets open event streams see Closed and end.
    board_.CloseAll();
}

void TWebApi::Install(httplib::Server& server)
{
    // Longer bodies are refused by the library with 413, which the error handler turns into JSON
    // under /api/.
    server.set_payload_max_length(settings_.maxBody);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    httplib::Headers headers{
        {"Content-Security-Policy", kSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
    };
    // Strict-Transport-Security is sent only when serving TLS; the other headers go on every
    // answer.
    if (settings_.tls)
        headers.emplace("Strict-Transport-Security", "max-age=31536000");
    server.set_default_headers(headers);

    server.set_pre_routing_handler([](const Request& req, Response&) {
        // Ranges are the audio handler's business alone: the library would
        // otherwise cut every answer, JSON and errors too.
        const_cast<Request&>(req).ranges.clear();
        // Unhandled lets routing go on to the registered handlers.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every /api/ answer, errors included, is marked no-store.
    server.set_post_routing_handler([](const Request& req, Response& res) {
        if (req.path.starts_with("/api/"))
            res.set_header("Cache-Control", "no-store");
    });
    server.set_error_handler([](const Request& req, Response& res) {
        // Answers that already have a body, such as those from Fail, are left alone. Only bodiless
        // library errors under /api/ get a JSON body.
        if (!res.body.empty())
            return;
        if (req.path.starts_with("/api/")) {
            const int status = res.status;
            Fail(res, status, status == 404 ? "not found" : status == 413 ? "too large" : "bad request");
        }
    });
    // An exception escaping any handler is logged with its message; the client gets only a generic
    // 500.
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        LogEvent(TLogLevel::Warning, "Web: " + what);
        Fail(res, 500, "internal error");
    });

    // Wraps a member handler so that requestRead, when set, sees each request before the handler
    // runs.
    const auto route = [this](void (TWebApi::*handler)(const Request&, Response&)) {
        return [this, handler](const Request& req, Response& res) {
            if (requestRead)
                requestRead(req);
            (this->*handler)(req, res);
        };
    };
    server.Post("/api/login", route(&TWebApi::Login));
    server.Post("/api/logout", route(&TWebApi::Logout));
    server.Get("/api/session", route(&TWebApi::Session));
    server.Get("/api/calls", route(&TWebApi::Calls));
    server.Get("/api/calls/export", route(&TWebApi::Export));
    // At most 18 digits, so any matching id fits in int64, whose largest value has 19 digits.
    server.Get(R"(/api/calls/(\d{1,18}))", route(&TWebApi::Call));
    server.Get(R"(/api/calls/(\d{1,18})/audio)", route(&TWebApi::Audio));
    server.Get(R"(/api/calls/(\d{1,18})/peaks)", route(&TWebApi::Peaks));
    server.Post(R"(/api/calls/(\d{1,18})/(protect|unprotect))", route(&TWebApi::Protect));
    server.Get("/api/channels", route(&TWebApi::Channels));
    // The channel name is 1 to 200 characters other than '/'. Whether it exists is decided by the
    // channel set in Switch.
    server.Post(R"(/api/channels/([^/]{1,200})/(vox|rec))", route(&TWebApi::Switch));
    server.Get("/api/events", route(&TWebApi::Events));
    server.Get("/api/audit", route(&TWebApi::Audit));
    server.Get("/api/users", route(&TWebApi::Users));
    if (settings_.metrics) {
        server.Get("/metrics", [this](const Request& req, Response& res) {
            if (requestRead)
                requestRead(req);
            // No session check here; the metrics token hash is handed on to TWebMetrics with the
            // request.
            TWebMetrics::Answer(*settings_.metrics, settings_.metricsTokenSha256, req, res);
        });
    }
    // Only the names of the compiled-in files are looked for.
    server.Get(R"(/([A-Za-z0-9_.\-/]{0,200}))", route(&TWebApi::Asset));
}

// Checks run in order: stopping, session cookie, account in the index, CSRF header for changes,
// then role. When there is no index yet, the account stays empty and the caller is logged out like
// a deleted user. An index error answers 503.
std::optional<TWebApi::TCaller> TWebApi::Admit(const Request& req, Response& res, TRole role, bool change)
{
    if (stopped_) {
        Fail(res, 503, "stopping");
        return std::nullopt;
    }
    const std::string token = SessionToken(req);
    std::optional<TSession> session;
    if (!token.empty())
        session = sessions.Touch(token, now());
    if (!session) {
        Fail(res, 401, "not logged in");
        return std::nullopt;
    }
    // The account may have gone, or changed its role, since the login (the
    // user commands run in another process): the index has the last word.
    std::optional<std::pair<TUser, std::string>> account;
    try {
        if (auto index = index_->Take(); index && *index)
            account = (*index)->FindUser(session->user);
    } catch (const TIndexError& error) {
        LogEvent(TLogLevel::Warning, std::string("Web: ") + error.what());
        Fail(res, 503, "the call index cannot be reached");
        return std::nullopt;
    }
    if (!account) {
        // Every session of that user ends, not only this one.
        sessions.DropUser(session->user);
        Fail(res, 401, "not logged in");
        return std::nullopt;
    }
    // The role from the index replaces the one stored at login, so a role change applies from the
    // next request.
    session->role = account->first.role;
    if (change && !SameSecret(req.get_header_value(kCsrfHeader), session->csrf)) {
        Fail(res, 403, "bad CSRF token");
        return std::nullopt;
    }
    // Compares by TRole's declared order: the caller passes when their role is not below the one
    // required.
    if (session->role < role) {
        Fail(res, 403, "forbidden");
        return std::nullopt;
    }
    return TCaller{*session, req.remote_addr};
}

// ---- accounts

void TWebApi::Login(const Request& req, Response& res)
{
    // Login cannot go through Admit, so it repeats the stop check itself and relies on the Origin
    // check below instead of a CSRF token.
    if (stopped_)
        return Fail(res, 503, "stopping");
    // A page of another site must not log the browser in here.
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        const std::string own = std::string(settings_.tls ? "https://" : "http://") + req.get_header_value("Host");
        if (origin != own)
            return Fail(res, 403, "foreign origin");
    }
    const std::string address = req.remote_addr;
    const TWebClock::time_point at = now();
    // The throttle is asked before the body is read, so a blocked address costs no hashing.
    if (throttle.Blocked(address, at))
        return Fail(res, 429, "too many failed logins");
    std::string user;
    std::string password;
    try {
        const TJson body = TJson::parse(req.body);
        user = body.at("user").get<std::string>();
        password = body.at("password").get<std::string>();
    } catch (const std::exception&) {
        return Fail(res, 400, "expected {\"user\":…,\"password\":…}");
    }
    // Bounds the lookup and the hash: a user name of 1 to 200 bytes and a password of up to 1024.
    if (user.empty() || user.size() > 200 || password.size() > 1024)
        return Fail(res, 400, "bad user or password");

    std::optional<std::pair<TUser, std::string>> account;
    try {
        if (auto index = index_->Take(); index && *index)
            account = (*index)->FindUser(user);
    } catch (const TIndexError& error) {
        LogEvent(TLogLevel::Warning, std::string("Web: login: ") + error.what());
        return Fail(res, 503, "the call index cannot be reached");
    }
    // An unknown name costs as much time as a wrong password.
    static const std::string dummy = HashPassword("not a password of anybody");
    // VerifyPassword comes before the test of account, so it runs even for an unknown name. The &&
    // then refuses that case whatever the check against the dummy hash returned.
    const bool good = VerifyPassword(account ? account->second : dummy, password) && account;
    if (!good) {
        // Failure returns true when this failure puts the address under a block, which is logged
        // once.
        if (throttle.Failure(address, at))
            LogEvent(TLogLevel::Warning, "Web: logins from " + address + " refused for a while after failures");
        TAuditEntry entry;
        entry.user = user;
        entry.address = address;
        entry.action = "login-failed";
        Record(std::move(entry));
        return Fail(res, 401, "wrong user or password");
    }
    throttle.Success(address);
    const TSession session = sessions.Create(account->first.name, account->first.role, address, at);
    // HttpOnly hides the token from page scripts, SameSite=Strict keeps it off requests started by
    // other sites, and Secure is added under TLS.
    std::string cookie = std::string(kSessionCookie) + "=" + session.token + "; HttpOnly; SameSite=Strict; Path=/";
    if (settings_.tls)
        cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    Record(TCaller{session, address}, "login", "");
    // The page gets the CSRF token here and from Session, and must send it in kCsrfHeader on each
    // state-changing request.
    Answer(res, 200, {{"user", session.user}, {"role", RoleName(session.role)}, {"csrf", session.csrf}});
}

void TWebApi::Logout(const Request& req, Response& res)
{
    const std::optional<TCaller> caller = Admit(req, res, TRole::Listener, true);
    if (!caller)
        return;
    sessions.Drop(caller->session.token);
    // An empty value with Max-Age=0 and the same attributes makes the browser drop the cookie.
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0" +
                                     (settings_.tls ? "; Secure" : ""));
    Record(*caller, "logout", "");
    Answer(res, 200, TJson::object());
}

void TWebApi::Session(const Request& req, Response& res)
{
    const std::optional<TCaller> caller = Admit(req, res, TRole::Listener, false);
    if (!caller)
        return;
    const TSession& session = caller->session;
    Answer(res, 200, {{"user", session.user}, {"role", RoleName(session.role)}, {"csrf", session.csrf}});
}

void TWebApi::Users(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Admin, false))
        return;
    TJson list = TJson::array();
    if (auto index = index_->Take(); index && *index)
        for (const TUser& user : (*index)->Users())
            list.push_back({{"name", user.name}, {"role", RoleName(user.role)}, {"createdUtc", user.createdUtc}});
    Answer(res, 200, list);
}

void TWebApi::Audit(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Admin, false))
        return;
    TAuditQuery query;
    query.user = req.get_param_value("user");
    query.action = req.get_param_value("action");
    // Either bound may be absent; a present but unreadable one is a 400. The first letter picks
    // the field that is set.
    for (const char* name : {"from", "to"}) {
        if (req.get_param_value(name).empty())
            continue;
        const std::optional<std::int64_t> time = ParseLocalTime(req.get_param_value(name));
        if (!time)
            return Fail(res, 400, std::string("bad time in ") + name);
        (name[0] == 'f' ? query.fromUtc : query.toUtc) = *time;
    }
    const std::optional<std::int64_t> limit = IntParam(req, "limit", 200, 1, 1000);
    const std::optional<std::int64_t> offset = IntParam(req, "offset", 0, 0, 1000000000);
    if (!limit || !offset)
        return Fail(res, 400, "bad limit or offset");
    query.limit = static_cast<int>(*limit);
    query.offset = static_cast<int>(*offset);
    TJson list = TJson::array();
    if (auto index = index_->Take(); index && *index) {
        for (const TAuditEntry& entry : (*index)->FindAudit(query)) {
            const std::time_t at = static_cast<std::time_t>(entry.atUtc);
            // The offset is taken from the local zone at each entry's own instant, so entries on
            // both sides of a daylight-saving change show their own offsets. tm_gmtoff 7200
            // seconds gives 120 minutes.
            std::tm local{};
            ::localtime_r(&at, &local);
            list.push_back({{"id", entry.id},
                            {"at", FormatLocalTime(entry.atUtc, static_cast<int>(local.tm_gmtoff / 60))},
                            {"atUtc", entry.atUtc},
                            {"station", entry.station},
                            {"user", entry.user},
                            {"address", entry.address},
                            {"action", entry.action},
                            {"subject", entry.subject},
                            {"detail", entry.detail}});
        }
    }
    Answer(res, 200, list);
}

void TWebApi::Record(const TCaller& caller, const std::string& action, const std::string& subject,
                     const std::string& detail)
{
    TAuditEntry entry;
    entry.user = caller.session.user;
    entry.address = caller.address;
    entry.action = action;
    entry.subject = subject;
    entry.detail = detail;
    Record(std::move(entry));
}

void TWebApi::Record(TAuditEntry entry)
{
    // Both overloads get the station and wall-clock time here.
    entry.station = settings_.station;
    entry.atUtc = static_cast<std::int64_t>(std::time(nullptr));
    std::string line = "Web: " + QuoteField(entry.user) + " from " + entry.address + ": " + entry.action;
    if (!entry.subject.empty())
        line += " " + QuoteField(entry.subject);
    if (!entry.detail.empty())
        line += " " + QuoteField(entry.detail);
    // The log line is written before the index is tried, so an action is logged even when the
    // audit trail cannot be written. An index error is only logged and never fails the request.
    LogEvent(entry.action == "login-failed" ? TLogLevel::Warning : TLogLevel::Info, line);
    try {
        auto index = index_->Take();
        if (index && *index)
            (*index)->AppendAudit(entry);
        else
            LogEvent(TLogLevel::Warning, "Web: no call index for the audit trail");
    } catch (const TIndexError& error) {
        LogEvent(TLogLevel::Warning, std::string("Web: audit trail: ") + error.what());
    }
}

// ---- calls

std::optional<TCallRow> TWebApi::FindCall(std::int64_t id)
{
    // Searches only this station's calls, so another station's id finds nothing. Having no index
    // yet counts as no such call. A TIndexError from Find is not caught and reaches the exception
    // handler as a 500.
    TCallQuery query;
    query.id = id;
    query.station = settings_.station;
    query.limit = 1;
    auto index = index_->Take();
    if (!index || !*index)
        return std::nullopt;
    std::vector<TCallRow> rows = (*index)->Find(query);
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

std::string TWebApi::FileOf(const TCallRow& row) const
{
    const std::filesystem::path path(row.path);
    // A relative index path is taken from the working folder: "calls/a.wav" with workDir
    // "/srv/rec" gives "/srv/rec/calls/a.wav".
    return path.is_absolute() ? path.string() : (std::filesystem::path(settings_.workDir) / path).string();
}

void TWebApi::Calls(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Listener, false))
        return;
    TCallQuery query;
    query.station = settings_.station;
    const std::size_t channels = req.get_param_value_count("channel");
    // channel may repeat; more than 200 are refused before any is read, and empty values are
    // skipped.
    if (channels > 200)
        return Fail(res, 400, "too many channels");
    for (std::size_t i = 0; i < channels; ++i)
        if (const std::string name = req.get_param_value("channel", i); !name.empty())
            query.channels.push_back(name);
    for (const char* name : {"from", "to"}) {
        if (req.get_param_value(name).empty())
            continue;
        const std::optional<std::int64_t> time = ParseLocalTime(req.get_param_value(name));
        if (!time)
            return Fail(res, 400, std::string("bad time in ") + name);
        (name[0] == 'f' ? query.fromUtc : query.toUtc) = *time;
    }
    if (const std::string min = req.get_param_value("min"); !min.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(min.c_str(), &end);
        // strtod must consume the whole text. !(seconds >= 0) rejects negatives and NaN, since
        // every comparison with NaN is false. So "min=nan" is a 400, and "min=2.5" sets minSeconds
        // to 2.5.
        if (end != min.c_str() + min.size() || !(seconds >= 0) || seconds > 1e9)
            return Fail(res, 400, "bad min");
        query.minSeconds = seconds;
    }
    query.text = req.get_param_value("text");
    if (query.text.size() > 200)
        return Fail(res, 400, "text too long");
    // Defaults to 100 rows from offset 0. Without an index yet, the answer is an empty list.
    const std::optional<std::int64_t> limit = IntParam(req, "limit", 100, 1, 1000);
    const std::optional<std::int64_t> offset = IntParam(req, "offset", 0, 0, 1000000000);
    if (!limit || !offset)
        return Fail(res, 400, "bad limit or offset");
    query.limit = static_cast<int>(*limit);
    query.offset = static_cast<int>(*offset);
    TJson list = TJson::array();
    if (auto index = index_->Take(); index && *index)
        for (const TCallRow& row : (*index)->Find(query))
            list.push_back(CallJson(row));
    Answer(res, 200, list);
}

void TWebApi::Call(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Listener, false))
        return;
    // The route already ensures digits; Whole additionally rejects 0.
    const std::optional<std::int64_t> id = Whole(req.matches[1], 1, INT64_MAX);
    const std::optional<TCallRow> row = id ? FindCall(*id) : std::nullopt;
    if (!row)
        return Fail(res, 404, "no such call");
    Answer(res, 200, CallJson(*row));
}

void TWebApi::Audio(const Request& req, Response& res)
{
    const std::optional<TCaller> caller = Admit(req, res, TRole::Listener, false);
    if (!caller)
        return;
    const std::optional<std::int64_t> id = Whole(req.matches[1], 1, INT64_MAX);
    const std::optional<TCallRow> row = id ? FindCall(*id) : std::nullopt;
    // Only a Kept call has a file to send. Any other state answers as if the call did not exist.
    if (!row || row->state != TCallState::Kept)
        return Fail(res, 404, "no such call");
    // O_NONBLOCK keeps the open from hanging on a FIFO, and fstat then refuses anything but a
    // regular file. The descriptor is owned by file at once, so each early return closes it.
    const int fd = ::open(FileOf(*row).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return Fail(res, 404, "the file is gone");
    auto file = std::make_shared<TOpenFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return Fail(res, 404, "the file is gone");
    const auto size = static_cast<std::uint64_t>(info.st_size);

    // For size 1000 and "bytes=100-199", the answer is 206 with length 100 and Content-Range
    // "bytes 100-199/1000". With no Range header, the answer is 200 with the whole file.
    const TByteRange range = ParseByteRange(req.get_header_value("Range"), size);
    res.set_header("Accept-Ranges", "bytes");
    if (range.kind == TByteRange::TKind::Unsatisfiable) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return Fail(res, 416, "range not satisfiable");
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (range.kind == TByteRange::TKind::Part) {
        first = range.first;
        length = range.last - range.first + 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                            "/" + std::to_string(size));
    } else {
        res.status = 200;
    }
    // download=1 only adds an attachment name; the bytes are the same.
    const bool download = req.get_param_value("download") == "1";
    if (download) {
        const std::string name = PlainFileName(row->path);
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    // A player asks for many ranges of one call: the listening is recorded
    // once, when it starts at the beginning.
    if (first == 0 && req.method != "HEAD")
        Record(*caller, download ? "download" : "play", std::to_string(row->id), row->path);
    // The bulkAnswer hook, when set, runs once the answer is known to be a file transfer.
    if (bulkAnswer)
        bulkAnswer();
    // Any format other than mp3 is labelled WAV.
    const std::string type = row->format == "mp3" ? "audio/mpeg" : "audio/wav";
    // The provider holds the shared file, so the descriptor lives as long as the library keeps the
    // provider; each library offset is shifted by first.
    res.set_content_provider(static_cast<std::size_t>(length), type,
                             [file, first](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
                                 return SendFilePart(*file, first + offset, left, sink);
                             });
}

void TWebApi::Peaks(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Listener, false))
        return;
    // n, the bucket count, defaults to 800 and must lie in 1 to 4000.
    const std::optional<std::int64_t> buckets = IntParam(req, "n", 800, 1, 4000);
    if (!buckets)
        return Fail(res, 400, "bad n");
    const std::optional<std::int64_t> id = Whole(req.matches[1], 1, INT64_MAX);
    const std::optional<TCallRow> row = id ? FindCall(*id) : std::nullopt;
    if (!row || row->state != TCallState::Kept)
        return Fail(res, 404, "no such call");
    std::vector<float> values;
    try {
        // Read errors become 404, with the reason only in the log.
        values = peaks.Get(FileOf(*row), static_cast<int>(*buckets));
    } catch (const std::exception& error) {
        LogEvent(TLogLevel::Warning, std::string("Web: peaks: ") + error.what());
        return Fail(res, 404, "the file cannot be read");
    }
    Answer(res, 200, {{"peaks", values}});
}

void TWebApi::Protect(const Request& req, Response& res)
{
    const std::optional<TCaller> caller = Admit(req, res, TRole::Operator, true);
    if (!caller)
        return;
    // The route allows only "protect" or "unprotect", so anything but "protect" turns protection
    // off.
    const bool on = req.matches[2] == "protect";
    const std::optional<std::int64_t> id = Whole(req.matches[1], 1, INT64_MAX);
    const std::optional<TCallRow> row = id ? FindCall(*id) : std::nullopt;
    if (!row)
        return Fail(res, 404, "no such call");
    {
        auto index = index_->Take();
        // The update is keyed by station and path. A false result, as when the row went away
        // meanwhile, is answered as 404. The lease is released in this block before Record takes
        // its own.
        if (!index || !*index || !(*index)->SetProtected(settings_.station, row->path, on))
            return Fail(res, 404, "no such call");
    }
    Record(*caller, on ? "protect" : "unprotect", std::to_string(row->id), row->path);
    // Answers the row read before the change, with only the flag updated, instead of reading it
    // again.
    TCallRow changed = *row;
    changed.isProtected = on;
    Answer(res, 200, CallJson(changed));
}

void TWebApi::Export(const Request& req, Response& res)
{
    const std::optional<TCaller> caller = Admit(req, res, TRole::Listener, false);
    if (!caller)
        return;
    const std::size_t count = req.get_param_value_count("id");
    // Every id parameter counts against maxExportCalls, duplicates included.
    if (count == 0 || count > static_cast<std::size_t>(settings_.maxExportCalls))
        return Fail(res, 400, "give 1 to " + std::to_string(settings_.maxExportCalls) + " ids");
    std::vector<TCallRow> rows;
    std::string ids;
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<std::int64_t> id = Whole(req.get_param_value("id", i), 1, INT64_MAX);
        if (!id)
            return Fail(res, 400, "bad id");
        // A repeated id is skipped, so "id=5&id=3&id=5" exports two calls and records "5,3".
        if (std::any_of(rows.begin(), rows.end(), [&](const TCallRow& row) { return row.id == *id; }))
            continue;
        std::optional<TCallRow> row = FindCall(*id);
        if (!row)
            return Fail(res, 404, "no such call: " + std::to_string(*id));
        ids += (ids.empty() ? "" : ",") + std::to_string(*id);
        rows.push_back(std::move(*row));
    }
    if (bulkAnswer)
        bulkAnswer();
    // The CSV and the zip list calls by start time, whatever order the ids came in.
    std::sort(rows.begin(), rows.end(), [](const TCallRow& a, const TCallRow& b) { return a.startUtc < b.startUtc; });
    std::ostringstream csv;
    PrintCalls(rows, TCallFormat::Csv, csv);
    // The zip is made in a file of its own and removed once it is sent.
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp replaces the X's with a unique suffix and creates the file. It is closed at once
    // because ExportCalls writes by path.
    std::string zipPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-export-XXXXXX";
    const int made = ::mkstemp(zipPath.data());
    if (made < 0)
        return Fail(res, 500, "no room for the export");
    ::close(made);
    try {
        // The export reads the files relative to the current folder, which
        // is the working folder the index's paths start from.
        ExportCalls(rows, csv.str(), zipPath);
    } catch (const std::exception& error) {
        ::unlink(zipPath.c_str());
        LogEvent(TLogLevel::Warning, std::string("Web: export: ") + error.what());
        return Fail(res, 500, "the export failed");
    }
    // Opened before the unlink, so the data stays readable through fd with no name left behind;
    // the space is freed when TOpenFile closes it.
    const int fd = ::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(zipPath.c_str()); // gone from the folder; read through the handle
    if (fd < 0)
        return Fail(res, 500, "the export failed");
    auto file = std::make_shared<TOpenFile>(fd);
    struct stat info {};
    ::fstat(fd, &info);
    // Recorded only once the zip exists, with the deduplicated ids.
    Record(*caller, "export", ids);
    res.status = 200;
    res.set_header("Content-Disposition", "attachment; filename=\"calls.zip\"");
    res.set_content_provider(static_cast<std::size_t>(info.st_size), "application/zip",
                             [file](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
                                 return SendFilePart(*file, offset, left, sink);
                             });
}

// ---- channels

void TWebApi::Channels(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Listener, false))
        return;
    res.status = 200;
    // Uses the board's current snapshot, so no channel lock is taken here.
    res.set_content(ChannelStatesJson(*board_.Current()), "application/json");
}

void TWebApi::Switch(const Request& req, Response& res)
{
    const std::optional<TCaller> caller = Admit(req, res, TRole::Operator, true);
    if (!caller)
        return;
    const std::string name = req.matches[1];
    const bool vox = req.matches[2] == "vox";
    bool on = false;
    try {
        // The body needs a boolean "on"; a string or number fails at get<bool> and answers 400.
        on = TJson::parse(req.body).at("on").get<bool>();
    } catch (const std::exception&) {
        return Fail(res, 400, "expected {\"on\":true|false}");
    }
    // Without a channel control there is nothing to switch, answered as an unknown channel.
    TConf* conf = control_ ? control_->Configuration() : nullptr;
    TChannelsObjects* channels = control_ ? control_->Channels() : nullptr;
    if (conf == nullptr || channels == nullptr)
        return Fail(res, 404, "no such channel");
    bool was = false;
    bool nowVox = false;
    bool nowRec = false;
    {
        // As a remote client's switch: both locks, in the tick's order, for
        // the few stores it takes.
        TLockGuard confGuard(conf->confLock);
        TLockGuard guard(channels->channelsLock);
        const int position = channels->IndexOfName(name);
        if (position < 0)
            return Fail(res, 404, "no such channel");
        TRecChannel& recorder = *channels->recChannels[static_cast<std::size_t>(position)];
        // A channel with a lost device cannot start manual recording. Vox may still be turned on,
        // and either switch may be turned off.
        if (!vox && on && !recorder.deviceFault.empty())
            return Fail(res, 409, "the channel's device is lost");
        std::atomic<bool>& target = vox ? recorder.voxEnabled : recorder.manualRec;
        // The old value goes into the audit detail, as in "off -> on".
        was = target;
        recorder.conf->addDate = true;
        target.store(on);
        // When neither vox nor manual recording is left on, a running recording stops here, under
        // both locks.
        if (!recorder.voxEnabled && !recorder.manualRec)
            recorder.StopRecording();
        nowVox = recorder.voxEnabled;
        nowRec = recorder.manualRec;
    }
    Record(*caller, vox ? "vox" : "rec", name, std::string(was ? "on" : "off") + " -> " + (on ? "on" : "off"));
    Answer(res, 200, {{"name", name}, {"vox", nowVox}, {"rec", nowRec}});
}

void TWebApi::Events(const Request& req, Response& res)
{
    if (!Admit(req, res, TRole::Listener, false))
        return;
    // Subscribe gives null once maxStreams streams are open, answered with 503.
    std::shared_ptr<TEventQueue> queue = board_.Subscribe(settings_.maxStreams);
    if (!queue)
        return Fail(res, 503, "too many event streams");
    res.status = 200;
    // A default time point lies in the clock's past, so the provider's first call sends channel
    // states at once.
    auto next = std::make_shared<TWebClock::time_point>(); // the next channels message: at once
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, queue, next](std::size_t, httplib::DataSink& sink) {
            // Waits for queued messages no longer than the time left to the next channel update,
            // capped at one second and never negative. With 300 ms left it waits up to 300 ms;
            // when the update is overdue it does not wait.
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(*next - TWebClock::now());
            const std::deque<std::string> messages =
                queue->Take(std::max(std::chrono::milliseconds(0), std::min(wait, std::chrono::milliseconds(1000))));
            // Returning false ends the stream, and the library then calls the release function,
            // which unsubscribes the queue.
            if (stopped_ || queue->Closed())
                return false;
            for (const std::string& message : messages)
                if (!sink.write(message.data(), message.size()))
                    return false;
            if (TWebClock::now() >= *next) {
                *next = TWebClock::now() + std::chrono::seconds(1);
                const std::string message = "event: channels\ndata: " + ChannelStatesJson(*board_.Current()) + "\n\n";
                if (!sink.write(message.data(), message.size()))
                    return false;
            }
            return true;
        },
        [this, queue](bool) { board_.Unsubscribe(queue); });
}

void TWebApi::FeedLoop()
{
    // The mutex is held only to wait and to pop. The index is searched with the mutex released, so
    // the subscription can keep adding files.
    LowerThreadPriority();
    std::unique_lock lock(feedMutex_);
    while (!feedStop_) {
        if (finished_.empty()) {
            feedChanged_.wait(lock);
            continue;
        }
        const std::string file = finished_.front();
        finished_.pop_front();
        lock.unlock();
        // The writer indexes the file on its own thread: looked for until
        // it is there.
        TCallQuery query;
        query.station = settings_.station;
        // IndexPath turns the finished file's path into the form the index stores it in.
        query.path = IndexPath(settings_.workDir, file);
        query.limit = 1;
        // Polls every 200 ms until the row appears or callWait runs out, ignoring index errors. A
        // file not indexed in time is never broadcast.
        const auto deadline = std::chrono::steady_clock::now() + settings_.callWait;
        std::optional<TCallRow> found;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            try {
                auto index = index_->Take();
                if (index && *index) {
                    std::vector<TCallRow> rows = (*index)->Find(query);
                    if (!rows.empty())
                        found = std::move(rows.front());
                }
            } catch (const TIndexError&) {
            }
            if (found)
                break;
            std::unique_lock wait(feedMutex_);
            // wait_for returns true only when feedStop_ is set, and the thread leaves at once. A
            // notification for a new file only cuts this pause short.
            if (feedChanged_.wait_for(wait, std::chrono::milliseconds(200), [this] { return feedStop_; }))
                return;
        }
        if (found)
            board_.Broadcast("event: call\ndata: " + JsonText(CallJson(*found)) + "\n\n");
        // Relocked before feedStop_ and finished_ are looked at again.
        lock.lock();
    }
}

// ---- the page

void TWebApi::Asset(const Request& req, Response& res)
{
    std::string name = req.matches[1];
    // The catch-all route also matches "api/...", so unknown API paths get a JSON 404 instead of
    // the page.
    if (name.starts_with("api/"))
        return Fail(res, 404, "not found");
    if (name.empty())
        name = "index.html";
    const TWebAsset* asset = FindWebAsset(name);
    if (asset == nullptr) {
        res.status = 404;
        res.set_content("Not found\n", "text/plain; charset=utf-8");
        return;
    }
    res.status = 200;
    // no-cache lets the browser keep the file but makes it check with the server before using it
    // again.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(asset->data.data(), asset->data.size(), ContentTypeOf(name));
}
