// `kestrova --find` and `kestrova --verify`: the real program, run with
// --workdir from another folder, against a calls.db the test fills through
// the index's own interface and keeps open as the recording program would.
// The hashes the files are checked against come from coreutils' sha256sum.
#include "index/CallIndex.h"
#include "index/LocalTime.h"

#include "ProgramRun.h"

#include <gmock/gmock.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The heading row of the CSV output and the keys of each JSON object, in CSV order: 23 names, so
// index 14 is path (read by FoundPaths), 16 sha256, 19 state, 20 deleted_at and 21 protected.
const std::vector<std::string> kColumns = {
    "id",        "station", "channel", "device", "side",        "start",        "start_offset", "end",
    "end_offset", "seconds", "peak_db", "format", "bit_rate",    "sample_rate",  "path",         "size",
    "sha256",    "recording_id", "part", "state", "deleted_at", "protected", "info"};

// The program with `args`, started in `cwd`.
TRun Kestrova(const fs::path& cwd, const std::vector<std::string>& args)
{
    return RunProgram(cwd, args);
}

// Feeds the file to sha256sum on stdin, so it prints 64 hex digits and then "  -". Only those 64
// bytes are read. An unopenable pipe or a short read yields an empty string.
std::string Sha256Sum(const fs::path& file)
{
    const std::string command = "sha256sum < '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char hex[65] = {};
    const bool ok = pipe != nullptr && std::fread(hex, 1, 64, pipe) == 64;
    if (pipe)
        ::pclose(pipe);
    return ok ? std::string(hex, 64) : std::string();
}

// Splits on '\n' only; getline yields no empty last line after a final newline, so "a\nb\n" gives
// two lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// RFC 4180 records (CRLF between them, quoted fields with doubled quotes).
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes, a doubled quote adds one quote and skips the second; a single quote
            // closes the quoted part.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            // The opening quote only switches mode and is not kept. A quote met outside quotes,
            // even mid-field, also opens a quoted part.
            quoted = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
        } else {
            field += c;
        }
    }
    return records;
}

// Characters on the screen before byte `at` of a UTF-8 line.
std::size_t Column(const std::string& line, std::size_t at)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point, so
    // "Север" (10 bytes) counts 5. Each code point is taken as one screen cell.
    std::size_t column = 0;
    for (std::size_t i = 0; i < at; ++i)
        column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
    return column;
}

class FindVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place; a failed ASSERT here ends SetUp and fails the
        // test.
        char folder[] = "/tmp/kestrova-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        base = folder;
        work = base / "work";
        elsewhere = base / "elsewhere";
        fs::create_directories(work);
        fs::create_directories(elsewhere);
        // station=here makes the rows of station "there" another recorder's, which --verify must
        // leave alone.
        std::ofstream(work / "settings.ini") << "[storage]\nstation=here\n";

        // The comma and quotes in this path test CSV quoting, JSON strings and the quoting in
        // --verify's lines.
        TCallRow a = Row("here", "Канал Север", "2026-03-01 10:00:05", 12.34, "Records/Север/a, \"b\".wav", "RIFF a");
        TCallRow b = Row("here", "B", "2026-03-01 10:30:00", 4, "Records/B/b.mp3", "ID3 b");
        b.format = "mp3";
        b.bitRate = 24;
        b.isProtected = true;
        // Empty content: no file, no size and no hash. Its deleted state and deletedAt make
        // --verify skip it.
        TCallRow shortOne = Row("here", "B", "2026-03-01 11:00:00", 0.5, "Records/B/short.wav", "");
        shortOne.state = TCallState::DeletedShort;
        shortOne.deletedAt = shortOne.endUtc;
        // Another recorder's file, on its own disk.
        TCallRow there = Row("there", "C", "2026-03-01 10:45:00", 9, "Records/C/c.wav", "");
        there.sha256 = std::string(64, 'c');
        // The control byte tests escaping in the table and in --verify. Its date, a day later,
        // makes this row the newest, so it comes first everywhere.
        TCallRow odd = Row("here", "A", "2026-03-02 09:00:00", 30, "Records/A/ctl\x01name.wav", "RIFF odd");
        // Insertion order a, b, shortOne, there, odd. The JSON test expects odd, the last
        // inserted, to have id 5.
        rows = {a, b, shortOne, there, odd};

        // Left open for the whole test, as the running program keeps it.
        index = OpenCallIndex((work / "calls.db").string());
        index->Migrate();
        index->InsertAll(rows);
    }

    void TearDown() override
    {
        // The index is closed before its folder is removed.
        index.reset();
        fs::remove_all(base);
    }

    // A call at local time `local`; `content` is written as its file unless
    // empty, and the row gets that file's hash.
    TCallRow Row(const std::string& station, const std::string& channel, const std::string& local, double seconds,
                 const std::string& path, const std::string& content)
    {
        TCallRow row;
        row.station = station;
        row.channel = channel;
        row.device = "USB Audio";
        row.side = 1;
        // value() throws on a time that does not parse, so a bad literal fails the test at once.
        row.startUtc = ParseLocalTime(local).value();
        const std::time_t start = static_cast<std::time_t>(row.startUtc);
        std::tm tm{};
        ::localtime_r(&start, &tm);
        // tm_gmtoff is in seconds east of UTC: at UTC+3 it is 10800, stored as 180 minutes.
        row.startOffsetMin = static_cast<int>(tm.tm_gmtoff / 60);
        // Truncates and adds a second: 12.34 s ends 13 s after the start, 0.5 s ends 1 s after.
        row.endUtc = row.startUtc + static_cast<std::int64_t>(seconds) + 1;
        row.endOffsetMin = row.startOffsetMin;
        row.seconds = seconds;
        row.peakDb = -6.5;
        row.format = "wav";
        row.sampleRate = 11025;
        row.path = path;
        // "rec-" plus the local time is unique per row. The table test looks for "rec-" to find
        // the recording_id column in a line.
        row.recordingId = "rec-" + local;
        row.part = 1;
        if (!content.empty()) {
            fs::create_directories((work / path).parent_path());
            std::ofstream(work / path, std::ios::binary) << content;
            row.size = static_cast<std::int64_t>(content.size());
            row.sha256 = Sha256Sum(work / path);
        }
        return row;
    }

    TRun Find(std::vector<std::string> args)
    {
        // The program starts in `elsewhere`, so it can reach the index only through --workdir.
        args.insert(args.begin(), {"--workdir", work.string(), "--find"});
        return Kestrova(elsewhere, args);
    }

    // The paths --find gives for `args`, in its order.
    std::vector<std::string> FoundPaths(std::vector<std::string> args)
    {
        // CSV is parsed back and the heading record skipped; field 14 is the path.
        args.insert(args.end(), {"--format", "csv"});
        const TRun run = Find(args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> paths;
        const auto records = ParseCsv(run.out);
        for (std::size_t i = 1; i < records.size(); ++i)
            paths.push_back(records[i].at(14));
        return paths;
    }

    std::vector<TCallRow> AllRows()
    {
        TCallQuery every;
        every.limit = 0;
        return index->Find(every);
    }

    fs::path base, work, elsewhere;
    std::vector<TCallRow> rows;
    std::unique_ptr<TCallIndex> index;
};

// Newest first: odd, short, there, b, a.
TEST_F(FindVerify, TableShowsEveryCallNewestFirstInAlignedColumns)
{
    const TRun run = Find({});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0].rfind("id", 0), 0u);

    // Each value stands under its heading, Cyrillic names included.
    const std::size_t shaColumn = Column(lines[0], lines[0].find("sha256"));
    const std::size_t stateColumn = Column(lines[0], lines[0].find("state"));
    // The expected order, newest start first: odd, short, there, b, a.
    const std::vector<const TCallRow*> order = {&rows[4], &rows[2], &rows[3], &rows[1], &rows[0]};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& line = lines[i + 1];
        // shortOne has no hash, so its line is searched for "rec-" instead, and only lines with a
        // hash have their sha column checked.
        const std::size_t sha = line.find(order[i]->sha256.empty() ? "rec-" : order[i]->sha256);
        if (!order[i]->sha256.empty()) {
            ASSERT_NE(sha, std::string::npos) << line;
            EXPECT_EQ(Column(line, sha), shaColumn) << line;
        }
        // The state name is searched only after the recording id, its column coming later, so no
        // earlier text in the line can match it.
        const std::size_t state = line.find(CallStateName(order[i]->state), line.find("rec-"));
        ASSERT_NE(state, std::string::npos) << line;
        EXPECT_EQ(Column(line, state), stateColumn) << line;
    }
    EXPECT_THAT(lines[5], HasSubstr("Канал Север"));
    EXPECT_THAT(lines[5], HasSubstr("2026-03-01 10:00:05"));
    // A control byte in a name is shown, not sent to the terminal.
    EXPECT_THAT(lines[1], HasSubstr("Records/A/ctl\\x01name.wav"));
    // The table shows the byte as the text \x01; no raw 0x01 byte may reach stdout.
    EXPECT_EQ(run.out.find('\x01'), std::string::npos);
}

