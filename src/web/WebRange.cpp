/*
 * Parses a single Range header of the form bytes=a-b, bytes=a- or bytes=-n against a file size
 * into a TByteRange. Trim strips spaces and tabs around each part. Number accepts only an unsigned
 * decimal string. A malformed header, or one with several ranges, yields Whole. A start at or past
 * the end, or a zero-length suffix, yields Unsatisfiable. Everything else yields a Part clamped to
 * the file.
 */
#include "web/WebRange.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> Number(std::string_view text)
{
    // Nineteen digits always fit in 64 bits, so a longer string is refused before parsing. The ptr
    // check then rejects anything that is not all digits.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

TByteRange ParseByteRange(std::string_view header, std::uint64_t size)
{
    TByteRange whole;
    header = Trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size())
        return whole;
    // The unit matches regardless of case: OR-ing with 0x20 lowers an upper-case letter, so
    // "Bytes=" is accepted too.
    for (std::size_t i = 0; i < kUnit.size(); ++i)
        if ((header[i] | 0x20) != kUnit[i] && header[i] != kUnit[i])
            return whole;
    const std::string_view wanted = Trim(header.substr(kUnit.size()));
    const std::size_t dash = wanted.find('-');
    // A comma means several ranges, and those are served as the whole file.
    if (dash == std::string_view::npos || wanted.find(',') != std::string_view::npos)
        return whole;
    const std::string_view from = Trim(wanted.substr(0, dash));
    const std::string_view to = Trim(wanted.substr(dash + 1));
    TByteRange range;
    range.kind = TByteRange::TKind::Part;
    if (from.empty()) {
        // The last n bytes.
        const std::optional<std::uint64_t> count = Number(to);
        if (!count)
            return whole;
        if (*count == 0 || size == 0)
            return {TByteRange::TKind::Unsatisfiable, 0, 0};
        // Take a 1000-byte file: bytes=-300 gives 700..999, and bytes=-5000 gives 0..999.
        range.first = *count >= size ? 0 : size - *count;
        range.last = size - 1;
        return range;
    }
    const std::optional<std::uint64_t> first = Number(from);
    if (!first)
        return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!to.empty()) {
        const std::optional<std::uint64_t> given = Number(to);
        // A last byte below the first makes the header unusable. The answer is then the whole
        // file, not 416.
        if (!given || *given < *first)
            return whole;
        last = std::min(*given, last);
    }
    // This is checked after the end has been clamped. For a 1000-byte file, bytes=500-9999 gives
    // 500..999 and bytes=1000- is Unsatisfiable. On an empty file every start is Unsatisfiable.
    if (*first >= size)
        return {TByteRange::TKind::Unsatisfiable, 0, 0};
    range.first = *first;
    range.last = last;
    return range;
}
