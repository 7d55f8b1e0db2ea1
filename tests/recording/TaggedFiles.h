// Reading recordings back with parsers of the tests' own rather than the
// writer's code: the chunks of a RIFF/WAVE file, with its LIST/INFO fields
// and samples, and the text frames of an ID3v2 tag.
#pragma once

#include "platform/Utf8.h"
#include "support/RecordedFiles.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ParsedWav {
    std::string error;                 // empty when the file is well formed
    std::vector<std::string> chunkIds; // in file order
    std::map<std::string, std::string> info; // LIST/INFO fields without their NULs
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// Every size must agree with the file: RIFF = file - 8, each chunk within
// it, padded to an even length, the last one ending the file.
inline ParsedWav ParseWav(const std::vector<uint8_t>& b)
{
    ParsedWav w;
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
        std::string(b.begin() + 8, b.begin() + 12) != "WAVE") {
        w.error = "no RIFF/WAVE";
        return w;
    }
    if (LE32(b, 4) != b.size() - 8)
        w.error = "RIFF size " + std::to_string(LE32(b, 4)) + " in a file of " + std::to_string(b.size());
    size_t at = 12;
    while (w.error.empty() && at < b.size()) {
        if (at + 8 > b.size()) {
            w.error = "stray bytes at " + std::to_string(at);
            break;
        }
        const std::string id(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
        const size_t size = LE32(b, at + 4);
        const size_t body = at + 8;
        if (body + size > b.size()) {
            w.error = id + " runs past the file";
            break;
        }
        w.chunkIds.push_back(id);
        if (id == "fmt ") {
            w.rate = LE32(b, body + 4);
        } else if (id == "data") {
            for (size_t i = body; i + 1 < body + size; i += 2)
                w.samples.push_back(static_cast<int16_t>(LE16(b.data() + i)));
        } else if (id == "LIST" && std::string(b.begin() + static_cast<long>(body), b.begin() + static_cast<long>(body) + 4) == "INFO") {
            for (size_t sub = body + 4; sub + 8 <= body + size;) {
                const std::string subId(b.begin() + static_cast<long>(sub), b.begin() + static_cast<long>(sub) + 4);
                const size_t subSize = LE32(b, sub + 4);
                std::string text(b.begin() + static_cast<long>(sub) + 8, b.begin() + static_cast<long>(sub + 8 + subSize));
                while (!text.empty() && text.back() == '\0')
                    text.pop_back();
                w.info[subId] = text;
                sub += 8 + subSize + (subSize & 1);
            }
        }
        at = body + size + (size & 1);
    }
    return w;
}

// Text of an ID3v2 text field in encoding `enc`, as UTF-8, up to its NUL.
inline std::string Id3Text(uint8_t enc, const uint8_t* p, size_t n)
{
    std::string out;
    if (enc == 0 || enc == 3) { // Latin-1, UTF-8
        for (size_t i = 0; i < n && p[i] != 0; ++i) {
            if (enc == 3)
                out += static_cast<char>(p[i]);
            else
                AppendUtf8(p[i], out);
        }
        return out;
    }
    bool little = false; // UTF-16BE (2) unless a mark says otherwise
    size_t i = 0;
    if (enc == 1 && n >= 2) {
        little = p[0] == 0xFF && p[1] == 0xFE;
        i = 2;
    }
    for (; i + 1 < n; i += 2) {
        char32_t u = little ? (p[i] | p[i + 1] << 8) : (p[i] << 8 | p[i + 1]);
        if (u == 0)
            break;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
            const char32_t low = little ? (p[i + 2] | p[i + 3] << 8) : (p[i + 2] << 8 | p[i + 3]);
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUtf8(u, out);
    }
    return out;
}

struct ParsedId3 {
    std::string error;
    int version = 0;
    size_t length = 0; // header and frames
    // Text frames by id; "COMM" holds the comment's text, "COMM.lang" its
    // language.
    std::map<std::string, std::string> frames;
};

// An ID3v2.3 or 2.4 tag at the start of `b`.
inline ParsedId3 ParseId3(const std::vector<uint8_t>& b)
{
    ParsedId3 t;
    if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') {
        t.error = "no ID3v2 tag";
        return t;
    }
    t.version = b[3];
    const size_t size = (b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F);
    t.length = 10 + size;
    if (t.length > b.size()) {
        t.error = "tag runs past the file";
        return t;
    }
    for (size_t at = 10; at + 10 <= t.length && b[at] != 0;) {
        const std::string id(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
        const size_t n = t.version == 4 ? ((b[at + 4] & 0x7F) << 21 | (b[at + 5] & 0x7F) << 14 |
                                           (b[at + 6] & 0x7F) << 7 | (b[at + 7] & 0x7F))
                                        : (size_t{b[at + 4]} << 24 | b[at + 5] << 16 | b[at + 6] << 8 | b[at + 7]);
        const uint8_t* body = b.data() + at + 10;
        if (at + 10 + n > t.length || n == 0) {
            t.error = id + " runs past the tag";
            return t;
        }
        if (id[0] == 'T') {
            t.frames[id] = Id3Text(body[0], body + 1, n - 1);
        } else if (id == "COMM" && n >= 4) {
            t.frames["COMM.lang"] = std::string(body + 1, body + 4);
            // The description, then the text, each ended by a NUL of the
            // encoding's width.
            const size_t width = body[0] == 1 || body[0] == 2 ? 2 : 1;
            size_t i = 4;
            while (i + width <= n && !(body[i] == 0 && (width == 1 || body[i + 1] == 0)))
                i += width;
            i += width;
            t.frames["COMM"] = i <= n ? Id3Text(body[0], body + i, n - i) : "";
        }
        at += 10 + n;
    }
    return t;
}
