/*
 * Turns a recording event into the text fields the call log and the finished-recording command
 * share: ISO local times with the offset, seconds to one decimal, an absolute path, and the peak.
 */
#include "storage/CallFields.h"

#include <cstdio>
#include <filesystem>

std::string IsoLocalTime(std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string result(text, length);
    // %z gives +0300; the extended format wants +03:00.
    if (result.size() >= 5)
        result.insert(result.size() - 2, ":");
    return result;
}

TCallFields CallFieldsOf(const TRecordingEvent& event)
{
    TCallFields fields;
    fields.channel = event.channel;
    fields.start = IsoLocalTime(event.start);
    fields.end = IsoLocalTime(event.end);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", event.seconds);
    fields.seconds = seconds;
    if (event.kind == TRecordingEventKind::DeletedShort) {
        fields.file = "deleted (short)";
    } else {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(event.file, ec);
        // If absolute() fails, the path is kept as the event gave it.
        fields.file = ec ? event.file : absolute.lexically_normal().string();
    }
    fields.peakDb = std::to_string(event.peakDb);
    return fields;
}
