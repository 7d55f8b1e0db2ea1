// What a web server serves: the handlers it installs on its HTTP server.
// The call browser's API is one set, the metrics listener's /metrics
// another; the server gives both the same connection limits and request
// deadlines.
#pragma once

#include <functional>

namespace httplib {
class Server;
struct Request;
} // namespace httplib

class TWebRoutes {
public:
    virtual ~TWebRoutes() = default;
    // The routes, limits and headers on `server`.
    virtual void Install(httplib::Server& server) = 0;
    // The server is stopping: what the routes keep open (event streams,
    // feeds) ends, so that the connections' threads can.
    virtual void Stop() {}

    // Set by the server. Told when a handler starts, i.e. the request has
    // been read whole.
    std::function<void(const httplib::Request&)> requestRead;
    // Told by a handler whose answer is a file (audio, an export), on the
    // thread that will send it.
    std::function<void()> bulkAnswer;
};
