// libsodium's start and its random bytes, shared by the password hashing
// and the session tokens.
#pragma once

#include <cstddef>
#include <string>

// Starts libsodium once per process; throws std::runtime_error if it cannot.
void StartSodium();
// `bytes` random bytes from the system's generator, as lower-case hex.
std::string RandomHex(std::size_t bytes);
