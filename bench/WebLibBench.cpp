// Two HTTP server libraries of Debian side by side, as the web call browser
// would use them: cpp-httplib (with OpenSSL) and libmicrohttpd (with
// GnuTLS). Each serves, in a process of its own,
//   /json  a small JSON answer (what the call list looks like, 300 bytes)
//   /file  a 1 MiB file, asked for in 256 KiB ranges (Range, 206)
// and is loaded by the same raw-socket clients: requests per second on
// kept-alive connections, the server's peak resident memory, and TLS
// handshakes per second (connect, handshake, one small request, close).
//
//   kestrova_weblib_bench [seconds per figure, default 3] [clients, default 16]
//
// Not a test: one run, figures printed.
#include <httplib.h>
#include <microhttpd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Built once at start-up: three identical call objects joined by commas inside one JSON array.
// Forked server processes inherit it, and libmicrohttpd sends it in place, so it must live as long
// as the process.
const std::string kJson = [] {
    std::string text = "[";
    for (int i = 0; i < 3; ++i)
        text += std::string(i ? "," : "") +
                R"({"id":12345,"channel":"Tower","start":"2026-03-01 10:00:00","seconds":12.5,"path":"x.wav"})";
    return text + "]";
}();
// 1048576 bytes cut into 262144-byte ranges gives exactly four ranges. Clients start theirs at 0,
// 262144, 524288 or 786432.
constexpr std::size_t kFileSize = 1 << 20;
constexpr std::size_t kRangeSize = 256 * 1024;

// Set by main before any fork, so each server child reads the same paths from its copy of memory.
std::string gFile;  // the 1 MiB file's path
std::string gCert;  // PEM
std::string gKey;

// Reads the whole file into a string. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- servers

[[noreturn]] void RunHttplib(uint16_t port, bool tls)
{
    // Runs in a forked child and never returns. It picks the TLS or plain server, blocks in
    // listen, and then leaves with _Exit so the child never goes back into Measure's loop or runs
    // the parent's exit handlers.
    std::unique_ptr<httplib::Server> server;
    if (tls)
        server = std::make_unique<httplib::SSLServer>(gCert.c_str(), gKey.c_str());
    else
        server = std::make_unique<httplib::Server>();
    // Kept high so that no kept-alive connection is closed for serving too many requests during a
    // figure. A closed connection would make the client reconnect and mix connects into the
    // request rate.
    server->set_keep_alive_max_count(100000);
    server->set_tcp_nodelay(true); // its answers go out in two writes
    // A connection holds a thread while it is kept alive: as many as clients.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server->Get("/json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kJson, "application/json");
    });
    // Opened once in the child and shared by every provider call. pread takes its own offset, so
    // concurrent requests never move a shared file position.
    const int fd = ::open(gFile.c_str(), O_RDONLY);
    server->Get("/file", [fd](const httplib::Request&, httplib::Response& res) {
        // The library cuts the range out of what the provider gives.
        res.set_content_provider(kFileSize, "application/octet-stream",
                                 [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Each provider call writes at most 65536 bytes. A failed or
                                     // empty read, or a refused write, returns false and ends that
                                     // answer.
                                     char buffer[64 * 1024];
                                     const ssize_t n = ::pread(fd, buffer, std::min(length, sizeof buffer),
                                                               static_cast<off_t>(offset));
                                     return n > 0 && sink.write(buffer, static_cast<std::size_t>(n));
                                 });
    });
    // Blocks while the server runs, bound to loopback only. Measure's SIGKILL normally ends the
    // child here.
    server->listen("127.0.0.1", port);
    std::_Exit(0);
}

// Opened by RunMhd before the daemon starts. Each response gets a dup of it, because libmicrohttpd
// closes a response's descriptor when it destroys the response, and this one must stay open.
int gMhdFd = -1;

