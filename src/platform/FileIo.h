// File operations on descriptors and names that survive interruptions and
// short transfers, and that make new entries durable: what the recorder, the
// start-up recovery and the settings code build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

// Modes of what the program makes, before the umask takes its share: the
// recordings and the call log are for the program's own user and group (an
// operator, a backup job), nobody else; a working folder it makes is its own.
constexpr mode_t kDataFileMode = 0640;
constexpr mode_t kDataFolderMode = 0750;
constexpr mode_t kPrivateFolderMode = 0700;

// Writes all of `size` bytes, retrying short writes and EINTR. `written`
// receives how many bytes reached the file, also when it fails.
bool WriteFull(int fd, const void* data, size_t size, size_t& written);

// Reads exactly `size` bytes from `offset` on; false at the end of the file
// or on an error.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset);

// fdatasync, retried on EINTR; 0 or -1 with errno.
int DataSync(int fd);

// Moves `from` to `to` unless something already has the name `to`.
// Returns 0 or an errno value (EEXIST when the name is taken).
int RenameNoReplace(const std::string& from, const std::string& to);

// Makes the folder `path` and any missing folder above it, each with `mode`
// (less the umask), like `mkdir -p`; folders that are there already keep
// theirs. Returns 0 or an errno value (ENOTDIR or EEXIST when something else
// has one of the names).
int MakeFolders(const std::string& path, mode_t mode);

// Anything (file, folder, dangling link) has the name.
bool Exists(const std::string& path);

// Makes `folder` durable: a new or renamed entry in it survives a power cut
// once this returns true.
bool SyncFolder(const char* folder);
// The same for the folder holding `path`.
bool SyncFolderOf(const std::string& path);
