// The server side of TLS for the remote-control port: one certificate and
// its private key, loaded when the listener opens and shared by every
// connection it serves (each has its own session, see TClientSocket).
#pragma once

#include <string>

struct ssl_ctx_st;

class TTlsContext {
public:
    // Loads the certificate (a PEM file, the server's certificate first and
    // any intermediate ones after it) and its PEM private key, which must not
    // be protected by a passphrase: nobody is there to type it. TLS 1.2 is
    // the oldest version spoken. Throws std::runtime_error with a reason fit
    // for the user when a file cannot be read or loaded, or the key does not
    // belong to the certificate.
    TTlsContext(const std::string& certFile, const std::string& keyFile);
    ~TTlsContext();

    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    ssl_ctx_st* Handle() const { return context_; }

private:
    ssl_ctx_st* context_ = nullptr;
};

// The reason of the oldest OpenSSL error queued on this thread ("unknown"
// when there is none); empties the queue.
std::string TlsErrorText();
