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
};

class TRecDevInfoList {
public:
    std::vector<std::unique_ptr<TRecDevInfo>> items;

    void Enumerate();
    int32_t IndexOfName(const std::string& text) const;
    int Count() const { return static_cast<int>(items.size()); }
    TRecDevInfo* ItemAt(int position) const { return items[position].get(); }
};

// The system's capture devices: a view of the catalogue TProgram
// (src/app/Program.h) owns, set while it exists, for opening devices and
// for the devices dialog. Not owned here.
extern TRecDevInfoList* RecDevInfoList;
