// The byte-level pieces of the remote-control protocol, free of sockets and
// of the channel set: cutting the stream into lines, taking the quoted
// fields out of a command, the boolean fields and the access-code check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Cuts a connection's byte stream into CR-terminated lines.
//
// Reads go straight into `lineBuffer`, at most 255 bytes of it, so a line
// can hold up to 254 bytes before its CR. A line that fills the buffer
// without a CR is thrown away whole: everything up to its CR is dropped,
// nothing of it is handed on, and the line after that CR is a line like any
// other. A 0 byte ends the line's text. An LF right after a CR belongs to the terminator, also
// when it comes with the next read, so CR LF clients work as well.
class TLineFramer {
public:
    static constexpr size_t kReadLimit = 255;

    uint8_t lineBuffer[kReadLimit + 1] = {}; // the last byte stays 0
    uint16_t linePos = 0;                    // bytes of the pending line

    // Where the next read must go and how many bytes it may bring.
    uint8_t* ReadTarget(size_t& room);

    // Takes the `count` bytes that the last read put at ReadTarget and
    // hands every complete line to `onLine`, in order. When `onLine` returns
    // false the rest of the read is dropped: the connection is ending.
    void Take(size_t count, const std::function<bool(const std::string&)>& onLine);

    // Splits `bytes` into reads of the size a socket read would be given
    // and takes each in turn; for callers that already hold the bytes.
    void Feed(std::string_view bytes, const std::function<bool(const std::string&)>& onLine);

private:
    bool skipLf_ = false;    // the last byte taken was a CR
    bool discarding_ = false; // inside an over-long line, up to its CR
};

// Clears `list` and appends every text that stands between an opening and
// a closing double quote of `line`, in order. Text outside quotes is
// ignored, an opening quote without a closing one yields nothing, and
// there is no escape.
void SplitQuoted(std::vector<std::string>& list, const std::string& line);

// A boolean field: a decimal number is true unless it is zero; otherwise
// "true" or "false" in any letter case. Returns false for any other text.
bool TryRemoteStrToBool(const std::string& text, bool& value);
// As above; throws std::runtime_error for text that is no boolean.
bool RemoteStrToBool(const std::string& text);

// Whether `line` is exactly `code`. Takes the same time wherever the two
// differ, so the code cannot be guessed byte by byte from reply times. An
// empty code matches nothing.
bool AccessCodeMatches(std::string_view line, std::string_view code);

// A text that a remote client may give as a path (`isName` false) or as a
// file-name prefix or suffix (`isName` true): no control character, and in
// a name no "/", so that a recording cannot land outside its folder.
bool RemoteTextAllowed(const std::string& text, bool isName);
