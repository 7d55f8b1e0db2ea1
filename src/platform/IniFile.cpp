#include "platform/IniFile.h"

#include "platform/FileIo.h"

// The Debian package ships SimpleIni's template bodies behind this switch;
// the char flavour needs no conversion library, bytes stay as they are.
#define SI_IMPLEMENTATION
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SimpleIni drops comments after the last entry. Parsing the file with this
// section appended makes them that section's comment, which is then kept
// aside and written back at the end. A section name cannot hold a control
// character in any file a person edits.
constexpr const char* kTailSection = "\x01";

// SimpleIni also drops lines that are neither a section, a key nor a
// comment. Such lines are carried through it as comments with this mark in
// front (a comment that itself starts with the mark gets a second one), and
// the mark is taken off again on the way out.
constexpr std::string_view kKeptLineMark = ";\x01";

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Follows `path` through symbolic links to the file they name, so that a
// save replaces the target and leaves the links in place. A link that
// cannot be read ends the walk where it stands.
std::string ResolveLinks(std::string path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size())
            return path;
        target.resize(static_cast<size_t>(n));
        if (target.front() != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos)
                target = path.substr(0, slash + 1) + target;
        }
        path = std::move(target);
    }
    return path;
}

// Marks the lines that SimpleIni would drop; see kKeptLineMark.
std::string MarkKeptLines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const size_t first = line.find_first_not_of(" \t\r");
        bool keep = false;
        if (first != std::string_view::npos) {
            const char c = line[first];
            if (c == ';' || c == '#')
                keep = line.substr(first).starts_with(kKeptLineMark);
            else
                keep = c != '[' && line.find('=') == std::string_view::npos;
        }
        if (keep)
            out += kKeptLineMark;
        out += line;
        out += '\n';
    }
    return out;
}

std::string UnmarkKeptLines(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        if (line.starts_with(kKeptLineMark))
            line.remove_prefix(kKeptLineMark.size());
        out += line;
        pos = end;
    }
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string AsciiLower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Values are trimmed when read, so a value with blanks at an end goes into
// the file in double quotes, and so does a value that is itself quoted.
bool NeedsQuotes(const std::string& value)
{
    if (value.empty())
        return false;
    if (IsBlank(value.front()) || IsBlank(value.back()))
        return true;
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

std::string Unquote(std::string_view raw)
{
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        raw = raw.substr(1, raw.size() - 2);
    return std::string(raw);
}

// Cuts after kMaxValueChars characters, never inside a UTF-8 sequence.
void LimitChars(std::string& text)
{
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80 && ++chars > TIniFile::kMaxValueChars) {
            text.resize(i);
            return;
        }
    }
}

std::optional<uint32_t> ParseHex(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}



} // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (auto value = ParseHex(text.substr(2)))
            return static_cast<int32_t>(*value);
        return std::nullopt;
    }

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '$') {
        auto value = ParseHex(text.substr(1));
        if (!value)
            return std::nullopt;
        // Two's complement wrap, as a 32-bit hex pattern is meant to be taken.
        return static_cast<int32_t>(negative ? 0u - *value : *value);
    }

    if (text.empty())
        return std::nullopt;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

struct TIniFile::TImpl {
    // Multi-key mode keeps a key that stands twice in the file; the first
    // one is what a read returns.
    CSimpleIniA ini{false, true, false};
    std::string tailComment;
    // Comments that stood above a section erased by EraseSection, given back
    // to it when it is written again. Keyed by lower-case name.
    std::map<std::string, std::string> erasedComments;
    // The file began with a UTF-8 byte-order mark, which goes back on save.
    bool bom = false;

    TImpl() { ini.SetSpaces(false); }
};

TIniFile::TIniFile() : impl_(std::make_unique<TImpl>()) {}

TIniFile::~TIniFile() = default;

bool TIniFile::LoadFromFile(const std::string& path)
{
    LoadFromText({});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;

    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    LoadFromText(text);
    return true;
}

