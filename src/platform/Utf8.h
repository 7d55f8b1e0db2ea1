// UTF-8 encoding of one code point, for the places that take text apart
// and put it together again (tags, search folding).
#pragma once

#include <string>

// Appends `c` to `out` as one to four bytes of UTF-8. `c` is taken to be a
// scalar value (no surrogate, at most U+10FFFF).
void AppendUtf8(char32_t c, std::string& out);
