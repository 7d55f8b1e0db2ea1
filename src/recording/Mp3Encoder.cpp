#include "recording/Mp3Encoder.h"

#include <lame/lame.h>

namespace {

// Four MPEG-1 frames per call: few enough calls that the per-call cost is
// lost in the encoding, small enough that the output buffer stays small.
constexpr uint32_t kSamplesPerCall = 1152 * 4;

// libmp3lame's own worst case for one lame_encode_buffer call.
constexpr uint32_t OutBufferFor(uint32_t samples) { return samples + samples / 4 + 7200; }

// An ID3v2.3 tag alone (no ID3v1 at the end): the title and comment as
// UTF-16, since libmp3lame's plain setters take Latin-1 and channel names
// are seldom that; the start as TYER, TDAT and TIME. A field the library
// refuses is left out: a tag is never worth a lost recording.
void SetTags(lame_t lame, const TRecordingTags& tags)
{
    id3tag_init(lame);
    id3tag_v2_only(lame);
    (void)id3tag_set_textinfo_utf16(lame, "TIT2", TagUtf16(tags.title).data());
    if (tags.HasComment()) {
        const unsigned short noDescription[] = {0xFEFF, 0};
        (void)id3tag_set_comment_utf16(lame, "und", noDescription, TagUtf16(tags.comment).data());
    }
    id3tag_set_year(lame, tags.Year().c_str());
    (void)id3tag_set_fieldvalue(lame, ("TDAT=" + tags.DayMonth()).c_str());
    (void)id3tag_set_fieldvalue(lame, ("TIME=" + tags.HourMinute()).c_str());
}

} // namespace

std::unique_ptr<TMp3Encoder> TMp3Encoder::Open(const TMp3EncoderConfig& config)
{
    std::unique_ptr<TMp3Encoder> encoder(new TMp3Encoder);
    encoder->lame_ = lame_init();
    if (encoder->lame_ == nullptr)
        return nullptr;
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
    if (config.tags)
        SetTags(lame, *config.tags);
    // Nothing but audio frames in the stream: a tag is fetched below and
    // written by the file itself, once.
    lame_set_write_id3tag_automatic(lame, 0);
    if (lame_init_params(lame) < 0)
        return nullptr;
    if (config.tags) {
        const size_t size = lame_get_id3v2_tag(lame, nullptr, 0);
        encoder->tag_.resize(size);
        if (size != 0 && lame_get_id3v2_tag(lame, encoder->tag_.data(), size) != size)
            encoder->tag_.clear();
    }
    encoder->samplesPerCall_ = kSamplesPerCall;
    encoder->outSize_ = OutBufferFor(kSamplesPerCall);
    encoder->out_ = std::make_unique<uint8_t[]>(encoder->outSize_);
    return encoder;
}

int32_t TMp3Encoder::BitRate() const { return lame_get_brate(lame_); }

int32_t TMp3Encoder::WrittenBitRate(int32_t bitRate, int32_t inputRate)
{
    TMp3EncoderConfig config;
    config.inSampleRate = inputRate;
    config.outSampleRate = OutputRate(bitRate, inputRate);
    config.bitRate = bitRate;
    const std::unique_ptr<TMp3Encoder> encoder = Open(config);
    return encoder ? encoder->BitRate() : 0;
}

TMp3Encoder::~TMp3Encoder()
{
    if (lame_ != nullptr)
        lame_close(lame_);
}

bool TMp3Encoder::Encode(std::span<const int16_t> samples, std::span<const uint8_t>& out)
{
    out = {};
    if (samples.size() > samplesPerCall_)
        return false;
    // Mono: the encoder reads only the first channel's buffer.
    const int result = lame_encode_buffer(lame_, samples.data(), samples.data(), static_cast<int>(samples.size()),
                                          out_.get(), static_cast<int>(outSize_));
    if (result < 0)
        return false;
    out = {out_.get(), static_cast<size_t>(result)};
    return true;
}

bool TMp3Encoder::Flush(std::span<const uint8_t>& out)
{
    out = {};
    const int result = lame_encode_flush(lame_, out_.get(), static_cast<int>(outSize_));
    if (result < 0)
        return false;
    out = {out_.get(), static_cast<size_t>(result)};
    return true;
}

int32_t TMp3Encoder::OutputRate(int32_t bitRate, int32_t inputRate)
{
    switch (inputRate) {
    case 11025:
        return bitRate <= 64 ? 11025 : 22050;
    case 22050:
        return 22050;
    case 44100:
        return bitRate <= 24 ? 22050 : 44100;
    default:
        return 22050;
    }
}
