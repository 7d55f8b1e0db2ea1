// The umask set for a test's scope, and the permission bits of a path.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

// The permission bits of `path` itself (a link is not followed) in octal,
// "0640"; "missing" when nothing has the name.
inline std::string ModeOf(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}
