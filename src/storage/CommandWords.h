// A command line split into a program and its arguments without a shell:
// nothing is expanded, substituted or redirected.
//
// Words are separated by blanks (spaces and tabs). Within a word,
// '...' keeps everything between the quotes as it is; "..." does the same
// except that \" and \\ stand for " and \; outside quotes a backslash keeps
// the next character as it is. Quotes can join parts of one word
// (a"b c"d is the one word "ab cd"); "" is an empty word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// False, with `error` saying why, for an unterminated quote or a trailing
// backslash; `words` is then empty.
bool SplitCommandLine(std::string_view line, std::vector<std::string>& words, std::string& error);
