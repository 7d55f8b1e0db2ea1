/*
 * Builds recording and day-folder names from a local time and a channel's naming, and reads them
 * back. RecordingFileName and DayFolderName make the forms that IsRecordingName and
 * IsDayFolderName accept, while IndexedName and TmpName add the "-N" and ".tmp" parts on top. The
 * checks share the small digit helpers in the anonymous namespace. RecordingStartOfName reads
 * fields at fixed offsets without checking them, so it relies on IsRecordingName having held for
 * the same name and folder.
 */
#include "recording/RecordingNames.h"

#include "config/Conf.h"

#include <cstdio>

namespace {

// An empty view counts as digits; every caller fixes the length before asking.
bool Digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// No sign and no overflow check: callers pass at most five digits, so the value fits an int.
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
    // The day is only held to 01-31 whatever the month, so a 31st in any month passes.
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
    // "-2" passes, "-02" fails on the leading zero, and "-1" passes this shape but fails the range
    // below; six characters at most leave room for the five digits of kMaxNameIndex.
    if (text.size() < 2 || text.size() > 6 || text[0] != '-' || text[1] == '0' || !Digits(text.substr(1)))
        return false;
    const long index = Number(text.substr(1));
    return index >= 2 && index <= kMaxNameIndex;
}

} // namespace

TRecordingNaming TRecordingNaming::Of(const TConfChannel& channel)
{
    return {channel.prefix, channel.suffix, channel.addDate};
}

bool TRecordingNaming::Usable() const
{
    // find('\0') catches a NUL embedded in the std::string, which would cut the path short at the
    // system call.
    const auto unsafe = [](const std::string& text) {
        return text.find('/') != std::string::npos || text.find('\0') != std::string::npos;
    };
    return !unsafe(prefix) && !unsafe(suffix);
}

std::string_view RecordingExtension(bool mp3)
{
    return mp3 ? ".mp3" : ".wav";
}

std::string RecordingFileName(const TRecordingNaming& naming, const std::tm& local, bool mp3)
{
    // Left empty without addDate, so the concatenation below adds nothing for it.
    char datePart[64] = "";
    if (naming.addDate)
        std::snprintf(datePart, sizeof datePart, "%04d%02d%02d-", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday);
    char timePart[64];
    // Hour 9, minute 5, second 7 give "090507".
    std::snprintf(timePart, sizeof timePart, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return naming.prefix + datePart + timePart + naming.suffix + std::string(RecordingExtension(mp3));
}

std::string DayFolderName(const std::tm& local)
{
    char name[32];
    std::snprintf(name, sizeof name, "%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return name;
}

std::string IndexedName(const std::string& name, int index)
{
    // Index 1, the first name, carries no number.
    if (index <= 1)
        return name;
    const size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "d.v/rec" with index 3 becomes "d.v/rec-3",
    // while "d/x.wav" becomes "d/x-3.wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = name.size();
    return name.substr(0, dot) + "-" + std::to_string(index) + name.substr(dot);
}

bool HasDayFolderShape(std::string_view name)
{
    // Unlike IsDayFolderName, a month or day such as 99 passes here.
    return name.size() == 10 && name[4] == '_' && name[7] == '_' && Digits(name.substr(0, 4)) &&
           Digits(name.substr(5, 2)) && Digits(name.substr(8, 2));
}

bool IsDayFolderName(std::string_view name)
{
    return name.size() == 10 && name[4] == '_' && name[7] == '_' &&
           IsDate(name.substr(0, 4), name.substr(5, 2), name.substr(8, 2));
}

bool IsRecordingName(const TRecordingNaming& naming, std::string_view name, std::string_view dayFolder)
{
    // An empty dayFolder stands for a file straight in the channel's folder, where no date has to
    // match.
    if (!naming.Usable() || (!dayFolder.empty() && !IsDayFolderName(dayFolder)))
        return false;
    if (!name.ends_with(".wav") && !name.ends_with(".mp3"))
        return false;
    // Both extensions are four characters long, so one cut removes either.
    std::string_view rest = name.substr(0, name.size() - 4);
    if (!rest.starts_with(naming.prefix))
        return false;
    rest.remove_prefix(naming.prefix.size());
    if (naming.addDate) {
        // Eight date digits and the "-" that RecordingFileName puts after them.
        if (rest.size() < 9 || rest[8] != '-' || !IsDate(rest.substr(0, 4), rest.substr(4, 2), rest.substr(6, 2)))
            return false;
        // The name's yyyyMMdd is compared against the folder's yyyy_MM_dd, field by field.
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
    // After the suffix only nothing or a valid "-N" may remain.
    return IsIndex(rest);
}

std::tm RecordingStartOfName(const TRecordingNaming& naming, std::string_view name, std::string_view dayFolder,
                             std::tm fallback)
{
    std::tm local = fallback;
    std::string_view rest = name.substr(naming.prefix.size());
    if (naming.addDate) {
        local.tm_year = Number(rest.substr(0, 4)) - 1900;
        local.tm_mon = Number(rest.substr(4, 2)) - 1;
        local.tm_mday = Number(rest.substr(6, 2));
        rest.remove_prefix(9);
    } else if (!dayFolder.empty()) {
        local.tm_year = Number(dayFolder.substr(0, 4)) - 1900;
        local.tm_mon = Number(dayFolder.substr(5, 2)) - 1;
        local.tm_mday = Number(dayFolder.substr(8, 2));
    }
    local.tm_hour = Number(rest.substr(0, 2));
    local.tm_min = Number(rest.substr(2, 2));
    local.tm_sec = Number(rest.substr(4, 2));
    // -1 lets mktime work out whether daylight saving time applied.
    local.tm_isdst = -1;
    return local;
}

bool IsTmpRecordingName(std::string_view name)
{
    return name.ends_with(".wav.tmp") || name.ends_with(".mp3.tmp");
}

std::string TmpName(const std::string& finalName)
{
    return finalName + std::string(kTmpExtension);
}

std::string FinalNameOfTmp(const std::string& tmpName)
{
    // A name without ".tmp" comes back unchanged.
    return tmpName.ends_with(kTmpExtension) ? tmpName.substr(0, tmpName.size() - kTmpExtension.size()) : tmpName;
}
