// The one byte range of a Range header that the audio answers honour.
#pragma once

#include <cstdint>
#include <string_view>

struct TByteRange {
    enum class TKind {
        Whole,         // no header, or one that is not a single byte range: the whole file (200)
        Part,          // bytes first..last, both within the file (206)
        Unsatisfiable, // a range that starts beyond the end, or of nothing (416)
    };
    TKind kind = TKind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes; a last
// byte past the end is cut to the end. Anything else, several ranges
// among them, is no range at all (as HTTP asks of a header it cannot use).
TByteRange ParseByteRange(std::string_view header, std::uint64_t size);