TEST_F(FindVerify, CsvReadsBackToTheRows)
{
    const TRun run = Find({"--format", "csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto records = ParseCsv(run.out);
    // Heading plus five calls, and every record must have all 23 fields.
    ASSERT_EQ(records.size(), 6u) << run.out;
    EXPECT_THAT(records[0], ElementsAreArray(kColumns));
    for (const auto& record : records)
        EXPECT_EQ(record.size(), kColumns.size());

    const std::vector<std::string>& a = records[5];
    EXPECT_EQ(a[1], "here");
    EXPECT_EQ(a[2], "Канал Север");
    // Stored side 1 is shown as "right".
    EXPECT_EQ(a[4], "right");
    EXPECT_EQ(a[5], "2026-03-01 10:00:05");
    EXPECT_EQ(a[9], "12.34");
    EXPECT_EQ(a[10], "-6.5");
    EXPECT_EQ(a[14], "Records/Север/a, \"b\".wav"); // the comma and quotes survive
    EXPECT_EQ(a[16], rows[0].sha256);
    // A kept call shows state "kept", an empty deleted_at and protected "no".
    EXPECT_EQ(a[19], "kept");
    EXPECT_EQ(a[20], "");
    EXPECT_EQ(a[21], "no");

    const std::vector<std::string>& b = records[4];
    EXPECT_EQ(b[11], "mp3");
    EXPECT_EQ(b[12], "24");
    EXPECT_EQ(b[21], "yes");
    // records[2] is shortOne, whose deleted state and time do show here.
    EXPECT_EQ(records[2][19], "deleted_short");
    EXPECT_NE(records[2][20], "");
    // CSV keeps the raw control byte, unlike the table.
    EXPECT_EQ(records[1][14], "Records/A/ctl\x01name.wav");
}

TEST_F(FindVerify, JsonIsAnArrayOfOneObjectPerCall)
{
    const TRun run = Find({"--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << run.out;
    ASSERT_TRUE(document.isArray());
    const QJsonArray calls = document.array();
    // Same order as the table: calls[0] is odd, calls[3] b, calls[4] a.
    ASSERT_EQ(calls.size(), 5);
    for (const QJsonValue& call : calls) {
        ASSERT_TRUE(call.isObject());
        EXPECT_EQ(call.toObject().size(), static_cast<qsizetype>(kColumns.size()));
        for (const std::string& column : kColumns)
            EXPECT_TRUE(call.toObject().contains(QString::fromStdString(column))) << column;
    }
    const QJsonObject odd = calls[0].toObject();
    EXPECT_EQ(odd["path"].toString().toStdString(), "Records/A/ctl\x01name.wav");
    EXPECT_EQ(odd["id"].toInteger(), static_cast<qint64>(rows.size()));
    const QJsonObject a = calls[4].toObject();
    EXPECT_EQ(a["channel"].toString().toStdString(), "Канал Север");
    EXPECT_EQ(a["path"].toString().toStdString(), "Records/Север/a, \"b\".wav");
    EXPECT_DOUBLE_EQ(a["seconds"].toDouble(), 12.34);
    EXPECT_EQ(a["sha256"].toString().toStdString(), rows[0].sha256);
    EXPECT_EQ(a["protected"], QJsonValue(false));
    EXPECT_EQ(calls[3].toObject()["protected"], QJsonValue(true));
    EXPECT_EQ(calls[3].toObject()["bit_rate"].toInt(), 24);

    // No call: an empty array, still JSON.
    const TRun none = Find({"--format", "json", "--channel", "Nobody"});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(none.out)).isArray()) << none.out;
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(none.out)).array().isEmpty());
}

