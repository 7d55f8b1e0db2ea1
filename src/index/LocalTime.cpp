/*
 * Converts between typed local time and UTC seconds: parsing checks the text, then lets mktime
 * apply the process's time zone, while formatting adds the row's stored offset to UTC and reads
 * the fields with gmtime_r, so its output does not depend on the current zone.
 */
#include "index/LocalTime.h"

#include <cstddef>
#include <cstdio>
#include <ctime>

std::optional<std::int64_t> ParseLocalTime(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    int used = 0;
    // The first %n marks the end after the minutes and the second the end after the seconds; count
    // is 6 for hh:mm and 7 with :ss, and used must reach the end of the text.
    const int count = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n:%2d%n", &year, &month, &day, &separator,
                                  &hour, &minute, &used, &second, &used);
    if (count < 6 || static_cast<std::size_t>(used) != text.size() || (separator != ' ' && separator != 'T'))
        return std::nullopt;
    // sscanf's %d takes signs and blanks: the digits must stand where the
    // format says.
    for (const std::size_t at : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u})
        if (at >= text.size() || text[at] < '0' || text[at] > '9')
            return std::nullopt;
    // Past the 16 characters of yyyy-MM-dd hh:mm, only a two-digit :ss, making 19, is allowed.
    if (text.size() > 16 && (text.size() != 19 || text[17] < '0' || text[17] > '9' || text[18] < '0' ||
                             text[18] > '9'))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies.
    local.tm_isdst = -1;
    const std::time_t utc = std::mktime(&local);
    // 31 February comes back as a day in March.
    if (utc == static_cast<std::time_t>(-1) || local.tm_mday != day || local.tm_mon != month - 1)
        return std::nullopt;
    return static_cast<std::int64_t>(utc);
}

std::string FormatLocalTime(std::int64_t utc, int offsetMin, char separator)
{
    // An offset of 120 adds 7200 seconds, so gmtime_r yields the recorder's wall clock.
    const std::time_t shifted = static_cast<std::time_t>(utc + std::int64_t{offsetMin} * 60);
    std::tm wall{};
    if (::gmtime_r(&shifted, &wall) == nullptr)
        return {};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", wall.tm_year + 1900, wall.tm_mon + 1,
                  wall.tm_mday, separator, wall.tm_hour, wall.tm_min, wall.tm_sec);
    return text;
}
