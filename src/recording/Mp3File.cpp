#include "recording/Mp3File.h"

#include "platform/FileIo.h"
#include "recording/EncodeThread.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

namespace {

// An MPEG audio layer III frame header: its length in bytes, its samples
// and rate.
bool ParseFrameHeader(const uint8_t* b, uint32_t& length, uint32_t& samples, uint32_t& rate)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return false;
    const int versionBits = (b[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layerBits = (b[1] >> 1) & 3;   // 1: layer III
    const int bitRateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    if (versionBits == 1 || layerBits != 1 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
        return false;
    static const uint32_t kBitRates1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const uint32_t kBitRates2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const uint32_t kRates1[3] = {44100, 48000, 32000};
    const bool mpeg1 = versionBits == 3;
    const uint32_t bitRate = (mpeg1 ? kBitRates1 : kBitRates2)[bitRateIndex] * 1000;
    rate = kRates1[rateIndex] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
    samples = mpeg1 ? 1152 : 576;
    length = (mpeg1 ? 144 : 72) * bitRate / rate + ((b[2] >> 1) & 1);
    return true;
}

// The length of the ID3v2 tag that `b` (10 bytes) starts, header and
// footer included; 0 when it starts none.
uint64_t Id3v2TagLength(const uint8_t* b)
{
    if (b[0] != 'I' || b[1] != 'D' || b[2] != '3' || b[3] == 0xFF || b[4] == 0xFF)
        return 0;
    uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (b[i] & 0x80) // the size is four 7-bit bytes
            return 0;
        size = (size << 7) | b[i];
    }
    const bool footer = (b[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

} // namespace

TMp3Frames ScanMp3Frames(int fd, uint64_t size)
{
    TMp3Frames scan;
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t bufferAt = 0;
    size_t filled = 0;
    uint64_t at = 0;
    uint8_t head[10];
    if (size >= sizeof head && ReadAt(fd, head, sizeof head, 0)) {
        scan.tagBytes = Id3v2TagLength(head);
        if (scan.tagBytes > size)
            return scan; // a tag cut short: no sound
        at = scan.wholeBytes = scan.tagBytes;
    }
    while (at < size) {
        if (size - at < 4) {
            scan.cutShort = scan.rate != 0;
            break;
        }
        if (at < bufferAt || at + 4 > bufferAt + filled) {
            bufferAt = at;
            filled = 0;
            while (filled < 4) {
                const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                          static_cast<off_t>(bufferAt + filled));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return scan;
                filled += static_cast<size_t>(n);
            }
        }
        uint32_t length = 0, samples = 0, rate = 0;
        if (!ParseFrameHeader(buffer.data() + (at - bufferAt), length, samples, rate))
            break;
        if (scan.rate == 0)
            scan.rate = rate;
        if (at + length > size) {
            scan.cutShort = true;
            break;
        }
        at += length;
        scan.wholeBytes = at;
        scan.samples += samples;
    }
    return scan;
}

TMp3Format::TMp3Format(std::unique_ptr<TMp3Encoder> encoder)
    : encoder_(std::move(encoder)), lane_(TEncodeThread::Instance().OpenLane())
{
}

TMp3Format::~TMp3Format()
{
    TEncodeThread::Instance().CloseLane(lane_);
}

bool TMp3Format::Put(int fd, std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return true;
    size_t written = 0;
    const bool ok = WriteFull(fd, bytes.data(), bytes.size(), written);
    fileBytes_ += written;
    return ok;
}

bool TMp3Format::Begin(int fd) { return Put(fd, encoder_->Id3v2Tag()); }

bool TMp3Format::Write(int fd, std::span<const int16_t> samples)
{
    if (failed_.load(std::memory_order_acquire))
        return false;
    // A copy goes to the encoding thread, which encodes it at most one
    // call's worth at a time. A chunk the encoder fails on gives no bytes
    // and is not retried; after a write that failed nothing more is
    // written.
    TEncodeThread::Instance().Post(
        lane_, samples.size(), [this, fd, copy = std::vector<int16_t>(samples.begin(), samples.end())] {
            if (failed_.load(std::memory_order_relaxed))
                return;
            std::span<const int16_t> rest(copy);
            const size_t perCall = encoder_->SamplesPerCall();
            while (!rest.empty()) {
                const size_t n = std::min(rest.size(), perCall);
                std::span<const uint8_t> out;
                encoder_->Encode(rest.first(n), out);
                rest = rest.subspan(n);
                if (!Put(fd, out)) {
                    failed_.store(true, std::memory_order_release);
                    return;
                }
            }
        });
    return true;
}

bool TMp3Format::Update(int fd)
{
    // Frames stand on their own: nothing to describe, only the sync, behind
    // the sound queued before it.
    if (failed_.load(std::memory_order_acquire))
        return false;
    TEncodeThread::Instance().Post(lane_, 0, [this, fd] {
        if (!failed_.load(std::memory_order_relaxed) && DataSync(fd) != 0)
            failed_.store(true, std::memory_order_release);
    });
    return true;
}

TRecordingFormat::TEnd TMp3Format::End(int fd)
{
    TEncodeThread::Instance().Drain(lane_);
    if (failed_.load(std::memory_order_acquire))
        return TEnd::WriteFailed;
    std::span<const uint8_t> out;
    if (!encoder_->Flush(out))
        return TEnd::EncoderFailed;
    if (!Put(fd, out))
        return TEnd::WriteFailed;
    encoder_.reset();
    return TEnd::Done;
}

TRecordingFormat::TKept TMp3Format::Salvage(int fd)
{
    // The encoder's output does not end on frame boundaries: a frame that
    // the disk took only in part goes. The frames still inside the encoder
    // are not asked for from a disk that cannot take them.
    TEncodeThread::Instance().Drain(lane_);
    encoder_.reset();
    const TMp3Frames frames = ScanMp3Frames(fd, fileBytes_);
    (void)!::ftruncate(fd, static_cast<off_t>(frames.wholeBytes));
    TKept kept;
    kept.samples = frames.samples;
    kept.rate = std::max<uint32_t>(frames.rate, 1);
    return kept;
}
