/*
 * Writes mono 16-bit PCM WAV files through the TRecordingFormat interface. The header is built
 * once in the constructor, with any tag chunk put in, and goes out in Begin. Sample blocks follow
 * in Write, and Update and End rewrite that header in place with the sizes counted so far.
 * dataBytes_ counts only what WriteFull reports as written, so Salvage can trim a partial sample
 * and leave a header that matches the file.
 */
#include "recording/WavFile.h"

#include "platform/FileIo.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <unistd.h>

// Samples go to the file as they lie in memory.
static_assert(std::endian::native == std::endian::little, "16-bit samples must be little-endian");

// The fields follow the canonical WAV layout: a 16-byte fmt chunk, format 1 (PCM), one channel, a
// byte rate of rate*2 and a block align of 2 for 2-byte samples, and 16 bits per sample. The two
// size fields are left to SetWavSizes.
void MakeWavHeader(uint8_t* h, uint32_t rate, uint64_t dataBytes)
{
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    PutLE32(h + 16, 16);
    PutLE16(h + 20, 1);
    PutLE16(h + 22, 1);
    PutLE32(h + 24, rate);
    PutLE32(h + 28, rate * 2);
    PutLE16(h + 32, 2);
    PutLE16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    SetWavSizes(h, dataBytes);
}

std::vector<uint8_t> MakeWavHeader(uint32_t rate, const std::vector<uint8_t>& chunk, uint64_t dataBytes)
{
    // The plain header with the chunk put in before its last 8 bytes.
    constexpr size_t kDataHead = kWavHeaderBytes - 8;
    std::vector<uint8_t> header(kWavHeaderBytes + chunk.size());
    MakeWavHeader(header.data(), rate, 0);
    if (!chunk.empty()) {
        // Example: a 20-byte chunk gives a 64-byte header. The "data" tag and its size move from
        // offset 36 to 56, and the chunk fills offsets 36 to 55.
        std::memmove(header.data() + kDataHead + chunk.size(), header.data() + kDataHead, 8);
        std::memcpy(header.data() + kDataHead, chunk.data(), chunk.size());
    }
    SetWavSizes(header.data(), dataBytes, header.size());
    return header;
}

void SetWavSizes(uint8_t* h, uint64_t dataBytes, size_t headerBytes)
{
    // The RIFF size is the whole file less its 8-byte tag and size. The data size is always the
    // header's last 4 bytes, which is why a chunk must sit before "data".
    PutLE32(h + 4, Clamp32(dataBytes + headerBytes - 8));
    PutLE32(h + headerBytes - 4, Clamp32(dataBytes));
}

TWavFormat::TWavFormat(uint32_t rate, std::vector<uint8_t> chunk, uint64_t maxFileBytes)
    : rate_(rate), maxFileBytes_(maxFileBytes), header_(MakeWavHeader(rate, chunk, 0))
{
}

uint64_t TWavFormat::MaxSamples() const
{
    // At least one sample, so that even a tiny limit lets a file take sound.
    const uint64_t room = maxFileBytes_ > header_.size() ? maxFileBytes_ - header_.size() : 0;
    // Example: a 1000-byte limit with a 44-byte header leaves 956 bytes, which is 478 samples.
    return std::max<uint64_t>(room / 2, 1);
}

bool TWavFormat::Begin(int fd)
{
    size_t written = 0;
    headerWritten_ = WriteFull(fd, header_.data(), header_.size(), written);
    return headerWritten_;
}

bool TWavFormat::Write(int fd, std::span<const int16_t> samples)
{
    size_t written = 0;
    const bool ok = WriteFull(fd, samples.data(), samples.size_bytes(), written);
    // This grows by what WriteFull reports as written even when it fails, and Salvage relies on
    // that.
    dataBytes_ += written;
    return ok;
}

bool TWavFormat::Update(int fd)
{
    SetWavSizes(header_.data(), dataBytes_, header_.size());
    // pwrite at offset 0 leaves the file position alone, so later Write calls still append.
    return ::pwrite(fd, header_.data(), header_.size(), 0) == static_cast<ssize_t>(header_.size());
}

TRecordingFormat::TEnd TWavFormat::End(int fd) { return Update(fd) ? TEnd::Done : TEnd::WriteFailed; }

TRecordingFormat::TKept TWavFormat::Salvage(int fd)
{
    TKept kept;
    if (!headerWritten_)
        return kept;
    // A short write may have left half a sample.
    const uint64_t data = dataBytes_ & ~uint64_t{1};
    if (data != dataBytes_)
        (void)!::ftruncate(fd, static_cast<off_t>(header_.size() + data));
    // Failures of the truncate and header write are ignored; the kept count still comes from the
    // even byte count.
    SetWavSizes(header_.data(), data, header_.size());
    (void)!::pwrite(fd, header_.data(), header_.size(), 0);
    kept.samples = data / 2;
    kept.rate = std::max<uint32_t>(rate_, 1);
    return kept;
}