void TIniFile::LoadFromText(const std::string& text)
{
    impl_->ini.Reset();
    impl_->tailComment.clear();
    impl_->erasedComments.clear();

    std::string_view body = text;
    impl_->bom = body.starts_with(kUtf8Bom);
    if (impl_->bom)
        body.remove_prefix(kUtf8Bom.size());
    std::string data = MarkKeptLines(body);
    if (!data.empty() && data.back() != '\n')
        data += '\n';
    data += '[';
    data += kTailSection;
    data += "]\n";
    impl_->ini.LoadData(data);

    CSimpleIniA::TNamesDepend sections;
    impl_->ini.GetAllSections(sections);
    for (const auto& section : sections) {
        if (std::string_view(section.pItem) == kTailSection && section.pComment)
            impl_->tailComment = section.pComment;
    }
    impl_->ini.Delete(kTailSection, nullptr);
}

std::string TIniFile::ToText() const
{
    std::string text;
    impl_->ini.Save(text);
    if (!impl_->tailComment.empty()) {
        if (!text.empty())
            text += '\n';
        text += impl_->tailComment;
        if (text.back() != '\n')
            text += '\n';
    }
    text = UnmarkKeptLines(text);
    if (impl_->bom)
        text.insert(0, kUtf8Bom);
    return text;
}

void TIniFile::SaveToFile(const std::string& path, bool ownerOnly) const
{
    const std::string text = ToText();
    const auto refuse = [&] { throw std::runtime_error("Unable to write to " + path); };
    // A symlinked file is written where the link points; the link stays.
    const std::string target = ResolveLinks(path);
    const std::string temp = target + ".tmp";
    const auto fail = [&](int fd) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        refuse();
    };

    // The new file takes the old one's place by a rename, which the folder
    // allows whatever the file's own mode; so a file that we may not write,
    // or that nobody may write (made read-only on purpose, which root would
    // otherwise ignore), is refused here and left alone.
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISREG(old.st_mode) &&
        (::access(target.c_str(), W_OK) != 0 || (old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0))
        refuse();

    // A temporary file left by an interrupted save is of no use any more.
    ::unlink(temp.c_str());
    // Owner-only for a new file and for one that holds a secret. Otherwise
    // an existing file keeps the mode and owner it was given.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        refuse();
    if (exists && S_ISREG(old.st_mode)) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not permitted for an ordinary user; the file then becomes ours.
        }
        if (!ownerOnly && ::fchmod(fd, old.st_mode & 07777) != 0)
            fail(fd);
    }
    size_t written = 0;
    if (!WriteFull(fd, text.data(), text.size(), written) || ::fsync(fd) != 0)
        fail(fd);
    if (::close(fd) != 0)
        fail(-1);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        fail(-1);

    // Make the rename itself durable. The new file is in place already, so a
    // failure here is no failure of the save.
    SyncFolderOf(target);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const
{
    const char* raw = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (!raw)
        return def;
    std::string value = Unquote(raw);
    LimitChars(value);
    return value;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const
{
    const char* raw = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (!raw)
        return def;
    return ParseIniInteger(Unquote(raw)).value_or(def);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const
{
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadKeys(const std::string& section) const
{
    std::vector<std::string> keys;
    const CSimpleIniA::TKeyVal* entries = impl_->ini.GetSection(section.c_str());
    if (!entries)
        return keys;
    CSimpleIniA::TNamesDepend ordered;
    for (const auto& entry : *entries)
        ordered.push_back(entry.first);
    ordered.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& entry : ordered)
        keys.emplace_back(entry.pItem);
    return keys;
}

bool TIniFile::SectionExists(const std::string& section) const
{
    return impl_->ini.SectionExists(section.c_str());
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    CSimpleIniA& ini = impl_->ini;
    if (!ini.SectionExists(section.c_str())) {
        auto comment = impl_->erasedComments.find(AsciiLower(section));
        if (comment != impl_->erasedComments.end()) {
            ini.SetValue(section.c_str(), nullptr, nullptr, comment->second.c_str());
            impl_->erasedComments.erase(comment);
        }
    }

    // A line break would end the entry early and turn the rest of the value
    // into lines of their own.
    std::string stored = value;
    for (char& c : stored) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    if (NeedsQuotes(stored))
        stored = '"' + stored + '"';
    ini.SetValue(section.c_str(), key.c_str(), stored.c_str(), nullptr, true);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value)
{
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value)
{
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& section)
{
    CSimpleIniA& ini = impl_->ini;
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& entry : sections) {
        if (entry.pComment && AsciiLower(entry.pItem) == AsciiLower(section))
            impl_->erasedComments[AsciiLower(section)] = entry.pComment;
    }
    ini.Delete(section.c_str(), nullptr, true);
}
