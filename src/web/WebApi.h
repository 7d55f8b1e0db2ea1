// The JSON API of the web call browser and the page's files: the handlers
// that a web server (or the fuzz target) installs on its HTTP server. Every
// handler checks the session cookie, the role, and for a change the CSRF
// header; call ids are looked up in the index and nowhere else, so nothing
// a client sends becomes a path on the disk.
// /metrics, when given the metrics, asks no session: only the bearer token
// if one is set (TWebMetrics).
#pragma once

#include "recording/RecordingEvents.h"
#include "web/LoginThrottle.h"
#include "web/Peaks.h"
#include "web/Sessions.h"
#include "web/WebBoard.h"
#include "web/WebRoutes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

class TCallIndex;
class TMetrics;
class TChannelControl;
struct TCallRow;
struct TAuditEntry;

inline constexpr const char* kSessionCookie = "kestrova_session";
inline constexpr const char* kCsrfHeader = "X-CSRF-Token";

struct TWebApiSettings {
    std::string indexTarget;  // what OpenCallIndex takes
    std::string station;      // this recorder's calls only
    std::string workDir;      // absolute: the index's relative paths start here
    bool tls = false;         // the cookie is marked Secure
    std::size_t maxStreams = 100;  // open event streams
    int maxExportCalls = 200;
    std::size_t maxBody = 64 * 1024;
    // How long a finished recording may take to reach the index before the
    // event streams give up on telling of it.
    std::chrono::milliseconds callWait = std::chrono::seconds(30);
    // /metrics, without a session (nullptr: not served), and the bearer
    // token's SHA-256 it asks for when set. The metrics outlive the API.
    const TMetrics* metrics = nullptr;
    std::string metricsTokenSha256;
};

class TWebApi : public TWebRoutes {
public:
    // `control` steers VOX and REC (nullptr: no channels); `board` has the
    // channels' states. Both outlive the API.
    TWebApi(TWebApiSettings settings, TChannelBoard& board, TChannelControl* control);
    ~TWebApi() override; // Stop()

    TWebApi(const TWebApi&) = delete;
    TWebApi& operator=(const TWebApi&) = delete;

    // The routes, limits and headers on `server`.
    void Install(httplib::Server& server) override;
    // Ends the event streams and the call feed; later requests get 503.
    void Stop() override;
    // The clock of sessions and the login throttle; tests move it.
    std::function<TWebClock::time_point()> now = [] { return TWebClock::now(); };

    TSessionStore sessions;
    TLoginThrottle throttle;
    TPeaksCache peaks;

    const TWebApiSettings& Settings() const { return settings_; }

private:
    class TIndexPool;
    struct TCaller;

    // The checks every API handler shares; nullopt when the answer (401,
    // 403, 503) has been given.
    std::optional<TCaller> Admit(const httplib::Request& req, httplib::Response& res, TRole role, bool change);

    void Login(const httplib::Request& req, httplib::Response& res);
    void Logout(const httplib::Request& req, httplib::Response& res);
    void Session(const httplib::Request& req, httplib::Response& res);
    void Calls(const httplib::Request& req, httplib::Response& res);
    void Call(const httplib::Request& req, httplib::Response& res);
    void Audio(const httplib::Request& req, httplib::Response& res);
    void Peaks(const httplib::Request& req, httplib::Response& res);
    void Protect(const httplib::Request& req, httplib::Response& res);
    void Export(const httplib::Request& req, httplib::Response& res);
    void Channels(const httplib::Request& req, httplib::Response& res);
    void Switch(const httplib::Request& req, httplib::Response& res);
    void Events(const httplib::Request& req, httplib::Response& res);
    void Audit(const httplib::Request& req, httplib::Response& res);
    void Users(const httplib::Request& req, httplib::Response& res);
    void Asset(const httplib::Request& req, httplib::Response& res);

    // This station's row of `id`; nullopt when there is none (or no index).
    std::optional<TCallRow> FindCall(std::int64_t id);
    // The recording's file as the disk knows it.
    std::string FileOf(const TCallRow& row) const;
    // The audit trail and the event log.
    void Record(const TCaller& caller, const std::string& action, const std::string& subject,
                const std::string& detail = {});
    void Record(TAuditEntry entry);

    // Finished recordings, told to the event streams once they are indexed.
    void FeedLoop();

    TWebApiSettings settings_;
    TChannelBoard& board_;
    TChannelControl* control_;
    std::unique_ptr<TIndexPool> index_;
    std::atomic<bool> stopped_{false};

    std::mutex feedMutex_;
    std::condition_variable feedChanged_;
    std::deque<std::string> finished_; // files, as the recorder named them
    bool feedStop_ = false;
    std::thread feedThread_;
    std::unique_ptr<TRecordingEventSubscription> subscription_;
};
