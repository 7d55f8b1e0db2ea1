// File operations shared by the recorder and by the start-up recovery of
// recordings left under their temporary names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

constexpr uint32_t kWavHeaderBytes = 44;

// Writes all of `size` bytes, retrying short writes and EINTR. `written`
// receives how many bytes reached the file, also when it fails.
bool WriteFull(int fd, const void* data, size_t size, size_t& written);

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

// "x.wav" with index 1 is "x.wav", with index 3 "x-3.wav": the number goes
// before the extension (the last "." after the last "/"), or at the end.
std::string IndexedName(const std::string& name, int index);

// The sizes in a WAV header are 32-bit; a longer recording keeps the
// largest value rather than a wrapped one.
inline uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The 44-byte header of a mono 16-bit PCM file at `rate` Hz holding
// `dataBytes` bytes of samples.
void MakeWavHeader(uint8_t* header, uint32_t rate, uint64_t dataBytes);

// Puts the RIFF and data sizes for `dataBytes` into an existing header.
void SetWavSizes(uint8_t* header, uint64_t dataBytes);

// The MPEG audio layer III frames from the start of an open file.
struct TMp3Frames {
    uint64_t wholeBytes = 0; // bytes in whole frames, unbroken from the start
    uint64_t samples = 0;    // decoded samples in those frames
    uint32_t rate = 0;       // the first frame's rate; 0 when the file does not begin with a frame
    // Nothing but the start of one frame, cut short, follows the whole ones.
    bool cutShort = false;
};
TMp3Frames ScanMp3Frames(int fd, uint64_t size);
