// What a tagged recording says about itself: the channel's name and info
// text and the time its file starts, as a WAV LIST/INFO chunk and as the
// UTF-16 text that the MP3 encoder's ID3v2 tag takes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct TRecordingTags {
    std::string title;   // UTF-8, the channel's name
    std::string comment; // UTF-8, the channel's info text; left out when blank
    std::tm start{};     // local time the file starts

    // Longest text kept of a field, in UTF-8 bytes: a note pasted into the
    // info text must not bloat every file's header.
    static constexpr size_t kMaxFieldBytes = 1024;

    bool HasComment() const { return comment.find_first_not_of(" \t") != std::string::npos; }
    // "2024-03-05 14:30:05"
    std::string StartText() const;
    // "2024", "0503" (day, month) and "1430", the ID3v2.3 date frames.
    std::string Year() const;
    std::string DayMonth() const;
    std::string HourMinute() const;
};

// The field as it goes into a file: at most kMaxFieldBytes, cut on a whole
// character, control characters as spaces, bytes that are not UTF-8 as
// U+FFFD.
std::string TagText(const std::string& utf8);

// UTF-16 with a byte-order mark and a closing 0, as libmp3lame's
// id3tag_*_utf16 calls take it; characters beyond the BMP as surrogate
// pairs.
std::vector<unsigned short> TagUtf16(const std::string& utf8);

// "LIST" chunk of type "INFO" holding INAM (title), ICMT (comment, when not
// blank) and ICRD (start), each NUL-terminated UTF-8 padded to an even size.
std::vector<uint8_t> WavInfoChunk(const TRecordingTags& tags);
