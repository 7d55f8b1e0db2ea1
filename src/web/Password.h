// Password hashing for the web accounts: Argon2id through libsodium, in
// libsodium's own string form (algorithm, limits and salt in the text), so a
// stored hash keeps working if the limits are raised later.
#pragma once

#include <string>

// At most two hashes are computed at once; more callers wait. Throws
// std::runtime_error when libsodium cannot start or runs out of memory.
std::string HashPassword(const std::string& password);
// False for a wrong password and for a hash this program cannot read.
bool VerifyPassword(const std::string& hash, const std::string& password);
