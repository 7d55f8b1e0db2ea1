/*
 * Starts one throwaway PostgreSQL cluster per test program on first request and hands out fresh
 * databases on it. Shared picks the newest installed server binaries, chooses an unprivileged user
 * when running as root, then runs initdb and Start through Run. Run forks, drops privileges in the
 * child, logs to a file in the folder, and throws with that log and the server log on failure. A
 * remembered failure reason makes later calls return nullptr at once. The destructor stops the
 * server and deletes the folder; Stop and Start may be called in between to take the server down
 * and bring it back on the same socket.
 */
#include "PostgresServer.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The socket is alone in our folder, so the usual port number clashes with
// nobody.
constexpr int kPort = 5432;
constexpr const char* kUser = "kestrova";

// Returns the bin folder of the highest-numbered version folder holding both initdb and pg_ctl, or
// empty when there is none. A missing /usr/lib/postgresql only sets `error`, leaving nothing to
// iterate.
std::string NewestServerBin()
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error))
        if (fs::exists(entry.path() / "bin" / "initdb") && fs::exists(entry.path() / "bin" / "pg_ctl"))
            found.push_back((entry.path() / "bin").string());
    if (found.empty())
        return {};
    // "15" before "9.6": by number, not by text.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        // atof reads the leading number of the version folder's name, so "9.6" gives 9.6 and "15"
        // gives 15, and 15 ends up last and is chosen.
        return std::atof(fs::path(a).parent_path().filename().c_str()) <
               std::atof(fs::path(b).parent_path().filename().c_str());
    });
    return found.back();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The function-local static keeps the server until the program exits, when its destructor stops
// it.
std::unique_ptr<TPostgresServer>& Instance()
{
    static std::unique_ptr<TPostgresServer> server;
    return server;
}

}  // namespace

TPostgresServer* TPostgresServer::Shared(std::string& whyNot)
{
    // Non-empty once an attempt has failed; no later call retries then.
    static std::string reason;
    // A thrown failure (mkdtemp, chown, initdb, start) sets neither the instance nor the reason,
    // so the next call tries again.
    if (Instance() || !reason.empty()) {
        whyNot = reason;
        return Instance().get();
    }
    std::unique_ptr<TPostgresServer> server(new TPostgresServer);
    server->bin_ = NewestServerBin();
    if (server->bin_.empty()) {
        whyNot = reason = "no PostgreSQL server binaries under /usr/lib/postgresql";
        return nullptr;
    }
    if (::geteuid() == 0) {
        // The server refuses to run as root.
        const passwd* user = ::getpwnam("postgres");
        if (!user)
            user = ::getpwnam("nobody");
        if (!user) {
            whyNot = reason = "running as root with no unprivileged user to run the server as";
            return nullptr;
        }
        // With uid_ set, the folder is handed to this user and Run switches to it in each child.
        server->uid_ = static_cast<int>(user->pw_uid);
        server->gid_ = static_cast<int>(user->pw_gid);
    }
    char folder[] = "/tmp/kestrova-pg-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    server->folder_ = folder;
    // The unprivileged user must own the folder to create the data directory, socket and logs in
    // it.
    if (server->uid_ >= 0 && ::chown(folder, server->uid_, server->gid_) != 0)
        throw std::runtime_error(std::string("chown: ") + std::strerror(errno));
    // Trust authentication lets any connection through the socket in as kUser without a password;
    // CreateDatabase relies on that.
    server->Run("initdb", {server->bin_ + "/initdb", "-D", server->folder_ + "/data", "-A", "trust", "-U", kUser,
                           "-E", "UTF8", "--no-locale", "--no-sync"});
    server->Start();
    Instance() = std::move(server);
    return Instance().get();
}

TPostgresServer::~TPostgresServer()
{
    try {
        // If the server is already down, pg_ctl fails and Run throws, hence the catch.
        Run("pg_ctl stop", {bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "stop"});
    } catch (const std::exception&) {
        // Already stopped; the folder goes all the same.
    }
    std::error_code error;
    fs::remove_all(folder_, error);
}

void TPostgresServer::Run(const std::string& what, const std::vector<std::string>& argv)
{
    // The log is named after the first word of `what`, so "pg_ctl start" and "pg_ctl stop" append
    // to the same pg_ctl.out.
    const std::string log = folder_ + "/" + what.substr(0, what.find(' ')) + ".out";
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        // Groups must be dropped and the gid set before setuid, which removes the right to change
        // them. Exit code 126 marks a setup failure, 127 a failed exec.
        if (uid_ >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
            ::_exit(126);
        if (::chdir(folder_.c_str()) != 0)
            ::_exit(126);
        // If the open fails, the child keeps the parent's stdout and stderr. O_CLOEXEC closes only
        // the original descriptor at exec; the duplicates 1 and 2 survive.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal also counts as failure; ReadFile gives an empty string for a log that does
    // not exist.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(what + " failed (status " + std::to_string(status) + "):\n" + ReadFile(log) +
                                 ReadFile(folder_ + "/server.log"));
}

void TPostgresServer::Start()
{
    // No TCP at all: the socket in our folder is the only way in. The
    // cluster is thrown away, so durability buys nothing.
    Run("pg_ctl start",
        {bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w", "-o",
         "-k " + folder_ + " -c listen_addresses= -p " + std::to_string(kPort) +
             " -c fsync=off -c synchronous_commit=off -c full_page_writes=off",
         "start"});
}

void TPostgresServer::Stop()
{
    // Fast mode with -w returns once shutdown is complete; the cluster is kept, so Start can run
    // again.
    Run("pg_ctl stop", {bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "fast", "-w", "stop"});
}

std::string TPostgresServer::CreateDatabase()
{
    // Names run calls_1, calls_2 and so on, never reused within one instance.
    const std::string name = "calls_" + std::to_string(++databases_);
    // A host that is a folder path means the unix socket in that folder; the maintenance database
    // postgres is used to issue CREATE DATABASE.
    const std::string admin = "postgresql:///postgres?host=" + folder_ + "&port=" + std::to_string(kPort) +
                              "&user=" + kUser;
    PGconn* conn = PQconnectdb(admin.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot reach the test server: " + message);
    }
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok)
        throw std::runtime_error("CREATE DATABASE failed: " + message);
    return "postgresql:///" + name + "?host=" + folder_ + "&port=" + std::to_string(kPort) + "&user=" + kUser;
}

std::string TPostgresServer::DeadUrl() const
{
    // No server's socket is in that subfolder, so connecting fails, and connect_timeout bounds the
    // attempt to two seconds.
    return "postgresql:///calls?host=" + folder_ + "/nowhere&port=" + std::to_string(kPort) + "&user=" + kUser +
           "&connect_timeout=2";
}
