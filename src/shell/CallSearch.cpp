#include "shell/CallSearch.h"

#include "storage/CallIndexWriter.h"

#include "config/Conf.h"
#include "index/CallIndex.h"
#include "index/FileHash.h"
#include "index/LocalTime.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

namespace {

// ---- text of one field

// Shortest text that reads back as the same number, whatever the locale.
std::string Number(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string Tenths(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
}

std::string Offset(int minutes)
{
    char text[16];
    const int magnitude = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60 % 100, magnitude % 60);
    return text;
}

// When the state changed, in this machine's local time; "" while kept.
std::string DeletedAt(std::int64_t utc)
{
    if (utc == 0)
        return {};
    const std::time_t time = static_cast<std::time_t>(utc);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr)
        return {};
    return FormatLocalTime(utc, static_cast<int>(local.tm_gmtoff / 60));
}

// One call's fields as text, in the order of kColumns. `exact` gives the
// numbers as they are stored; otherwise rounded for reading.
struct TColumn {
    const char* name;
    enum class TKind { Text, Number, Bool } kind;
};

const TColumn kColumns[] = {
    {"id", TColumn::TKind::Number},          {"station", TColumn::TKind::Text},
    {"channel", TColumn::TKind::Text},       {"device", TColumn::TKind::Text},
    {"side", TColumn::TKind::Text},          {"start", TColumn::TKind::Text},
    {"start_offset", TColumn::TKind::Text},  {"end", TColumn::TKind::Text},
    {"end_offset", TColumn::TKind::Text},    {"seconds", TColumn::TKind::Number},
    {"peak_db", TColumn::TKind::Number},     {"format", TColumn::TKind::Text},
    {"bit_rate", TColumn::TKind::Number},    {"sample_rate", TColumn::TKind::Number},
    {"path", TColumn::TKind::Text},          {"size", TColumn::TKind::Number},
    {"sha256", TColumn::TKind::Text},        {"recording_id", TColumn::TKind::Text},
    {"part", TColumn::TKind::Number},        {"state", TColumn::TKind::Text},
    {"deleted_at", TColumn::TKind::Text},    {"protected", TColumn::TKind::Bool},
    {"info", TColumn::TKind::Text},
};

std::vector<std::string> Fields(const TCallRow& row, bool exact)
{
    const auto real = [exact](double value) { return exact ? Number(value) : Tenths(value); };
    return {
        std::to_string(row.id),
        row.station,
        row.channel,
        row.device,
        row.side == 0 ? "left" : "right",
        FormatLocalTime(row.startUtc, row.startOffsetMin),
        Offset(row.startOffsetMin),
        FormatLocalTime(row.endUtc, row.endOffsetMin),
        Offset(row.endOffsetMin),
        real(row.seconds),
        real(row.peakDb),
        row.format,
        std::to_string(row.bitRate),
        std::to_string(row.sampleRate),
        row.path,
        std::to_string(row.size),
        row.sha256,
        row.recordingId,
        std::to_string(row.part),
        CallStateName(row.state),
        DeletedAt(row.deletedAt),
        row.isProtected ? "yes" : "no",
        row.info,
    };
}

// ---- the three formats

// A terminal shows control characters as nothing or acts on them: they are
// written as \xHH, and so is a backslash's own \ doubled.
std::string ForTerminal(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

// Characters on the screen: UTF-8 continuation bytes take no column.
std::size_t Width(const std::string& text)
{
    std::size_t width = 0;
    for (const char c : text)
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return width;
}

void PrintTable(const std::vector<TCallRow>& rows, std::ostream& out)
{
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> header;
    for (const TColumn& column : kColumns)
        header.emplace_back(column.name);
    lines.push_back(std::move(header));
    for (const TCallRow& row : rows) {
        std::vector<std::string> fields = Fields(row, false);
        for (std::string& field : fields)
            field = ForTerminal(field);
        lines.push_back(std::move(fields));
    }
    std::vector<std::size_t> widths(std::size(kColumns), 0);
    for (const auto& line : lines)
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], Width(line[i]));
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const bool last = i + 1 == line.size();
            const std::string padding(widths[i] - Width(line[i]), ' ');
            // Numbers line up on the right, text on the left.
            if (kColumns[i].kind == TColumn::TKind::Number && &line != &lines.front())
                text += padding + line[i];
            else
                text += line[i] + (last ? std::string() : padding);
            if (!last)
                text += "  ";
        }
        out << text << '\n';
    }
}

// RFC 4180: a field with a comma, a quote or a line break goes in quotes,
// its quotes doubled.
std::string CsvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void PrintCsv(const std::vector<TCallRow>& rows, std::ostream& out)
{
    std::string line;
    for (const TColumn& column : kColumns)
        line += (line.empty() ? "" : ",") + std::string(column.name);
    out << line << "\r\n";
    for (const TCallRow& row : rows) {
        line.clear();
        bool first = true;
        for (const std::string& field : Fields(row, true)) {
            if (!first)
                line += ',';
            line += CsvField(field);
            first = false;
        }
        out << line << "\r\n";
    }
}

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are no UTF-8 become U+FFFD, so that the output is valid JSON even for
// a file name in another encoding.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", b);
                    out += escape;
                } else {
                    out += static_cast<char>(b);
                }
            }
            ++i;
            continue;
        }
        const int length = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        char32_t c = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
        valid = valid && !(length == 2 && c < 0x80) && !(length == 3 && c < 0x800) &&
                !(length == 4 && (c < 0x10000 || c > 0x10FFFF)) && !(c >= 0xD800 && c <= 0xDFFF);
        if (valid) {
            out.append(text, i, static_cast<std::size_t>(length));
            i += static_cast<std::size_t>(length);
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + '"';
}

