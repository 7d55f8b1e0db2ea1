// Times of the call index as people type and read them: local wall-clock
// time, for the command line and the remote protocol alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Local time "yyyy-MM-dd hh:mm" (also with ":ss", and "T" between the date
// and the time) as UTC seconds; nullopt for anything else, or a time that
// does not exist.
std::optional<std::int64_t> ParseLocalTime(const std::string& text);

// A row's local time as "yyyy-MM-dd hh:mm:ss": `utc` shifted by the offset
// the recorder had then (`separator` between date and time).
std::string FormatLocalTime(std::int64_t utc, int offsetMin, char separator = ' ');
