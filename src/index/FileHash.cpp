/*
 * Hashes a file with OpenSSL's EVP SHA-256 in 64 KiB reads and returns lower-case hex, or nullopt
 * when opening, reading or the digest fails.
 */
#include "index/FileHash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

std::optional<std::string> Sha256OfFile(const std::string& path)
{
    // Recordings are plain files of ours: a link is not followed, and a FIFO
    // put in their place does not hold the caller up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    unsigned char buffer[1 << 16];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried instead of ending the hash.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of file and success; a negative count is a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n)) == 1;
    }
    // Kept across close, which may change errno, so the caller sees why reading stopped.
    const int savedErrno = errno;
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A null context leaves ok false, so the short-circuit never finalizes it.
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        errno = savedErrno;
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}