TEST_F(FindVerify, FiltersSelectTheCalls)
{
    const std::string a = rows[0].path, b = rows[1].path, shortOne = rows[2].path, there = rows[3].path,
                      odd = rows[4].path;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> paths;
    } cases[] = {
        {{"--channel", "B"}, {shortOne, b}},
        {{"--channel", "B", "--channel", "A"}, {odd, shortOne, b}},
        {{"--from", "2026-03-01 10:30", "--to", "2026-03-01 11:00"}, {there, b}},
        {{"--from=2026-03-01 10:00:06"}, {odd, shortOne, there, b}},
        {{"--to", "2026-03-01T10:00:05"}, {}},
        {{"--min-seconds", "10"}, {odd, a}},
        {{"--min-seconds", "12.34"}, {odd, a}},
        {{"--text", "СЕВЕР"}, {a}},
        {{"--text", "B.MP3", "--channel", "B"}, {b}},
        {{"--channel", "Nobody"}, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& arg : c.args)
            joined += arg + " ";
        EXPECT_THAT(FoundPaths(c.args), ElementsAreArray(c.paths)) << joined;
    }
}

TEST_F(FindVerify, WrongOptionsExitWithTwoAndNoIndexWithOne)
{
    // Each bad use must exit 2 with the message on stderr and nothing on stdout.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--find", "--format", "xml"}, "option '--format' takes table, csv or json, not 'xml'"},
        {{"--find", "--from", "2026-13-01 10:00"}, "option '--from' needs a local time"},
        {{"--find", "--to", "yesterday"}, "option '--to' needs a local time"},
        {{"--find", "--from", "2026-03-01 10:00", "--to", "2026-03-01 09:00"}, "'--to' must be later than '--from'"},
        {{"--find", "--min-seconds", "-1"}, "option '--min-seconds' needs a number of seconds"},
        {{"--find", "--channel"}, "option '--channel' needs a value"},
        {{"--text", "x"}, "option '--text' needs --find"},
        {{"--verify", "--channel", "B"}, "option '--channel' is for --find, not --verify"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--workdir", work.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TRun run = Kestrova(elsewhere, args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_THAT(run.out, IsEmpty()) << c.message;
    }

    // A folder without an index says so, for both; nothing is made there.
    for (const char* action : {"--find", "--verify"}) {
        const TRun run = Kestrova(work, {"--workdir", elsewhere.string(), action});
        EXPECT_EQ(run.status, 1) << action;
        EXPECT_THAT(run.err, HasSubstr("no call index")) << action;
        EXPECT_FALSE(fs::exists(elsewhere / "calls.db")) << action;
    }
}

TEST_F(FindVerify, VerifyNamesTheAlteredAndMissingFilesAndChangesNothing)
{
    // Snapshot of all rows, compared at the end to show that --verify writes nothing.
    const std::vector<TCallRow> before = AllRows();
    // Deleted rows and another station's files are no one's concern here.
    TRun run = Kestrova(elsewhere, {"--workdir", work.string(), "--verify"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, IsEmpty());
    // Three files: a, b and odd. shortOne is deleted and there is another station's.
    EXPECT_THAT(run.err, HasSubstr("3 files checked, 0 missing, 0 altered"));

    // One byte changed in one file, another file gone.
    {
        // Overwrites byte 2 in place, keeping the size, so only the hash shows the change.
        std::fstream file(work / rows[0].path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2);
        file.put('J');
    }
    const std::string alteredHash = Sha256Sum(work / rows[0].path);
    ASSERT_NE(alteredHash, rows[0].sha256);
    fs::remove(work / rows[4].path);

    run = Kestrova(elsewhere, {"--workdir", work.string(), "--verify"});
    EXPECT_EQ(run.status, 1);
    // One line per bad file, newest call first (odd before a). The path is quoted with its control
    // byte escaped but its inner quotes left as they are.
    EXPECT_THAT(Lines(run.out),
                ElementsAre("missing \"Records/A/ctl\\x01name.wav\": expected sha256 " + rows[4].sha256 +
                                ", found no file",
                            "altered \"Records/Север/a, \"b\".wav\": expected sha256 " + rows[0].sha256 + ", found " +
                                alteredHash));

    // Only the calls of the time range are checked.
    run = Kestrova(elsewhere, {"--workdir", work.string(), "--verify", "--from", "2026-03-01 10:15", "--to",
                               "2026-03-02 00:00"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, IsEmpty());

    EXPECT_EQ(AllRows(), before);
}

} // namespace
