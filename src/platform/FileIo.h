// File operations on descriptors and names that survive interruptions and
// short transfers, and that make new entries durable: what the recorder, the
// start-up recovery and the settings code build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Anything (file, folder, dangling link) has the name.
bool Exists(const std::string& path);

// Makes `folder` durable: a new or renamed entry in it survives a power cut
// once this returns true.
bool SyncFolder(const char* folder);
// The same for the folder holding `path`.
bool SyncFolderOf(const std::string& path);
