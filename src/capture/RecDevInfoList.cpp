#include "capture/RecDevInfoList.h"

#include "capture/CaptureLayer.h"

TRecDevInfoList* RecDevInfoList = nullptr;

namespace {

// Blanks and control characters count as padding; bytes of multi-byte UTF-8
// characters are above the space and are kept.
bool IsPadding(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsPadding(text[begin]))
        ++begin;
    while (end > begin && IsPadding(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

void TRecDevInfoList::Enumerate()
{
    items.clear();
    TCaptureLayer& layer = CaptureLayer();
    std::string reported;
    for (uint32_t n = 0;; ++n) {
        reported.clear();
        if (!layer.RecordGetDeviceInfo(n, reported))
            break;
        const std::string base = Trim(reported);
        std::string name = base;
        // Suffixes follow enumeration order, so a reported name that already
        // looks suffixed is just text and gets a suffix of its own when taken.
        for (int k = 2; IndexOfName(name) != -1; ++k)
            name = base + " (" + std::to_string(k) + ")";
        auto info = std::make_unique<TRecDevInfo>();
        info->name = name;
        info->deviceNumber = static_cast<int32_t>(n);
        items.push_back(std::move(info));
    }
}

int32_t TRecDevInfoList::IndexOfName(const std::string& text) const
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i]->name == text)
            return static_cast<int32_t>(i);
    return -1;
}
