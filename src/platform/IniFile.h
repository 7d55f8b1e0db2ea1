// An INI document held in memory, read and written as a whole.
//
// Section and key names are matched without regard to case. Keys keep the
// order in which they stand in the file; sections, keys and comments that the
// program never touches are written back as they were. A section that is
// erased and written again moves to the end of the document.
//
// Lines that are none of section, key or comment, and a UTF-8 byte-order
// mark, are kept as they stand.
//
// Reading follows the settings-file rules: integers are decimal, "$" or a
// "0x"/"0X" prefix marks hexadecimal, and a missing key or a text that is no
// valid integer gives the caller's default. Booleans are integers, non-zero
// being true. Text values come back as stored, at most 2047 characters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
public:
    TIniFile();
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    // Replaces the document by the file at `path`. A missing file is an empty
    // document; false means the file exists but could not be read (the
    // document is then empty).
    bool LoadFromFile(const std::string& path);
    void LoadFromText(const std::string& text);
    std::string ToText() const;

    // Writes the whole document to `path` through a temporary file beside it
    // that is flushed to disk and renamed over `path`, so that a reader never
    // sees a half-written file. A symbolic link is followed: the file it
    // names is replaced and the link stays. A file we may not write, or one
    // without any write permission, is refused. On any failure the previous
    // file is left as it was and std::runtime_error("Unable to write to " +
    // path) is thrown. The file keeps its mode unless `ownerOnly`, which
    // makes it 0600 (it holds a secret); a new file is always 0600.
    void SaveToFile(const std::string& path, bool ownerOnly = false) const;

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    // Key names of `section` in file order (a name standing twice is listed
    // twice); empty when the section is missing.
    std::vector<std::string> ReadKeys(const std::string& section) const;
    bool SectionExists(const std::string& section) const;

    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int64_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);
    // Removes the section and all its keys.
    void EraseSection(const std::string& section);

    // Longest text value handed out by ReadString, in characters.
    static constexpr size_t kMaxValueChars = 2047;

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// The integer rule on its own: decimal with an optional sign, hexadecimal
// after "$" (sign first) or after "0x"/"0X" when the text is longer than two
// characters. Hexadecimal takes up to 32 bits (0xFFFFFFFF is -1); decimal
// must fit a 32-bit signed integer. Anything else has no value.
std::optional<int32_t> ParseIniInteger(std::string_view text);
