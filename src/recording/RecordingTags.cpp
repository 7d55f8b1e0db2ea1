/*
 * Turns a recording's title, comment and start time into tag data. TagText cleans and caps a UTF-8
 * field, TagUtf16 re-encodes that cleaned text for the MP3 encoder, and WavInfoChunk builds a
 * LIST/INFO chunk from subchunks that PutSubchunk appends. Decode underlies both text paths, so
 * malformed bytes become U+FFFD before anything is written.
 */
#include "recording/RecordingTags.h"

#include "platform/LittleEndian.h"
#include "platform/Utf8.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code points of UTF-8 text; a byte that does not start or continue a
// well-formed sequence is one U+FFFD.
std::u32string Decode(const std::string& text)
{
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        int extra = 0;
        char32_t c = 0;
        char32_t least = 0;
        // The lead byte sets how many continuation bytes follow, its payload bits, and the least
        // value that length may encode.
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, least = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + static_cast<size_t>(k) >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if (!ok || c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            // Only the lead byte is consumed, so each continuation byte after it is then read as a
            // lead and gives its own U+FFFD: C0 80 decodes to c = 0 < 0x80 and yields two
            // replacements.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// Appends the id, a little-endian size that counts the NUL, and the text. The resize zero-fills,
// which supplies both the NUL and the pad byte: "ab" gives size 3 plus one pad, 12 bytes in all.
void PutSubchunk(std::vector<uint8_t>& chunk, const char* id, const std::string& text)
{
    const size_t size = text.size() + 1; // with its NUL
    const size_t at = chunk.size();
    chunk.resize(at + 8 + size + (size & 1), 0);
    std::memcpy(chunk.data() + at, id, 4);
    PutLE32(chunk.data() + at + 4, static_cast<uint32_t>(size));
    std::memcpy(chunk.data() + at + 8, text.data(), text.size());
}

} // namespace

std::string TagText(const std::string& utf8)
{
    std::string out;
    for (char32_t c : Decode(utf8)) {
        if (c < 0x20 || c == 0x7F)
            c = ' ';
        std::string one;
        AppendUtf8(c, one);
        // The limit is checked before each whole character is appended, so a 2-byte character
        // arriving after 1023 bytes is dropped and the result stays at 1023 bytes.
        if (out.size() + one.size() > TRecordingTags::kMaxFieldBytes)
            break;
        out += one;
    }
    return out;
}

std::vector<unsigned short> TagUtf16(const std::string& utf8)
{
    std::vector<unsigned short> out{0xFEFF};
    for (char32_t c : Decode(TagText(utf8))) {
        // Code points past U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<unsigned short>(0xD800 | (c >> 10)));
            out.push_back(static_cast<unsigned short>(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(static_cast<unsigned short>(c));
        }
    }
    out.push_back(0);
    return out;
}

std::string TRecordingTags::StartText() const
{
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", start.tm_year + 1900, start.tm_mon + 1,
                  start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec);
    return text;
}

std::string TRecordingTags::Year() const { return std::to_string(start.tm_year + 1900); }

std::string TRecordingTags::DayMonth() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d", start.tm_mday, start.tm_mon + 1);
    return text;
}

std::string TRecordingTags::HourMinute() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d", start.tm_hour, start.tm_min);
    return text;
}

std::vector<uint8_t> WavInfoChunk(const TRecordingTags& tags)
{
    // Twelve bytes: "LIST", a size filled in last, and "INFO".
    std::vector<uint8_t> chunk(12, 0);
    std::memcpy(chunk.data(), "LIST", 4);
    std::memcpy(chunk.data() + 8, "INFO", 4);
    PutSubchunk(chunk, "INAM", TagText(tags.title));
    if (tags.HasComment())
        PutSubchunk(chunk, "ICMT", TagText(tags.comment));
    PutSubchunk(chunk, "ICRD", tags.StartText());
    // The LIST size counts everything after its 8-byte id and size field, including "INFO" and
    // each padded subchunk.
    PutLE32(chunk.data() + 4, static_cast<uint32_t>(chunk.size() - 8));
    return chunk;
}