// Called by libmicrohttpd once per request. It answers /json with 200, /file with 200 (whole file)
// or 206 (one range), and anything else with an empty 404.
MHD_Result MhdAnswer(void*, MHD_Connection* connection, const char* url, const char*, const char*, const char*,
                     size_t*, void**)
{
    MHD_Response* response = nullptr;
    unsigned status = MHD_HTTP_OK;
    if (std::strcmp(url, "/json") == 0) {
        // Persistent mode means the buffer is neither copied nor freed, which relies on kJson
        // being static.
        response = MHD_create_response_from_buffer(kJson.size(), const_cast<char*>(kJson.data()),
                                                   MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, "Content-Type", "application/json");
    } else if (std::strcmp(url, "/file") == 0) {
        // The library has no ranges: "bytes=a-b" is read here.
        unsigned long long first = 0;
        // Without a Range header the answer is the whole file: first 0, last 1048575, 1048576
        // bytes, status 200.
        unsigned long long last = kFileSize - 1;
        if (const char* range = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Range")) {
            std::sscanf(range, "bytes=%llu-%llu", &first, &last);
            status = MHD_HTTP_PARTIAL_CONTENT;
        }
        // Length is last - first + 1. For "bytes=262144-524287" that is 262144 bytes from offset
        // 262144, sent with Content-Range "bytes 262144-524287/1048576".
        response = MHD_create_response_from_fd_at_offset64(last - first + 1, ::dup(gMhdFd), first);
        if (status == MHD_HTTP_PARTIAL_CONTENT) {
            const std::string value = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(kFileSize);
            MHD_add_response_header(response, "Content-Range", value.c_str());
        }
    } else {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        status = MHD_HTTP_NOT_FOUND;
    }
    // The queued connection keeps its own reference, so this reference is dropped at once.
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// Child process that never returns. libmicrohttpd takes key and certificate as PEM text in memory.
// The text lives in locals of this frame, which stays alive through the endless pause below until
// Measure kills the process.
[[noreturn]] void RunMhd(uint16_t port, bool tls)
{
    gMhdFd = ::open(gFile.c_str(), O_RDONLY);
    const std::string cert = ReadAll(gCert);
    const std::string key = ReadAll(gKey);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (tls)
        flags |= MHD_USE_TLS;
    MHD_Daemon* daemon =
        tls ? MHD_start_daemon(flags, port, nullptr, nullptr, &MhdAnswer, nullptr, MHD_OPTION_THREAD_POOL_SIZE, 8,
                               MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(),
                               MHD_OPTION_CONNECTION_LIMIT, 1000, MHD_OPTION_END)
            : MHD_start_daemon(flags, port, nullptr, nullptr, &MhdAnswer, nullptr, MHD_OPTION_THREAD_POOL_SIZE, 8,
                               MHD_OPTION_CONNECTION_LIMIT, 1000, MHD_OPTION_END);
    // The parent sees no listener, Ready fails, and the run stops.
    if (daemon == nullptr) {
        std::fprintf(stderr, "libmicrohttpd did not start\n");
        std::_Exit(1);
    }
    for (;;)
        ::pause();
}

// ---------------------------------------------------------------- clients

int Connect(uint16_t port)
{
    // Opens a TCP connection to loopback, or returns -1. TCP_NODELAY makes each small request
    // leave in one packet at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// Reads one answer; its status, or -1.
template <class Read>
int ReadAnswer(Read&& read, std::string& buffer)
{
    // Reads until the blank line ending the header, then reads the body by Content-Length (in
    // either capitalisation, counted only if inside the header). Without that header the body is
    // taken as empty. Any read of 0 or less gives -1.
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[65536];
        const long n = read(chunk, sizeof chunk);
        if (n <= 0)
            return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 206 Partial Content" gives 206.
    const int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    const std::size_t at = buffer.find("Content-Length: ");
    const std::size_t at2 = buffer.find("content-length: ");
    // 16 is the length of "Content-Length: ", skipped to reach the number.
    const std::size_t found = at != std::string::npos && at < end ? at : at2;
    if (found != std::string::npos && found < end)
        length = std::strtoull(buffer.c_str() + found + 16, nullptr, 10);
    // With the header ending at offset 120 and Content-Length 300, this answer takes 120 + 4 + 300
    // = 424 bytes.
    const std::size_t total = end + 4 + length;
    while (buffer.size() < total) {
        char chunk[65536];
        const long n = read(chunk, sizeof chunk);
        if (n <= 0)
            return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Only this answer is removed. Bytes already read of the next answer stay for the next call on
    // the same connection.
    buffer.erase(0, total);
    return status;
}

// Requests per second on `clients` kept-alive connections.
double Throughput(uint16_t port, int clients, double seconds, bool file)
{
    // Each client thread keeps one connection. Its generator is seeded by the client's number, so
    // runs ask for the same ranges. It counts only answers with the expected status.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c));
            int fd = Connect(port);
            std::string buffer;
            while (!stop && fd >= 0) {
                std::string request;
                if (file) {
                    // A draw of 0 to 3 times 262144 gives the first byte. The last byte is first +
                    // 262143.
                    const std::size_t first = (random() % (kFileSize / kRangeSize)) * kRangeSize;
                    request = "GET /file HTTP/1.1\r\nHost: b\r\nRange: bytes=" + std::to_string(first) + "-" +
                              std::to_string(first + kRangeSize - 1) + "\r\n\r\n";
                } else {
                    request = "GET /json HTTP/1.1\r\nHost: b\r\n\r\n";
                }
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                const int status = ReadAnswer([fd](char* p, std::size_t n) { return ::recv(fd, p, n, 0); }, buffer);
                // On a failed read or an unexpected status, the connection and its buffered bytes
                // are dropped and a new one opened. If that connect fails, fd is -1 and the thread
                // stops.
                if (status != (file ? 206 : 200)) {
                    ::close(fd);
                    fd = Connect(port);
                    buffer.clear();
                    continue;
                }
                ++done;
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    // The clock starts after every thread is launched and stops after all have joined, so requests
    // finished during the join fall inside the measured time.
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Each attempt opens a new connection, runs a full TLS handshake, sends one /json request with
// Connection: close, and counts it only on a 200. One client context is shared by every thread. A
// failed connect is retried at once.
double Handshakes(uint16_t port, int clients, double seconds)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            while (!stop) {
                const int fd = Connect(port);
                if (fd < 0)
                    continue;
                SSL* ssl = SSL_new(context);
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1) {
                    const std::string request = "GET /json HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
                    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
                    std::string buffer;
                    if (ReadAnswer([ssl](char* p, std::size_t n) { return SSL_read(ssl, p, static_cast<int>(n)); },
                                   buffer) == 200)
                        ++done;
                }
                SSL_free(ssl);
                ::close(fd);
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    SSL_CTX_free(context);
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads VmHWM, the peak resident memory in KiB, from the process's status file. atol skips the
// spaces and stops before "kB". Returns -1 if the line is absent.
long PeakKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Tries up to 200 times, 10 ms apart, so it gives up after about two seconds of sleeping.
bool Ready(uint16_t port)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = Connect(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// json, file and kb come from the plain run; handshakes and tlsKb come from the TLS run.
struct TFigures {
    double json = 0, file = 0, handshakes = 0;
    long kb = 0, tlsKb = 0;
};

// For plain and then TLS, forks a child that runs the server. The parent waits for it to listen,
// measures it, reads its peak memory before killing it, and reaps it, so each memory figure covers
// only that child's load.
TFigures Measure(void (*run)(uint16_t, bool), uint16_t port, double seconds, int clients)
{
    TFigures figures;
    for (const bool tls : {false, true}) {
        const pid_t child = ::fork();
        // The child never returns from run, so only the parent goes on.
        if (child == 0)
            run(port, tls);
        if (!Ready(port)) {
            std::fprintf(stderr, "server did not listen\n");
            std::exit(1);
        }
        if (!tls) {
            figures.json = Throughput(port, clients, seconds, false);
            figures.file = Throughput(port, clients, seconds, true);
            figures.kb = PeakKb(child);
        } else {
            figures.handshakes = Handshakes(port, clients, seconds);
            figures.tlsKb = PeakKb(child);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The TLS run gets the next port (47302 for 47301), so it never binds the port just left
        // by the killed child.
        ++port;
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    // Defaults: 3 seconds per figure and 16 clients.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
    ::signal(SIGPIPE, SIG_IGN);
    // The file, key and certificate are all made before the first fork, so both children find
    // them.
    char folder[] = "/tmp/kestrova-weblib-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    gFile = std::string(folder) + "/file.bin";
    gCert = std::string(folder) + "/cert.pem";
    gKey = std::string(folder) + "/key.pem";
    {
        std::ofstream out(gFile, std::ios::binary);
        // Fixed seed, so the served file has the same bytes on every run.
        std::mt19937 random(1);
        for (std::size_t i = 0; i < kFileSize; ++i)
            out.put(static_cast<char>(random()));
    }
    // Makes a self-signed P-256 key and certificate for localhost without a passphrase. Its output
    // is discarded, and any failure ends the run with 1.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                "-subj /CN=localhost -keyout " + gKey + " -out " + gCert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return 1;

    std::printf("%d clients, %.1f s per figure, %u cores\n", clients, seconds, std::thread::hardware_concurrency());
    std::printf("%-28s %12s %14s %10s %14s %12s\n", "library", "json req/s", "256K range/s", "peak RSS", "TLS hs/s",
                "TLS peak RSS");
    // The second library starts ten ports higher, so its two runs use 47311 and 47312.
    const TFigures a = Measure(&RunHttplib, 47301, seconds, clients);
    std::printf("%-28s %12.0f %14.0f %7ld KiB %14.0f %8ld KiB\n", "cpp-httplib 0.11.4 OpenSSL", a.json, a.file, a.kb,
                a.handshakes, a.tlsKb);
    const TFigures b = Measure(&RunMhd, 47311, seconds, clients);
    std::printf("%-28s %12.0f %14.0f %7ld KiB %14.0f %8ld KiB\n", "libmicrohttpd 0.9.75 GnuTLS", b.json, b.file,
                b.kb, b.handshakes, b.tlsKb);
    // Runs only after both children have been killed and reaped.
    std::filesystem::remove_all(folder);
    return 0;
}
