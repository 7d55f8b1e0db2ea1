#include "recording/Mp3Encoder.h"

#include <lame/lame.h>

namespace {

// Four MPEG-1 frames per call: few enough calls that the per-call cost is
// lost in the encoding, small enough that the output buffer stays small.
constexpr uint32_t kSamplesPerCall = 1152 * 4;

// libmp3lame's own worst case for one lame_encode_buffer call.
constexpr uint32_t OutBufferFor(uint32_t samples) { return samples + samples / 4 + 7200; }

} // namespace

TMp3Encoder::~TMp3Encoder()
{
    if (lame_ != nullptr)
        lame_close(lame_);
}

uint32_t beInitStream(const TMp3EncoderConfig& config, uint32_t& samplesPerCall,
                      uint32_t& outBufferSize, std::unique_ptr<TMp3Encoder>& stream)
{
    stream.reset();
    std::unique_ptr<TMp3Encoder> encoder(new TMp3Encoder);
    encoder->lame_ = lame_init();
    if (encoder->lame_ == nullptr)
        return 1;
    lame_t lame = encoder->lame_;
    lame_set_in_samplerate(lame, config.inSampleRate);
    lame_set_out_samplerate(lame, config.outSampleRate);
    lame_set_num_channels(lame, 1);
    lame_set_mode(lame, MONO);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, config.bitRate);
    lame_set_quality(lame, config.quality);
    lame_set_copyright(lame, config.copyright ? 1 : 0);
    lame_set_original(lame, config.original ? 1 : 0);
    lame_set_error_protection(lame, config.crc ? 1 : 0);
    lame_set_bWriteVbrTag(lame, config.writeVbrHeader ? 1 : 0);
    // Nothing but audio frames in the file: no ID3 tag at the start or end.
    lame_set_write_id3tag_automatic(lame, 0);
    if (lame_init_params(lame) < 0)
        return 2;
    encoder->samplesPerCall_ = kSamplesPerCall;
    encoder->outBufferSize_ = OutBufferFor(kSamplesPerCall);
    samplesPerCall = encoder->samplesPerCall_;
    outBufferSize = encoder->outBufferSize_;
    stream = std::move(encoder);
    return 0;
}

int32_t beEncodeChunk(TMp3Encoder& stream, uint32_t count, const int16_t* samples, uint8_t* out,
                      uint32_t& outBytes)
{
    outBytes = 0;
    if (count > stream.samplesPerCall_)
        return -1;
    // Mono: the encoder reads only the first channel's buffer.
    const int result = lame_encode_buffer(stream.lame_, samples, samples, static_cast<int>(count),
                                          out, static_cast<int>(stream.outBufferSize_));
    if (result < 0)
        return result;
    outBytes = static_cast<uint32_t>(result);
    return 0;
}

uint32_t beDeinitStream(TMp3Encoder& stream, uint8_t* out, uint32_t& outBytes)
{
    outBytes = 0;
    const int result = lame_encode_flush(stream.lame_, out, static_cast<int>(stream.outBufferSize_));
    if (result < 0)
        return 1;
    outBytes = static_cast<uint32_t>(result);
    return 0;
}

void beCloseStream(std::unique_ptr<TMp3Encoder>& stream) { stream.reset(); }
