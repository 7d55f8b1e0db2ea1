#include "web/Random.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>
#include <vector>

void StartSodium()
{
    static std::once_flag once;
    static bool started = false;
    // sodium_init is safe to call again, but not from two threads at once
    // before the first call has returned.
    std::call_once(once, [] { started = sodium_init() >= 0; });
    if (!started)
        throw std::runtime_error("cannot start libsodium");
}

std::string RandomHex(std::size_t bytes)
{
    StartSodium();
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    sodium_memzero(raw.data(), raw.size());
    return hex;
}
