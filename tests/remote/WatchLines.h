// How a client reads the lines that the program sends to watchers and in
// answer to "get status": bare words and quoted fields, with "\\" and "\xHH"
// taken back to the bytes they stand for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace remote_test {

// The words and fields of one line without its CR LF, or nothing when the
// line is malformed (an unclosed quote, a bad escape, a stray byte).
inline std::optional<std::vector<std::string>> ParseWatchLine(const std::string& line)
{
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        if (!tokens.empty()) {
            if (line[i] != ' ')
                return std::nullopt;
            ++i;
        }
        std::string token;
        if (i < line.size() && line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size())
                    return std::nullopt;
                const char c = line[i];
                if (c == '"')
                    break;
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    return std::nullopt;
                if (c != '\\') {
                    token += c;
                    continue;
                }
                if (i + 1 < line.size() && line[i + 1] == '\\') {
                    token += '\\';
                    ++i;
                } else if (i + 3 < line.size() && line[i + 1] == 'x' && hex(line[i + 2]) >= 0 &&
                           hex(line[i + 3]) >= 0) {
                    token += static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3]));
                    i += 3;
                } else {
                    return std::nullopt;
                }
            }
            ++i; // the closing quote
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '"')
                token += line[i++];
            if (token.empty())
                return std::nullopt;
        }
        tokens.push_back(token);
    }
    return tokens;
}

} // namespace remote_test
