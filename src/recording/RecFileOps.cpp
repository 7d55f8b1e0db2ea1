/*
 * Holds the file helpers that the recorder and the start-up recovery share. They cover whole
 * writes, a rename that refuses a taken name, folder syncs, indexed names, WAV headers and a scan
 * of MPEG layer III frames. RenameNoReplace tries the kernel's no-replace rename first. When that
 * flag is unsupported it tries a hard link, and when hard links are unsupported too it checks the
 * name before a plain rename. ScanMp3Frames reads with pread, which leaves the descriptor's offset
 * alone. It walks from byte 0, one frame header to the next, using the length ParseFrameHeader
 * derives.
 */
#include "recording/RecFileOps.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An MPEG audio layer III frame header: its length in bytes, its samples
// and rate.
bool ParseFrameHeader(const uint8_t* b, uint32_t& length, uint32_t& samples, uint32_t& rate)
{
    // The header starts with eleven set bits spread across the first two bytes.
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return false;
    const int versionBits = (b[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layerBits = (b[1] >> 1) & 3;   // 1: layer III
    const int bitRateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    // A reserved version, a layer other than III, bit-rate index 0 or 15, or rate index 3 has no
    // value in the tables below, so the scan stops there.
    if (versionBits == 1 || layerBits != 1 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
        return false;
    static const uint32_t kBitRates1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const uint32_t kBitRates2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const uint32_t kRates1[3] = {44100, 48000, 32000};
    const bool mpeg1 = versionBits == 3;
    const uint32_t bitRate = (mpeg1 ? kBitRates1 : kBitRates2)[bitRateIndex] * 1000;
    // MPEG-2 halves the MPEG-1 rate and 2.5 quarters it; for example, rate index 0 gives 44100 >>
    // 1 = 22050 Hz for MPEG-2 and 11025 Hz for 2.5.
    rate = kRates1[rateIndex] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
    samples = mpeg1 ? 1152 : 576;
    // For example, MPEG-1 at 128 kbit/s and 44100 Hz gives 144*128000/44100 = 417 after
    // truncation, plus 1 when the padding bit (b[2] bit 1) is set.
    length = (mpeg1 ? 144 : 72) * bitRate / rate + ((b[2] >> 1) & 1);
    return true;
}

} // namespace

TMp3Frames ScanMp3Frames(int fd, uint64_t size)
{
    TMp3Frames scan;
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t bufferAt = 0;
    size_t filled = 0;
    uint64_t at = 0;
    while (at < size) {
        // Fewer than four bytes cannot hold a header; they count as a cut-short frame only once
        // some frame has been seen.
        if (size - at < 4) {
            scan.cutShort = scan.rate != 0;
            break;
        }
        // The window is reloaded from `at` whenever the header's four bytes are not all in it; a
        // read error or end of file returns the frames found so far.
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
        // Bytes that are no header end the scan, so wholeBytes stays at the end of the last whole
        // frame.
        if (!ParseFrameHeader(buffer.data() + (at - bufferAt), length, samples, rate))
            break;
        if (scan.rate == 0)
            scan.rate = rate;
        // A frame reaching past `size` is counted in neither wholeBytes nor samples.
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

bool WriteFull(int fd, const void* data, size_t size, size_t& written)
{
    written = 0;
    const auto* p = static_cast<const char*>(data);
    while (written < size) {
        const ssize_t n = ::write(fd, p + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes no bytes would otherwise loop forever, so it counts as a failure.
        if (n == 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    // Only these errors mean the no-replace flag is unsupported; any other error, EEXIST included,
    // goes back to the caller as it is.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return err;
    // Filesystems without the flag: a hard link refuses a taken name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP)
        return err;
    // Nor hard links (FAT and the like): look first, then rename.
    if (Exists(to))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool SyncFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // For example, "rec/a.wav" gives "rec", "/a.wav" gives "/", and "a.wav" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return SyncFolder(folder.c_str());
}

bool SyncFolder(const char* folder)
{
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    // Some filesystems cannot sync a folder at all; their entries are as
    // durable as they will get.
    return result == 0 || errno == EINVAL || errno == EROFS;
}

std::string IndexedName(const std::string& name, int index)
{
    if (index <= 1)
        return name;
    const size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder, so "d.v/x" with index 3 becomes "d.v/x-3".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = name.size();
    return name.substr(0, dot) + "-" + std::to_string(index) + name.substr(dot);
}

void MakeWavHeader(uint8_t* h, uint32_t rate, uint64_t dataBytes)
{
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    // The fmt chunk has 16 bytes and format 1, which is PCM, with one channel.
    PutLE32(h + 16, 16);
    PutLE16(h + 20, 1);
    PutLE16(h + 22, 1);
    PutLE32(h + 24, rate);
    // For mono 16-bit sound the byte rate is two bytes per sample, and the block alignment is 2.
    PutLE32(h + 28, rate * 2);
    PutLE16(h + 32, 2);
    PutLE16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    SetWavSizes(h, dataBytes);
}

void SetWavSizes(uint8_t* h, uint64_t dataBytes)
{
    // The RIFF size counts everything after its own first 8 bytes, which is the data plus 36.
    PutLE32(h + 4, Clamp32(dataBytes + kWavHeaderBytes - 8));
    PutLE32(h + 40, Clamp32(dataBytes));
}
