#include "recording/WavFile.h"

#include "platform/FileIo.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <unistd.h>

// Samples go to the file as they lie in memory.
static_assert(std::endian::native == std::endian::little, "16-bit samples must be little-endian");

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

void SetWavSizes(uint8_t* h, uint64_t dataBytes)
{
    PutLE32(h + 4, Clamp32(dataBytes + kWavHeaderBytes - 8));
    PutLE32(h + 40, Clamp32(dataBytes));
}

bool TWavFormat::Begin(int fd)
{
    MakeWavHeader(header_, rate_, 0);
    size_t written = 0;
    headerWritten_ = WriteFull(fd, header_, kWavHeaderBytes, written);
    return headerWritten_;
}

bool TWavFormat::Write(int fd, std::span<const int16_t> samples)
{
    size_t written = 0;
    const bool ok = WriteFull(fd, samples.data(), samples.size_bytes(), written);
    dataBytes_ += written;
    return ok;
}

bool TWavFormat::Update(int fd)
{
    SetWavSizes(header_, dataBytes_);
    return ::pwrite(fd, header_, kWavHeaderBytes, 0) == static_cast<ssize_t>(kWavHeaderBytes);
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
        (void)!::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data));
    SetWavSizes(header_, data);
    (void)!::pwrite(fd, header_, kWavHeaderBytes, 0);
    kept.samples = data / 2;
    kept.rate = std::max<uint32_t>(rate_, 1);
    return kept;
}
