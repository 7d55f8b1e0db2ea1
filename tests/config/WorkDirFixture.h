// Gives each test a fresh temporary working directory, because the settings
// file always lives in the current directory.
#pragma once

#include "support/WorkFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// Fixture for tests that read or write the settings file: each test gets its own TWorkFolder, and
// its path is kept as a string so the helpers can build file paths by joining text.
class WorkDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Building the folder in SetUp rather than the constructor, inside an optional, lets
        // TearDown end its lifetime at a chosen point before the fixture is destroyed.
        folder_.emplace("config");
        dir_ = folder_->Path().string();
    }

    void TearDown() override { folder_.reset(); }

    const std::string& Dir() const { return dir_; }
    // The settings file is always settings.ini directly inside the per-test directory, joined with
    // a forward slash.
    std::string SettingsFile() const { return dir_ + "/settings.ini"; }

    static void WriteText(const std::string& path, const std::string& text)
    {
        // Binary mode writes the text byte for byte with no newline translation, and trunc drops
        // whatever the file held before.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // ASSERT_TRUE in a void helper returns only from this helper, so the calling test keeps
        // running after a failed write.
        ASSERT_TRUE(out.good()) << path;
    }

    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // When the file cannot be opened the stream fails, the iterator range is empty, and an
        // empty string comes back.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Section names in the order they stand in the file.
    static std::vector<std::string> SectionsOf(const std::string& text)
    {
        std::vector<std::string> sections;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(pos, end - pos);
            // A header needs at least one character between the brackets: "[]" is skipped and
            // "[a]" gives "a". A line ending in "\r\n" keeps its '\r', so such a header is not
            // matched.
            if (line.size() > 2 && line.front() == '[' && line.back() == ']')
                sections.push_back(line.substr(1, line.size() - 2));
            // For the last line end equals the text size, so pos moves past the end and the loop
            // stops; a trailing newline adds no empty line.
            pos = end + 1;
        }
        return sections;
    }

private:
    std::optional<TWorkFolder> folder_;
    std::string dir_;
};
