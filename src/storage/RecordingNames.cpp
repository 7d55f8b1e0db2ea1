/*
 * Checks file and folder names against a channel's naming by consuming a string_view from the
 * front: extension, prefix, an optional eight-digit date and dash, a six-digit time, suffix, then
 * an optional "-N". The helpers only test digits and numeric ranges, with no allocation and no
 * library parsing. IsDayFolderName works on its own and also ties a dated name to its day folder.
 */
#include "storage/RecordingNames.h"

namespace {

// Highest "-N" the recorder ever gives a name.
constexpr long kMaxNameIndex = 10000;

bool Digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Assumes Digits already held. Callers pass at most five digits, well inside int.
int Number(std::string_view digits)
{
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

bool InRange(std::string_view digits, int low, int high)
{
    const int value = Number(digits);
    return value >= low && value <= high;
}

bool IsDate(std::string_view year, std::string_view month, std::string_view day)
{
    // Checks ranges only, so day 31 passes in any month.
    return Digits(year) && Digits(month) && Digits(day) && InRange(month, 1, 12) && InRange(day, 1, 31);
}

bool IsTime(std::string_view text)
{
    // A leap second shows as :60 in the broken-down time the name is made of.
    return text.size() == 6 && Digits(text) && InRange(text.substr(0, 2), 0, 23) &&
           InRange(text.substr(2, 2), 0, 59) && InRange(text.substr(4, 2), 0, 60);
}

// What follows the suffix: nothing, or "-N" as the recorder numbers names.
bool IsIndex(std::string_view text)
{
    if (text.empty())
        return true;
    // "-02" fails on the leading zero, "-1" on the lower bound, and "-10001" on kMaxNameIndex.
    if (text.size() < 2 || text.size() > 6 || text[0] != '-' || text[1] == '0' || !Digits(text.substr(1)))
        return false;
    const long index = Number(text.substr(1));
    return index >= 2 && index <= kMaxNameIndex;
}

} // namespace

bool TRecordingNaming::Usable() const
{
    const auto unsafe = [](const std::string& text) {
        return text.find('/') != std::string::npos || text.find('\0') != std::string::npos;
    };
    return !unsafe(prefix) && !unsafe(suffix);
}

bool IsDayFolderName(std::string_view name)
{
    return name.size() == 10 && name[4] == '_' && name[7] == '_' &&
           IsDate(name.substr(0, 4), name.substr(5, 2), name.substr(8, 2));
}

bool IsRecordingName(const TRecordingNaming& naming, std::string_view name, std::string_view dayFolder)
{
    // For example, with prefix "a", an empty suffix and no date, "a134501.mp3" loses ".mp3" and
    // then "a". That leaves time "134501" and an empty rest, which IsIndex accepts.
    if (!naming.Usable() || (!dayFolder.empty() && !IsDayFolderName(dayFolder)))
        return false;
    if (!name.ends_with(".wav") && !name.ends_with(".mp3"))
        return false;
    std::string_view rest = name.substr(0, name.size() - 4);
    if (!rest.starts_with(naming.prefix))
        return false;
    rest.remove_prefix(naming.prefix.size());
    if (naming.addDate) {
        if (rest.size() < 9 || rest[8] != '-' || !IsDate(rest.substr(0, 4), rest.substr(4, 2), rest.substr(6, 2)))
            return false;
        // The name's yyyyMMdd must match the folder's yyyy_MM_dd, whose parts are read at offsets
        // 0, 5 and 8.
        if (!dayFolder.empty() && (rest.substr(0, 4) != dayFolder.substr(0, 4) ||
                                   rest.substr(4, 2) != dayFolder.substr(5, 2) ||
                                   rest.substr(6, 2) != dayFolder.substr(8, 2)))
            return false;
        rest.remove_prefix(9);
    }
    if (rest.size() < 6 || !IsTime(rest.substr(0, 6)))
        return false;
    rest.remove_prefix(6);
    if (!rest.starts_with(naming.suffix))
        return false;
    rest.remove_prefix(naming.suffix.size());
    return IsIndex(rest);
}
