// JSON for the web API: nlohmann's type, and text that never fails on
// bytes that are not UTF-8 (a channel or file name from an old settings
// file): they become U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using TJson = nlohmann::json;

inline std::string JsonText(const TJson& value)
{
    return value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}
