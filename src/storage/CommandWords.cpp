/*
 * Splits a command line into words in one pass, a character at a time: `word` gathers the current
 * word and `inWord` says whether one has begun. Blanks end a word; quotes and backslashes add to
 * it. Any bad quoting clears the words and returns false through `fail`.
 */
#include "storage/CommandWords.h"

bool SplitCommandLine(std::string_view line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    error.clear();
    std::string word;
    bool inWord = false;
    const auto fail = [&](const char* why) {
        words.clear();
        error = why;
        return false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        // Set before the quote cases, so that "" on its own still gives an empty word at the next
        // blank or at the end.
        inWord = true;
        if (c == '\\') {
            if (++i == line.size())
                return fail("a backslash at the end");
            word += line[i];
        } else if (c == '\'') {
            const size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos)
                return fail("a ' without its closing '");
            word.append(line.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size())
                    return fail("a \" without its closing \"");
                if (line[i] == '"')
                    break;
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                    ++i;
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return true;
}
