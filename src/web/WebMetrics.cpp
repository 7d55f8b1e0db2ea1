#include "web/WebMetrics.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsText.h"

#include <httplib.h>
#include <openssl/crypto.h>

TWebMetrics::TWebMetrics(const TMetrics& metrics, std::string token) : metrics_(metrics), token_(std::move(token)) {}

void TWebMetrics::Install(httplib::Server& server)
{
    // A scrape is a GET with headers and no body.
    server.set_payload_max_length(1024);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(30);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        if (requestRead)
            requestRead(req);
        Answer(metrics_, token_, req, res);
    });
}

void TWebMetrics::Answer(const TMetrics& metrics, const std::string& token, const httplib::Request& req,
                         httplib::Response& res)
{
    if (!token.empty()) {
        const std::string expected = "Bearer " + token;
        const std::string given = req.get_header_value("Authorization");
        // Compared in constant time, so that the answer's timing tells
        // nothing of how much of a guess was right.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer realm=\"kestrova\"");
            res.set_content("unauthorized\n", "text/plain; charset=utf-8");
            return;
        }
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(metrics.Exposition(), kMetricsContentType);
}
