// The SHA-256 of a file as the call index keeps it: lower-case hex.
#pragma once

#include <optional>
#include <string>

// The hash of the file at `path`, read to its end; nullopt when it cannot
// be opened or read (errno tells why), or is a symbolic link.
std::optional<std::string> Sha256OfFile(const std::string& path);
