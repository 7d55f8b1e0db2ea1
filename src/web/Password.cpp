#include "web/Password.h"

#include "web/Random.h"

#include <sodium.h>

#include <semaphore>
#include <stdexcept>

namespace {

// Each hash takes 64 MiB for a tenth of a second or so: a burst of logins
// waits its turn rather than taking the recorder's memory.
std::counting_semaphore<2> hashing(2);

struct THashTurn {
    THashTurn() { hashing.acquire(); }
    ~THashTurn() { hashing.release(); }
};

}  // namespace

std::string HashPassword(const std::string& password)
{
    StartSodium();
    // The interactive limits: about 64 MiB and a fraction of a second per
    // login, which an offline attack on a stolen table must pay per guess.
    char hash[crypto_pwhash_STRBYTES];
    const THashTurn turn;
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("cannot hash a password: out of memory");
    return hash;
}

bool VerifyPassword(const std::string& hash, const std::string& password)
{
    StartSodium();
    // libsodium wants the stored text with its terminator inside the buffer
    // of crypto_pwhash_STRBYTES; anything longer is not one of ours.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    const THashTurn turn;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}
