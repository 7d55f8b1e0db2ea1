#include "capture/RecDevInfoList.h"

#include "capture/CaptureLayer.h"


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

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The name with the card number of its last "(hw:N,M)" taken out, so that
// names differing only in it compare equal; empty when it has none.
std::string WithoutCardNumber(const std::string& name)
{
    static const std::string kOpen = "(hw:";
    for (size_t at = name.rfind(kOpen); at != std::string::npos;
         at = at == 0 ? std::string::npos : name.rfind(kOpen, at - 1)) {
        const size_t card = at + kOpen.size();
        size_t p = card;
        while (p < name.size() && IsDigit(name[p]))
            ++p;
        if (p == card || p >= name.size() || name[p] != ',')
            continue;
        size_t q = p + 1;
        while (q < name.size() && IsDigit(name[q]))
            ++q;
        if (q == p + 1 || q >= name.size() || name[q] != ')')
            continue;
        return name.substr(0, card) + name.substr(p);
    }
    return {};
}

} // namespace

void TRecDevInfoList::Enumerate()
{
    items.clear();
    TCaptureLayer& layer = CaptureLayer();
    layer.Refresh();
    TCaptureDeviceDetails reported;
    for (uint32_t n = 0;; ++n) {
        reported = TCaptureDeviceDetails{};
        if (!layer.RecordGetDeviceDetails(n, reported))
            break;
        if (!reported.present)
            continue;
        const std::string base = Trim(reported.name);
        std::string name = base;
        // Suffixes follow enumeration order, so a reported name that already
        // looks suffixed is just text and gets a suffix of its own when taken.
        for (int k = 2; IndexOfName(name) != -1; ++k)
            name = base + " (" + std::to_string(k) + ")";
        auto info = std::make_unique<TRecDevInfo>();
        info->name = name;
        info->deviceNumber = static_cast<int32_t>(n);
        info->description = Trim(reported.description);
        info->defaultSampleRate = reported.defaultSampleRate;
        info->hostApi = reported.hostApi;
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

int32_t TRecDevInfoList::FindByStoredName(const std::string& stored) const
{
    const int32_t exact = IndexOfName(stored);
    if (exact != -1)
        return exact;
    const std::string loose = WithoutCardNumber(stored);
    if (loose.empty())
        return -1;
    int32_t found = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (WithoutCardNumber(items[i]->name) != loose)
            continue;
        // Two cards of the same kind: which one was meant cannot be told.
        if (found != -1)
            return -1;
        found = static_cast<int32_t>(i);
    }
    return found;
}
