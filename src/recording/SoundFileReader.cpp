/*
 * Decodes WAV and MP3 files into mono 16-bit samples and hands them to a callback in blocks,
 * choosing the reader by the file's extension. TInput wraps a binary stream together with the file
 * size and turns each short or failed read into a TSoundFileError that names the path. ReadWav
 * walks the RIFF chunks to the format and data and mixes PCM frames down itself. ReadMp3 skips ID3
 * tags and feeds the rest to libmp3lame's hip decoder under one process-wide mutex. The collecting
 * overload is built on the streaming one.
 */
#include "recording/SoundFileReader.h"

#include <lame/lame.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Samples handed on per call.
constexpr std::size_t kBlockFrames = 8192;

uint32_t Le32(const char* d)
{
    // Each byte is cast to uint8_t before shifting, so a negative char cannot sign-extend into the
    // high bits.
    return static_cast<uint32_t>(static_cast<uint8_t>(d[0])) | static_cast<uint32_t>(static_cast<uint8_t>(d[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[3])) << 24;
}

uint16_t Le16(const char* d)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(d[0]) | static_cast<uint8_t>(d[1]) << 8);
}

// A file opened for reading with its size, and reads that say which file failed.
class TInput {
public:
    explicit TInput(const std::string& path) : path_(path), in_(path, std::ios::binary)
    {
        if (!in_)
            Fail(std::strerror(errno));
        std::error_code error;
        // The size comes from the filesystem, taken once at open, so a file that is still growing
        // is measured as it was then.
        size_ = fs::file_size(path, error);
        if (error)
            Fail(error.message());
    }

    std::uint64_t Size() const { return size_; }

    // Reads exactly `count` bytes at `at`.
    void Read(std::uint64_t at, char* into, std::size_t count)
    {
        // A previous short read leaves eofbit or failbit set, and seekg does nothing on a failed
        // stream, so the state must be cleared first.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        in_.read(into, static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(in_.gcount()) != count)
            Fail(in_.bad() ? std::strerror(errno) : "the file ended early");
    }

    [[noreturn]] void Fail(const std::string& why) const
    {
        throw TSoundFileError("cannot read " + path_ + ": " + why);
    }

private:
    std::string path_;
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

uint32_t ReadWav(const std::string& path, const TSampleSink& onSamples)
{
    const auto bad = [&](const char* why) { return TSoundFileError(std::string(why) + ": " + path); };
    TInput in(path);
    char head[12];
    if (in.Size() < sizeof head)
        throw bad("not a WAV file");
    in.Read(0, head, sizeof head);
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        throw bad("not a WAV file");

    uint32_t rate = 0;
    int channels = 0;
    int bits = 0;
    std::uint64_t at = 12;
    // Each chunk header needs 8 bytes; if the walk runs off the end without finding a data chunk,
    // the file counts as having no sound.
    while (at + 8 <= in.Size()) {
        char chunk[8];
        in.Read(at, chunk, sizeof chunk);
        const uint32_t size = Le32(chunk + 4);
        const std::uint64_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            char format[16];
            if (size < 16 || body + 16 > in.Size())
                throw bad("a short format chunk");
            in.Read(body, format, sizeof format);
            const uint16_t tag = Le16(format);
            channels = Le16(format + 2);
            rate = Le32(format + 4);
            bits = Le16(format + 14);
            // Tag 0xFFFE is also accepted, and its fields are read at the same offsets as plain
            // PCM.
            if ((tag != 1 && tag != 0xFFFE) || (bits != 8 && bits != 16) || channels < 1 || channels > 2 ||
                rate == 0)
                throw bad("a WAV format other than 8/16-bit PCM, mono or stereo");
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (channels == 0)
                throw bad("sound before the format");
            // A file cut short (or still growing) has a size that is too
            // large or zero: what is there counts.
            std::uint64_t bytes = in.Size() - body;
            // A stated size of 0, or one larger than what remains, is ignored: with 0x7FFFFFFF
            // stated and 1000 bytes present, 1000 bytes count.
            if (size != 0 && size < bytes)
                bytes = size;
            const std::size_t frame = static_cast<std::size_t>(channels * bits / 8);
            // Trailing bytes that do not fill a frame are dropped: 1000 bytes of 16-bit stereo, in
            // 4-byte frames, give 250 frames.
            std::uint64_t frames = bytes / frame;
            std::vector<char> raw(kBlockFrames * frame);
            std::vector<int16_t> samples(kBlockFrames);
            std::uint64_t from = body;
            while (frames > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kBlockFrames));
                in.Read(from, raw.data(), n * frame);
                for (std::size_t i = 0; i < n; ++i) {
                    int sum = 0;
                    for (int c = 0; c < channels; ++c) {
                        const char* p = raw.data() + i * frame + static_cast<std::size_t>(c * bits / 8);
                        // 8-bit PCM is unsigned and centred on 128. Subtracting 128 and scaling by
                        // 256 maps byte 0 to -32768 and byte 255 to 32512.
                        sum += bits == 16 ? static_cast<int16_t>(Le16(p))
                                          : (static_cast<int>(static_cast<uint8_t>(*p)) - 128) * 256;
                    }
                    // Channels are summed in int and then averaged, so the mix stays within
                    // int16_t.
                    samples[i] = static_cast<int16_t>(sum / channels);
                }
                onSamples(samples.data(), n);
                from += n * frame;
                frames -= n;
            }
            return rate;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        at = body + size + (size & 1);
    }
    throw bad("no sound in the WAV file");
}

