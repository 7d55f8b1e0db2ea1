// A throwaway PostgreSQL server for the index tests: a cluster in a
// temporary folder, reached only through a unix socket in that folder, run
// as an unprivileged user when the tests run as root, and removed when the
// test program ends.
#pragma once

#include <memory>
#include <vector>
#include <string>

class TPostgresServer {
public:
    // The server of this test program, started at the first call; nullptr
    // with the reason in `whyNot` when it cannot run here (no server
    // binaries, no user to run them as).
    static TPostgresServer* Shared(std::string& whyNot);

    ~TPostgresServer();

    // A new, empty database; returns its URL.
    std::string CreateDatabase();
    // The URL of a database on a socket where no server listens.
    std::string DeadUrl() const;

    void Stop();
    void Start();

private:
    TPostgresServer() = default;
    void Run(const std::string& what, const std::vector<std::string>& argv);

    std::string bin_;     // the folder of initdb and pg_ctl
    std::string folder_;  // ours: the cluster, the socket, the log
    int uid_ = -1;        // who runs the server; -1 for ourselves
    int gid_ = -1;
    int databases_ = 0;
};
