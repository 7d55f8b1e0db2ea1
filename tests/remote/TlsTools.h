// A self-signed certificate made on the spot and a TLS client through
// OpenSSL, for the listener's TLS tests.
#pragma once

#include "TestClient.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

namespace remote_test {

// A fresh P-256 key, in PEM at `keyPath`; nullptr when it cannot be made.
inline EVP_PKEY* WriteKey(const std::string& keyPath)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    std::FILE* file = key ? std::fopen(keyPath.c_str(), "wb") : nullptr;
    const bool written = file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (file)
        std::fclose(file);
    if (!written) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// A certificate for "localhost" signed by its own new key,
// valid for a day, at `certPath`, and the key at `keyPath`. False when
// either could not be made.
inline bool WriteSelfSigned(const std::string& certPath, const std::string& keyPath)
{
    EVP_PKEY* key = WriteKey(keyPath);
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    std::FILE* file = ok ? std::fopen(certPath.c_str(), "wb") : nullptr;
    ok = file && PEM_write_X509(file, cert) == 1;
    if (file)
        std::fclose(file);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A TLS client over a plain Client. With `trusted` (a PEM file) the
// server's certificate must be that one; `maxVersion` caps what it offers.
class TlsClient {
public:
    TlsClient(uint16_t port, const std::string& trusted, int maxVersion = 0, const std::string& host = "127.0.0.1")
        : tcp(host, port)
    {
        context_ = SSL_CTX_new(TLS_client_method());
        if (maxVersion != 0) {
            // Old versions are only offered at the lowest security level.
            SSL_CTX_set_security_level(context_, 0);
            SSL_CTX_set_min_proto_version(context_, 0);
            SSL_CTX_set_max_proto_version(context_, maxVersion);
        }
        if (!trusted.empty()) {
            SSL_CTX_load_verify_locations(context_, trusted.c_str(), nullptr);
            SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        }
        if (!tcp.connected)
            return;
        timeval limit{10, 0};
        ::setsockopt(tcp.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(tcp.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, tcp.fd);
        ERR_clear_error();
        handshaken = SSL_connect(ssl_) == 1;
        if (!handshaken) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            error = text;
        }
    }
    ~TlsClient()
    {
        if (ssl_)
            SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The whole of `bytes` in one TLS record (up to 16 KiB).
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        return handshaken && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent) == 1 && sent == bytes.size();
    }

    // Decrypted bytes up to and with `end`, or what came before a close, an
    // error or 10 s.
    std::string ReadUntil(const std::string& end)
    {
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (handshaken && Clock::now() < deadline &&
               (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0)) {
            char buffer[4096];
            size_t n = 0;
            if (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) != 1)
                break;
            got.append(buffer, n);
        }
        return got;
    }

    // Whether the server ended the session (or the connection) within 10 s.
    bool Closed()
    {
        char byte;
        size_t n = 0;
        if (SSL_read_ex(ssl_, &byte, 1, &n) == 1)
            return false;
        const int error = SSL_get_error(ssl_, 0);
        return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
    }

    Client tcp;
    bool handshaken = false;
    std::string error;

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

} // namespace remote_test
