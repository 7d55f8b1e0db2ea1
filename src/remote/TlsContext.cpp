#include "remote/TlsContext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

std::string TlsErrorText()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return "unknown";
    const char* reason = ERR_reason_error_string(error);
    if (reason != nullptr)
        return reason;
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

namespace {

// A protected key is refused instead of asked for on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Whether `path` can be opened for reading; the system's reason otherwise.
// OpenSSL's own word for a missing file names no file.
std::string Unreadable(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::strerror(errno);
    std::fclose(file);
    return {};
}

} // namespace

TTlsContext::TTlsContext(const std::string& certFile, const std::string& keyFile)
{
    auto fail = [this](const std::string& reason) {
        if (context_ != nullptr)
            SSL_CTX_free(context_);
        context_ = nullptr;
        throw std::runtime_error(reason);
    };
    if (certFile.empty() || keyFile.empty())
        fail("TLS needs both a certificate (tlsCert) and its key (tlsKey)");
    if (const std::string reason = Unreadable(certFile); !reason.empty())
        fail("TLS certificate " + certFile + ": " + reason);
    if (const std::string reason = Unreadable(keyFile); !reason.empty())
        fail("TLS key " + keyFile + ": " + reason);

    ERR_clear_error();
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr)
        fail("TLS: " + TlsErrorText());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // A client that renegotiates could make the server work without end;
    // one that just drops the connection is ended like a plain one.
    SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_passwd_cb(context_, &NoPassphrase);
    if (SSL_CTX_use_certificate_chain_file(context_, certFile.c_str()) != 1)
        fail("TLS certificate " + certFile + ": " + TlsErrorText());
    const std::string mismatch = "TLS key " + keyFile + " does not belong to the certificate " + certFile;
    if (SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long error = ERR_peek_last_error();
        if (ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            fail(mismatch);
        }
        fail("TLS key " + keyFile + ": " + TlsErrorText());
    }
    if (SSL_CTX_check_private_key(context_) != 1) {
        ERR_clear_error();
        fail(mismatch);
    }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(context_); }
