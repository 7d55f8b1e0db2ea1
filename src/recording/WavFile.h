// WAV files as the recorder writes them: mono 16-bit PCM behind a header
// whose sizes are brought up to date as the file grows; a tagged file has a
// LIST/INFO chunk between the format and the data. The header helpers serve
// the start-up recovery as well.
#pragma once

#include "recording/RecordingFormat.h"

#include <cstdint>
#include <vector>

constexpr uint32_t kWavHeaderBytes = 44; // without a LIST chunk

// The largest WAV file: its RIFF size (the file less 8 bytes) is a 32-bit
// field. A recording goes on in a new file before it would pass this.
constexpr uint64_t kWavMaxFileBytes = 0xFFFFFFFFull;

// The sizes in a WAV header are 32-bit; a longer recording keeps the
// largest value rather than a wrapped one.
inline uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The 44-byte header of a mono 16-bit PCM file at `rate` Hz holding
// `dataBytes` bytes of samples.
void MakeWavHeader(uint8_t* header, uint32_t rate, uint64_t dataBytes);

// The header of the same with `chunk` (a whole chunk of even size, or
// nothing) between "fmt " and "data".
std::vector<uint8_t> MakeWavHeader(uint32_t rate, const std::vector<uint8_t>& chunk, uint64_t dataBytes);

// Puts the RIFF and data sizes for `dataBytes` into an existing header of
// `headerBytes` bytes ending with the data chunk's size.
void SetWavSizes(uint8_t* header, uint64_t dataBytes, size_t headerBytes = kWavHeaderBytes);

class TWavFormat final : public TRecordingFormat {
public:
    // `chunk`: what goes between the format and the data (a LIST/INFO chunk
    // or nothing); `maxFileBytes`: the size the file is kept within.
    explicit TWavFormat(uint32_t rate, std::vector<uint8_t> chunk = {}, uint64_t maxFileBytes = kWavMaxFileBytes);

    bool Begin(int fd) override;
    bool Write(int fd, std::span<const int16_t> samples) override;
    bool Update(int fd) override;
    TEnd End(int fd) override;
    TKept Salvage(int fd) override;
    uint64_t MaxSamples() const override;

private:
    uint32_t rate_;
    uint64_t maxFileBytes_;
    std::vector<uint8_t> header_;
    bool headerWritten_ = false;
    uint64_t dataBytes_ = 0; // bytes of samples that reached the file
};
