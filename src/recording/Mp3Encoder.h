// The MP3 encoder as the recorder sees it: a stream that is opened with a
// configuration, fed 16-bit mono chunks of at most a fixed number of samples,
// flushed and closed. Built on libmp3lame's own interface.
#pragma once

#include <cstdint>
#include <memory>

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
};

// One encoder stream. Closing it (destruction) frees the encoder whether or
// not it was flushed.
class TMp3Encoder {
public:
    ~TMp3Encoder();
    TMp3Encoder(const TMp3Encoder&) = delete;
    TMp3Encoder& operator=(const TMp3Encoder&) = delete;

    uint32_t SamplesPerCall() const { return samplesPerCall_; }
    uint32_t OutBufferSize() const { return outBufferSize_; }

private:
    friend uint32_t beInitStream(const TMp3EncoderConfig&, uint32_t&, uint32_t&,
                                 std::unique_ptr<TMp3Encoder>&);
    friend int32_t beEncodeChunk(TMp3Encoder&, uint32_t, const int16_t*, uint8_t*, uint32_t&);
    friend uint32_t beDeinitStream(TMp3Encoder&, uint8_t*, uint32_t&);
    TMp3Encoder() = default;

    lame_global_struct* lame_ = nullptr;
    uint32_t samplesPerCall_ = 0;
    uint32_t outBufferSize_ = 0;
};

// Opens a stream. Returns 0 and fills the samples a single encode call may
// take, the output buffer size every call needs and the stream; nonzero when
// the encoder refuses the configuration (the stream is left empty).
uint32_t beInitStream(const TMp3EncoderConfig& config, uint32_t& samplesPerCall,
                      uint32_t& outBufferSize, std::unique_ptr<TMp3Encoder>& stream);

// Encodes `count` (at most samplesPerCall) samples into `out`, which holds
// outBufferSize bytes; `outBytes` receives the bytes produced. Returns 0 on
// success, the encoder's negative error code otherwise (outBytes is then 0).
int32_t beEncodeChunk(TMp3Encoder& stream, uint32_t count, const int16_t* samples, uint8_t* out,
                      uint32_t& outBytes);

// Flushes the last frames into `out` (outBufferSize bytes). Returns 0 on
// success.
uint32_t beDeinitStream(TMp3Encoder& stream, uint8_t* out, uint32_t& outBytes);

// Frees the stream; safe on an empty one.
void beCloseStream(std::unique_ptr<TMp3Encoder>& stream);