void PrintJson(const std::vector<TCallRow>& rows, std::ostream& out)
{
    out << '[';
    bool firstRow = true;
    for (const TCallRow& row : rows) {
        out << (firstRow ? "\n  {" : ",\n  {");
        firstRow = false;
        const std::vector<std::string> fields = Fields(row, true);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            out << (i ? ", " : "") << JsonString(kColumns[i].name) << ": ";
            switch (kColumns[i].kind) {
            case TColumn::TKind::Number:
                // JSON has no infinity: a silent file's peak of -inf is null.
                out << (fields[i].find_first_of("in") != std::string::npos ? "null" : fields[i]);
                break;
            case TColumn::TKind::Bool:
                out << (fields[i] == "yes" ? "true" : "false");
                break;
            case TColumn::TKind::Text:
                out << JsonString(fields[i]);
                break;
            }
        }
        out << '}';
    }
    out << (rows.empty() ? "]\n" : "\n]\n");
}

// ---- the index of the working folder

std::string Quoted(const std::string& text)
{
    return "\"" + ForTerminal(text) + "\"";
}

// The index the settings name, opened for reading; nullptr after a message
// to `err` when there is none or it cannot be opened.
std::unique_ptr<TCallIndex> OpenReader(const TConfStorage& storage, std::ostream& err)
{
    const std::string target = CallIndexTarget(storage);
    const bool postgres = IsPostgresTarget(target);
    const std::string where =
        postgres ? std::string("the database of indexUrl") : Quoted(std::filesystem::absolute(target).string());
    if (!postgres) {
        std::error_code error;
        if (!std::filesystem::exists(target, error)) {
            err << "kestrova: no call index: " << where << " does not exist (the program makes it when it "
                << "records)\n";
            return nullptr;
        }
    }
    std::unique_ptr<TCallIndex> index = OpenCallIndex(target, TIndexAccess::ReadOnly);
    if (index->SchemaVersion() == 0) {
        err << "kestrova: no call index: " << where << " holds no calls table\n";
        return nullptr;
    }
    return index;
}

// Runs `body` on the index of the working folder's settings; index errors
// become a message and status 1.
int WithIndex(std::ostream& err, const std::function<int(TCallIndex&, const TConfStorage&)>& body)
{
    TConf conf;
    conf.LoadSettings();
    try {
        std::unique_ptr<TCallIndex> index = OpenReader(conf.storage, err);
        if (!index)
            return 1;
        return body(*index, conf.storage);
    } catch (const TIndexError& error) {
        err << "kestrova: " << error.what() << '\n';
        return 1;
    }
}

} // namespace

void PrintCalls(const std::vector<TCallRow>& rows, TCallFormat format, std::ostream& out)
{
    switch (format) {
    case TCallFormat::Table:
        PrintTable(rows, out);
        return;
    case TCallFormat::Csv:
        PrintCsv(rows, out);
        return;
    case TCallFormat::Json:
        PrintJson(rows, out);
        return;
    }
}

int RunFind(const TCallQuery& query, TCallFormat format, std::ostream& out, std::ostream& err)
{
    return WithIndex(err, [&](TCallIndex& index, const TConfStorage&) {
        TCallQuery every = query;
        every.limit = 0;
        PrintCalls(index.Find(every), format, out);
        return 0;
    });
}

int RunVerify(std::optional<std::int64_t> fromUtc, std::optional<std::int64_t> toUtc, std::ostream& out,
              std::ostream& err)
{
    return WithIndex(err, [&](TCallIndex& index, const TConfStorage& storage) {
        // Only this recorder's files are on this disk; a shared index holds
        // other stations' rows too.
        TCallQuery query;
        query.fromUtc = fromUtc;
        query.toUtc = toUtc;
        query.station = StationName(storage);
        query.limit = 0;
        int checked = 0, missing = 0, altered = 0;
        for (const TCallRow& row : index.Find(query)) {
            // Files deleted on purpose are expected to be gone; a row marked
            // missing is checked like a kept one, in case it came back.
            if (row.state != TCallState::Kept && row.state != TCallState::Missing)
                continue;
            ++checked;
            const std::string expected = "expected sha256 " + (row.sha256.empty() ? "(none)" : row.sha256);
            errno = 0;
            const std::optional<std::string> found = Sha256OfFile(row.path);
            if (!found && errno == ENOENT) {
                ++missing;
                out << "missing " << Quoted(row.path) << ": " << expected << ", found no file\n";
            } else if (!found) {
                ++altered;
                out << "unreadable " << Quoted(row.path) << ": " << expected << ", found "
                    << std::strerror(errno) << '\n';
            } else if (*found != row.sha256) {
                ++altered;
                out << "altered " << Quoted(row.path) << ": " << expected << ", found " << *found << '\n';
            }
        }
        err << "kestrova: " << checked << " files checked, " << missing << " missing, " << altered
            << " altered or unreadable\n";
        return missing + altered > 0 ? 1 : 0;
    });
}

int RunReindex(std::ostream& out, std::ostream& err)
{
    // The reconcile the program runs after its start, by hand: files on disk
    // without a row get one, rows of files gone become missing.
    TConf conf;
    conf.LoadSettings();
    try {
        std::unique_ptr<TCallIndex> index = OpenCallIndex(CallIndexTarget(conf.storage), TIndexAccess::ReadWrite);
        index->Migrate();
        const TReconcileResult result = Reconcile(*index, conf, StationName(conf.storage),
                                                  std::filesystem::current_path().string());
        out << result.files << " recordings on disk, " << result.added << " added, " << result.back
            << " found again, " << result.missing << " missing\n";
        return 0;
    } catch (const TIndexError& error) {
        err << "kestrova: " << error.what() << '\n';
        return 1;
    }
}
