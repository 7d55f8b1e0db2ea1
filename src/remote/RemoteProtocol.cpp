/*
 * Turns the raw bytes of a remote-control connection into lines and fields, and checks them.
 * TLineFramer works in two steps that share lineBuffer and linePos: ReadTarget hands out the free
 * tail of the buffer for a read, then Take scans the new bytes, packs the pending line to the
 * front and passes on each line that ends in CR. Feed runs these two steps in a loop over bytes
 * the caller already holds. The other functions keep no state: they pick out quoted fields, read
 * boolean text, compare the access code byte by byte over its full length, and screen client text
 * for control characters.
 */
#include "remote/RemoteProtocol.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

uint8_t* TLineFramer::ReadTarget(size_t& room)
{
    // A full buffer never saw its CR: the line is too long, and the rest of
    // it, up to its CR, goes the same way.
    if (linePos >= kReadLimit) {
        linePos = 0;
        discarding_ = true;
    }
    // After the reset linePos is at most 254, so room is at least 1. Index 255 is never written,
    // so the buffer's final 0 stays in place.
    room = kReadLimit - linePos;
    return lineBuffer + linePos;
}

void TLineFramer::Take(size_t count, const std::function<bool(const std::string&)>& onLine)
{
    // The end is at most kReadLimit, because count never exceeds the room that ReadTarget gave.
    const size_t end = linePos + count;
    // The pending line is compacted in place as CRs and dropped LFs are
    // taken out; the write position never passes the read position.
    size_t write = linePos;
    for (size_t read = linePos; read < end; ++read) {
        const uint8_t byte = lineBuffer[read];
        // This is checked before discarding_, so an LF right after the CR of an over-long line is
        // swallowed too.
        if (skipLf_) {
            skipLf_ = false;
            if (byte == '\n')
                continue;
        }
        if (discarding_) {
            if (byte == '\r') {
                discarding_ = false;
                skipLf_ = true;
            }
            continue;
        }
        if (byte == '\r') {
            const char* text = reinterpret_cast<const char*>(lineBuffer);
            // strnlen stops at a 0 byte, so the bytes 'a' 'b' 0 'c' followed by CR give the line
            // "ab".
            const std::string line(text, ::strnlen(text, write));
            // The next bytes of the same read start a new line at the front of the buffer.
            write = 0;
            skipLf_ = true;
            if (!onLine(line)) {
                // Nothing of this read is kept after a stop, so nothing is left over to carry on
                // with.
                linePos = 0;
                return;
            }
            continue;
        }
        lineBuffer[write++] = byte;
    }
    // write is at most 255, so it fits in linePos.
    linePos = static_cast<uint16_t>(write);
}

void TLineFramer::Feed(std::string_view bytes, const std::function<bool(const std::string&)>& onLine)
{
    while (!bytes.empty()) {
        size_t room = 0;
        uint8_t* target = ReadTarget(room);
        // Keeping count within room is what stops Take from running past the buffer.
        const size_t count = std::min(room, bytes.size());
        std::memcpy(target, bytes.data(), count);
        bytes.remove_prefix(count);
        bool goOn = true;
        // Take returns nothing, so goOn keeps the last answer from onLine to end the loop.
        Take(count, [&](const std::string& line) { return goOn = onLine(line); });
        if (!goOn)
            return;
    }
}

void SplitQuoted(std::vector<std::string>& list, const std::string& line)
{
    list.clear();
    size_t from = 0;
    for (;;) {
        // For the line set chan "A" "B" the list is {"A", "B"}; for x "a" "b it is {"a"}.
        const size_t open = line.find('"', from);
        if (open == std::string::npos)
            return;
        const size_t close = line.find('"', open + 1);
        if (close == std::string::npos)
            return;
        list.push_back(line.substr(open + 1, close - open - 1));
        from = close + 1;
    }
}

namespace {

bool SameTextIgnoringCase(const std::string& text, const char* lower)
{
    const size_t length = std::strlen(lower);
    if (text.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

bool TryRemoteStrToBool(const std::string& text, bool& value)
{
    size_t i = 0;
    // One sign is allowed, so "-0" gives false and "+007" gives true. A lone "+" matches no word
    // and gives false.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i < text.size()) {
        bool digitsOnly = true;
        bool nonZero = false;
        for (size_t j = i; j < text.size(); ++j) {
            if (text[j] < '0' || text[j] > '9') {
                digitsOnly = false;
                break;
            }
            nonZero = nonZero || text[j] != '0';
        }
        if (digitsOnly) {
            value = nonZero;
            return true;
        }
    }
    if (SameTextIgnoringCase(text, "true")) {
        value = true;
        return true;
    }
    if (SameTextIgnoringCase(text, "false")) {
        value = false;
        return true;
    }
    return false;
}

bool RemoteStrToBool(const std::string& text)
{
    bool value = false;
    if (!TryRemoteStrToBool(text, value))
        throw std::runtime_error("'" + text + "' is not a valid boolean value");
    return value;
}

bool AccessCodeMatches(std::string_view line, std::string_view code)
{
    if (code.empty())
        return false;
    // Every byte of the longer text is looked at whatever the content, so
    // only the lengths could show, and the code's length is no secret.
    const size_t length = std::max(line.size(), code.size());
    // Padding the shorter side with 0 alone would let "ab" match "ab" followed by a 0 byte; the
    // length flag rules that out.
    unsigned difference = line.size() != code.size() ? 1u : 0u;
    for (size_t i = 0; i < length; ++i) {
        const unsigned a = i < line.size() ? static_cast<unsigned char>(line[i]) : 0u;
        const unsigned b = i < code.size() ? static_cast<unsigned char>(code[i]) : 0u;
        difference |= a ^ b;
    }
    return difference == 0;
}

bool RemoteTextAllowed(const std::string& text, bool isName)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Below 0x20 this takes in CR, LF and tab, and 0x7f is DEL. Bytes from 0x80 up pass, so
        // UTF-8 text gets through.
        if (byte < 0x20 || byte == 0x7f)
            return false;
        if (isName && c == '/')
            return false;
    }
    return true;
}
