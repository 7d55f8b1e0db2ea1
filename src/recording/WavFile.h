// WAV files as the recorder writes them: mono 16-bit PCM behind a 44-byte
// header whose sizes are brought up to date as the file grows. The header
// helpers serve the start-up recovery as well.
#pragma once

#include "recording/RecordingFormat.h"

#include <cstdint>

constexpr uint32_t kWavHeaderBytes = 44;

// The sizes in a WAV header are 32-bit; a longer recording keeps the
// largest value rather than a wrapped one.
inline uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The 44-byte header of a mono 16-bit PCM file at `rate` Hz holding
// `dataBytes` bytes of samples.
void MakeWavHeader(uint8_t* header, uint32_t rate, uint64_t dataBytes);

// Puts the RIFF and data sizes for `dataBytes` into an existing header.
void SetWavSizes(uint8_t* header, uint64_t dataBytes);

class TWavFormat final : public TRecordingFormat {
public:
    explicit TWavFormat(uint32_t rate) : rate_(rate) {}

    bool Begin(int fd) override;
    bool Write(int fd, std::span<const int16_t> samples) override;
    bool Update(int fd) override;
    TEnd End(int fd) override;
    TKept Salvage(int fd) override;

private:
    uint32_t rate_;
    uint8_t header_[kWavHeaderBytes] = {};
    bool headerWritten_ = false;
    uint64_t dataBytes_ = 0; // bytes of samples that reached the file
};
