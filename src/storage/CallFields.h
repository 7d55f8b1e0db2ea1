// A finished recording described as text, the same way for the call log's
// columns and the finished-recording command's environment.
#pragma once

#include "recording/RecordingEvents.h"

#include <ctime>
#include <string>

struct TCallFields {
    std::string channel;
    std::string start;   // local time, ISO 8601 with the UTC offset: 2026-12-13T07:50:20+03:00
    std::string end;
    std::string seconds; // sound in the file, one decimal: "12.5"
    std::string file;    // absolute path; "deleted (short)" for a recording deleted as too short
    std::string peakDb;  // the loudest block, whole dB: "-12"
};

TCallFields CallFieldsOf(const TRecordingEvent& event);

std::string IsoLocalTime(std::time_t when);
