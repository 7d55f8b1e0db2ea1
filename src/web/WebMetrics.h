// /metrics for a Prometheus server, on a listener of its own ([metrics]
// port) or among the call browser's routes. No session: a scraper has no
// login; with a token set, the request must carry it as a bearer token.
// Only the token's SHA-256 is kept (settings.ini has no more either).
#pragma once

#include "web/WebRoutes.h"

#include <string>
#include <string_view>

class TMetrics;
namespace httplib {
struct Response;
}

// The SHA-256 of `text` in lower-case hex, as [metrics] tokenSha256 keeps it.
std::string MetricsTokenSha256(std::string_view text);

class TWebMetrics : public TWebRoutes {
public:
    // `metrics` outlives the routes; `tokenSha256` is the token's SHA-256
    // in hex, empty when none is asked for.
    TWebMetrics(const TMetrics& metrics, std::string tokenSha256);

    // /metrics; every other path is not found.
    void Install(httplib::Server& server) override;

    // The answer to GET /metrics: 401 without the token when one is set,
    // else the exposition.
    static void Answer(const TMetrics& metrics, const std::string& tokenSha256, const httplib::Request& req,
                       httplib::Response& res);

private:
    const TMetrics& metrics_;
    std::string tokenSha256_;
};