uint32_t ReadMp3(const std::string& path, const TSampleSink& onSamples)
{
    TInput in(path);
    std::uint64_t begin = 0;
    std::uint64_t end = in.Size();
    // An ID3v2 tag in front (size in 7-bit bytes), an ID3v1 tag behind.
    if (end >= 10) {
        char tag[10];
        in.Read(0, tag, sizeof tag);
        if (std::memcmp(tag, "ID3", 3) == 0) {
            std::uint64_t size = 0;
            for (int i = 6; i < 10; ++i)
                size = (size << 7) | (static_cast<uint8_t>(tag[i]) & 0x7F);
            // The footer flag in byte 5 adds another 10 bytes. The min keeps a stated tag size
            // larger than the file from moving begin past end.
            begin = std::min(end, 10 + size + ((static_cast<uint8_t>(tag[5]) & 0x10) ? 10 : 0));
        }
    }
    // An ID3v1 tag is the last 128 bytes of the file and starts with "TAG".
    if (end - begin >= 128) {
        char tag[3];
        in.Read(end - 128, tag, sizeof tag);
        if (std::memcmp(tag, "TAG", 3) == 0)
            end -= 128;
    }

    // Two of libmp3lame's decoders at work at once in two threads were seen
    // to give wrong sound, and the web server reads files on several
    // threads: one MP3 file at a time.
    static std::mutex decoding;
    const std::lock_guard lock(decoding);
    // hip_decode_exit releases the decoder on every way out of the function, including a throw.
    std::unique_ptr<hip_global_flags, int (*)(hip_t)> hip(hip_decode_init(), hip_decode_exit);
    if (!hip)
        throw TSoundFileError("the MP3 decoder did not start");
    // One call gives at most one frame (1152 samples); room to spare.
    std::vector<short> left(8192);
    std::vector<short> right(8192);
    std::vector<int16_t> mono(8192);
    mp3data_struct info{};
    uint32_t rate = 0;
    bool stereo = false;
    const auto take = [&](int n) {
        // Rate and channel count are refreshed on each call once a header has been parsed; until
        // then stereo is false and the left channel passes through.
        if (info.header_parsed) {
            rate = static_cast<uint32_t>(info.samplerate);
            stereo = info.stereo == 2;
        }
        for (int i = 0; i < n; ++i)
            mono[static_cast<std::size_t>(i)] = stereo ? static_cast<int16_t>((left[i] + right[i]) / 2) : left[i];
        onSamples(mono.data(), static_cast<std::size_t>(n));
    };
    constexpr std::size_t kChunk = 4096;
    std::vector<char> bytes(kChunk);
    for (std::uint64_t at = begin; at < end; at += kChunk) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
        in.Read(at, bytes.data(), len);
        auto* data = reinterpret_cast<unsigned char*>(bytes.data());
        int n = hip_decode1_headers(hip.get(), data, len, left.data(), right.data(), &info);
        while (n > 0) {
            take(n);
            // Calls with zero new bytes drain frames the decoder has already buffered, until it
            // reports none.
            n = hip_decode1_headers(hip.get(), data, 0, left.data(), right.data(), &info);
        }
        if (n < 0)
            throw TSoundFileError("a damaged MP3 file: " + path);
    }
    // A rate of 0 means no frame header was ever parsed.
    if (rate == 0)
        throw TSoundFileError("no MP3 frames: " + path);
    return rate;
}

bool IsMp3Name(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    // Lower-casing makes "X.MP3" count as MP3; a name with no extension is read as WAV.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".mp3";
}

}  // namespace

uint32_t ReadSoundFile(const std::string& path, const TSampleSink& onSamples)
{
    return IsMp3Name(path) ? ReadMp3(path, onSamples) : ReadWav(path, onSamples);
}

TDecoded ReadSoundFile(const std::string& path)
{
    TDecoded out;
    out.rate = ReadSoundFile(path, [&](const int16_t* samples, std::size_t count) {
        // Each block is appended, so the whole file ends up in memory.
        out.samples.insert(out.samples.end(), samples, samples + count);
    });
    return out;
}
