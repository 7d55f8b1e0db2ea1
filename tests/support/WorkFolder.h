// A fresh folder that is the working folder while it lives, because the
// settings file always lives in the current folder. Removed at the end
// unless kept; the previous working folder is restored.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TWorkFolder {
public:
    // "<base>/kestrova-<tag>-XXXXXX"; the system's temporary folder when
    // `base` is empty.
    explicit TWorkFolder(const std::string& tag, const std::filesystem::path& base = {})
        : previous_(std::filesystem::current_path())
    {
        const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : base;
        std::string pattern = (parent / ("kestrova-" + tag + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a folder like " + pattern);
        path_ = std::filesystem::canonical(pattern);
        std::filesystem::current_path(path_);
    }

    ~TWorkFolder()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        if (!keep)
            std::filesystem::remove_all(path_, ignored);
    }

    TWorkFolder(const TWorkFolder&) = delete;
    TWorkFolder& operator=(const TWorkFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    bool keep = false;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};
