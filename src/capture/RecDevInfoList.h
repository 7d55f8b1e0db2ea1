// The catalogue of the system's capture devices, under names that are unique
// within the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TRecDevInfo {
public:
    std::string name;
    int32_t deviceNumber = 0;
    // What the capture layer says of the device besides its name.
    std::string description;
    uint32_t defaultSampleRate = 0; // 0: unknown
    std::string hostApi;
};

class TRecDevInfoList {
public:
    std::vector<std::unique_ptr<TRecDevInfo>> items;

    void Enumerate();
    int32_t IndexOfName(const std::string& text) const;
    // The position of the device that a name stored in the settings means:
    // the device of that exact name, or else the one ALSA device whose name
    // differs only in its card number, "(hw:N,M)" (cards are numbered in
    // the order the system finds them, which can change between starts).
    // -1 when none or several differ that way.
    int32_t FindByStoredName(const std::string& stored) const;
    int Count() const { return static_cast<int>(items.size()); }
    TRecDevInfo* ItemAt(int position) const { return items[position].get(); }
};
