/*
 * Serves the Prometheus exposition on /metrics, optionally guarded by a bearer token of which only
 * the SHA-256 hex is kept. MetricsTokenSha256 hashes a presented token into that lower-case hex
 * form. Answer hashes the Authorization header's token and compares it with the stored digest in
 * constant time before sending metrics.Exposition(). Install puts tight limits on the server and
 * routes GET /metrics, through the optional requestRead callback, to Answer.
 */
#include "web/WebMetrics.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsText.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

// Only A–F are lowered, which is all a hex digest needs; any other character stays as it is.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

std::string MetricsTokenSha256(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        // The high nibble comes first, so byte 0x3c becomes "3c". The 32-byte digest gives 64
        // characters.
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

TWebMetrics::TWebMetrics(const TMetrics& metrics, std::string tokenSha256)
    : metrics_(metrics), tokenSha256_(std::move(tokenSha256))
{
}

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
        // When set, requestRead sees every request before the token check, unauthorized ones
        // included.
        if (requestRead)
            requestRead(req);
        Answer(metrics_, tokenSha256_, req, res);
    });
}

void TWebMetrics::Answer(const TMetrics& metrics, const std::string& tokenSha256, const httplib::Request& req,
                         httplib::Response& res)
{
    if (!tokenSha256.empty()) {
        static constexpr std::string_view kBearer = "Bearer ";
        const std::string header = req.get_header_value("Authorization");
        // The stored digest may be upper-case hex. Lowering it lets it match the lower-case output
        // of MetricsTokenSha256.
        const std::string expected = Lower(tokenSha256);
        // The digests are compared in constant time, so that the answer's
        // timing tells nothing of how near a guess came.
        const std::string given = header.starts_with(kBearer) ? MetricsTokenSha256(header.substr(kBearer.size())) : "";
        // A missing header, or one without the "Bearer " prefix, gives an empty string. That fails
        // the size check, so the timed compare never runs on it.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer realm=\"kestrova\"");
            res.set_content("unauthorized\n", "text/plain; charset=utf-8");
            return;
        }
    }
    // no-store asks caches to keep no copy of the figures.
    res.set_header("Cache-Control", "no-store");
    res.set_content(metrics.Exposition(), kMetricsContentType);
}
