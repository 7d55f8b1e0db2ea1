// Reading back what the recorder wrote: file bytes, WAV samples and sizes,
// MPEG frame headers, and MP3 files decoded by mpg123.
#pragma once

#include "platform/LittleEndian.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

inline std::vector<uint8_t> ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads at byte offset `at` through the pointer overload in LittleEndian.h.
inline uint32_t LE32(const std::vector<uint8_t>& bytes, size_t at) { return LE32(bytes.data() + at); }

// The samples of a 44-byte-header WAV file.
inline std::vector<int16_t> ReadWavSamples(const fs::path& file)
{
    const std::vector<uint8_t> bytes = ReadBytes(file);
    std::vector<int16_t> samples;
    // The 44-byte header is skipped without being parsed. The `i + 1 < size` bound drops a lone
    // trailing byte.
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<int16_t>(LE16(bytes.data() + i)));
    return samples;
}

// Every regular file below `dir`, as paths relative to it, sorted.
inline std::vector<std::string> FilesUnder(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            names.push_back(fs::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct FrameHeader {
    int version; // 1, 2 or 25
    int layer;
    bool crc;
    int bitRate;
    int sampleRate;
    bool padding;
    int channelMode;
    bool copyright;
    bool original;
    int emphasis;
    size_t length;
};

inline bool ParseFrame(const std::vector<uint8_t>& b, size_t at, FrameHeader& h)
{
    // A frame starts with 0xFF followed by a byte whose top three bits are set. Anything else, or
    // fewer than four bytes left, is not a frame.
    if (at + 4 > b.size() || b[at] != 0xFF || (b[at + 1] & 0xE0) != 0xE0)
        return false;
    static const int kVersion[4] = {25, 0, 2, 1};
    static const int kRates1[3] = {44100, 48000, 32000};
    static const int kBitRates1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kBitRates2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    h.version = kVersion[(b[at + 1] >> 3) & 3];
    h.layer = 4 - ((b[at + 1] >> 1) & 3);
    h.crc = (b[at + 1] & 1) == 0;
    const int rateIndex = (b[at + 2] >> 2) & 3;
    // Index 1 of kVersion gives 0, and rate index 3 is rejected too. Either case returns false
    // with `h` partly filled.
    if (h.version == 0 || rateIndex == 3)
        return false;
    const int* bitRates = h.version == 1 ? kBitRates1 : kBitRates2;
    h.bitRate = bitRates[b[at + 2] >> 4];
    // Version 2 halves the kRates1 rate and version 25 quarters it, so rate index 0 gives 44100,
    // 22050 or 11025.
    h.sampleRate = kRates1[rateIndex] / (h.version == 1 ? 1 : h.version == 2 ? 2 : 4);
    h.padding = (b[at + 2] & 2) != 0;
    h.channelMode = b[at + 3] >> 6;
    h.copyright = (b[at + 3] & 8) != 0;
    h.original = (b[at + 3] & 4) != 0;
    h.emphasis = b[at + 3] & 3;
    // Version 1 at 128 kbit/s and 44100 Hz: 144 * 128 * 1000 / 44100 = 417 after integer division,
    // or 418 with padding.
    h.length = (h.version == 1 ? 144 : 72) * h.bitRate * 1000 / h.sampleRate + (h.padding ? 1 : 0);
    // Bit-rate index 0 or 15 gives 0 in both tables, so the header is rejected.
    return h.bitRate != 0;
}

// Bytes from the start of `bytes` that are whole frames, one after another.
inline size_t WholeFrameBytes(const std::vector<uint8_t>& bytes)
{
    size_t at = 0;
    FrameHeader h{};
    // Parsing stops at the first offset that does not hold a valid header.
    while (at < bytes.size() && ParseFrame(bytes, at, h))
        at += h.length;
    return at;
}

// Decodes with mpg123 and returns the number of samples, -1 on failure.
inline long DecodedSamples(const fs::path& mp3)
{
    // With -s, mpg123 writes raw 16-bit samples to stdout, and its messages go to /dev/null.
    const std::string command = "mpg123 -q -s '" + mp3.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[1 << 14];
    long bytes = 0;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        bytes += static_cast<long>(n);
    // Two bytes per sample, counted across all channels. A nonzero exit status from mpg123 turns
    // the count into -1.
    return ::pclose(pipe) == 0 ? bytes / 2 : -1;
}
