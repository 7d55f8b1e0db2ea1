// The MP3 encoder of a recording: a libmp3lame stream that is opened with a
// configuration, fed 16-bit mono chunks of at most a fixed number of samples,
// flushed at the end and closed when it goes.
#pragma once

#include "recording/RecordingTags.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct lame_global_struct; // <lame/lame.h>

// What a recording asks of the encoder. Every recording uses the same
// constant-bit-rate mono stream: quality preset 2, copyright and original
// bits set, no CRC, no VBR/Info header.
struct TMp3EncoderConfig {
    int32_t inSampleRate = 0;  // Hz
    int32_t outSampleRate = 0; // Hz; the encoder resamples when it differs
    int32_t bitRate = 0;       // kbit/s
    int32_t quality = 2;
    bool copyright = true;
    bool original = true;
    bool crc = false;
    bool writeVbrHeader = false;
    // An ID3v2 tag for the file's start, or none: then the file is nothing
    // but frames.
    std::optional<TRecordingTags> tags;
};

class TMp3Encoder {
public:
    // An encoder for `config`, or nullptr when libmp3lame refuses it.
    static std::unique_ptr<TMp3Encoder> Open(const TMp3EncoderConfig& config);
    ~TMp3Encoder(); // frees the stream, flushed or not

    TMp3Encoder(const TMp3Encoder&) = delete;
    TMp3Encoder& operator=(const TMp3Encoder&) = delete;

    // The ID3v2 tag that goes before the first frame; empty without tags.
    const std::vector<uint8_t>& Id3v2Tag() const { return tag_; }

    // The most samples one Encode call takes.
    uint32_t SamplesPerCall() const { return samplesPerCall_; }

    // Encodes at most SamplesPerCall samples. `out` receives the bytes the
    // call produced (often none; they stay valid until the next call); false
    // when the encoder fails, `out` then empty.
    bool Encode(std::span<const int16_t> samples, std::span<const uint8_t>& out);

    // Ends the stream: `out` receives the last frames. False when the
    // encoder fails.
    bool Flush(std::span<const uint8_t>& out);

    // The output rate for a recording at `inputRate` Hz and `bitRate`
    // kbit/s: the rates the encoder takes at that bit rate, 22050 Hz for any
    // other input.
    static int32_t OutputRate(int32_t bitRate, int32_t inputRate);

    // The bit rate the stream is written at: libmp3lame takes the nearest
    // one that the output rate's MPEG version has (144 kbit/s at 44100 Hz
    // becomes 128).
    int32_t BitRate() const;
    // The same for a recording at `inputRate` Hz asking for `bitRate`
    // kbit/s; 0 when the encoder refuses it.
    static int32_t WrittenBitRate(int32_t bitRate, int32_t inputRate);

private:
    TMp3Encoder() = default;

    lame_global_struct* lame_ = nullptr;
    uint32_t samplesPerCall_ = 0;
    std::unique_ptr<uint8_t[]> out_;
    uint32_t outSize_ = 0;
    std::vector<uint8_t> tag_;
};
