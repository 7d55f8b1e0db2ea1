// /metrics for a Prometheus server, on a listener of its own ([metrics]
// port) or among the call browser's routes. No session: a scraper has no
// login; with a token set, the request must carry it as a bearer token.
#pragma once

#include "web/WebRoutes.h"

#include <string>

class TMetrics;
namespace httplib {
struct Response;
}

class TWebMetrics : public TWebRoutes {
public:
    // `metrics` outlives the routes; an empty `token` asks for none.
    TWebMetrics(const TMetrics& metrics, std::string token);

    // /metrics; every other path is not found.
    void Install(httplib::Server& server) override;

    // The answer to GET /metrics: 401 without the token when one is set,
    // else the exposition.
    static void Answer(const TMetrics& metrics, const std::string& token, const httplib::Request& req,
                       httplib::Response& res);

private:
    const TMetrics& metrics_;
    std::string token_;
};
