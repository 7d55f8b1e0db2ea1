// The call log's lines, its files per day and what happens when a file
// cannot be written.
#include "StorageFixture.h"
#include "support/FileModes.h"

#include "storage/CallFields.h"
#include "storage/CallLog.h"

#include <cstdlib>
#include <functional>
#include <sstream>

#include <unistd.h>

namespace {

// Local time is three hours ahead of UTC while a test runs.
class ZoneScope {
public:
    // Keeps the previous TZ for the destructor, overwrites it, and calls tzset so the local-time
    // conversions pick up the new zone at once.
    explicit ZoneScope(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores the saved zone, or unsets TZ if there was none, and calls tzset again so later
    // tests convert with the old zone.
    ~ZoneScope()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset. Holding that case apart lets the destructor unset TZ instead of
    // setting it to an empty value.
    std::optional<std::string> previous_;
};

// 2026-12-13 04:50:20 UTC
constexpr std::time_t kStart = 1797137420;

// end truncates seconds to whole seconds: 12.46 gives start + 12, so the line shows an end 12 s
// after the start while the seconds column reads "12.5".
TRecordingEvent Finished(const std::string& channel, const std::string& file, double seconds, int peak,
                         std::time_t start = kStart)
{
    TRecordingEvent e;
    e.kind = TRecordingEventKind::Finished;
    e.channel = channel;
    e.file = file;
    e.start = start;
    e.end = start + static_cast<std::time_t>(seconds);
    e.seconds = seconds;
    e.peakDb = peak;
    return e;
}

// RFC 4180 records, for reading the log back as a spreadsheet would.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    // Starts with one row holding one empty cell; each comma opens a cell and each newline outside
    // quotes opens a row.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote, and ++i skips its second half. A
            // lone quote closes the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                rows.back().back() += text[++i];
            else if (c == '"')
                quoted = false;
            else
                rows.back().back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            // Only newlines outside quotes reach here, so a quoted channel name containing "\n"
            // stays in one cell.
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // The final newline leaves a row with one empty cell, which is removed so the row count
    // matches the written lines.
    if (rows.back() == std::vector<std::string>(1))
        rows.pop_back();
    return rows;
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Quoting is applied when a field holds a comma, a quote, CR, LF or a leading space, with inner
// quotes doubled. Cyrillic text passes through bare.
TEST(CallLogFormat, CsvFieldQuoting)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Radio 1", "Radio 1"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded", "\" padded\""},
        {"Радио", "Радио"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CsvField(in), out) << in;
}

// Under XST-3, 12.46 s prints as "12.5" and the end lands 12 s after the start. The file name
// takes the local day.
TEST(CallLogFormat, LineAndTimes)
{
    ZoneScope zone("XST-3");
    EXPECT_EQ(IsoLocalTime(kStart), "2026-12-13T07:50:20+03:00");
    EXPECT_EQ(CallLogName(kStart), "calls-2026_12_13.csv");
    EXPECT_EQ(CallLogLine(Finished("Tower", "/srv/rec/2026_12_13/075020.wav", 12.46, -7)),
              "Tower,2026-12-13T07:50:20+03:00,2026-12-13T07:50:32+03:00,12.5,/srv/rec/2026_12_13/075020.wav,-7\n");
    TRecordingEvent shortOne = Finished("Tower", "/srv/rec/x.wav", 0.8, -30);
    // A short recording that was deleted writes "deleted (short)" in the file column, in place of
    // a path.
    shortOne.kind = TRecordingEventKind::DeletedShort;
    EXPECT_EQ(CallLogLine(shortOne),
              "Tower,2026-12-13T07:50:20+03:00,2026-12-13T07:50:20+03:00,0.8,deleted (short),-30\n");
    // A relative path is written as the absolute one.
    EXPECT_EQ(CallFieldsOf(Finished("T", "Records/./a.wav", 1, 0)).file,
              (fs::current_path() / "Records/a.wav").string());

    // Nested inside zone: under XST+5:30 the same instant falls on the previous local day, so both
    // the offset and the file name change. It is destroyed first, which puts XST-3 back before
    // zone restores the original.
    ZoneScope west("XST+5:30");
    EXPECT_EQ(IsoLocalTime(kStart), "2026-12-12T23:20:20-05:30");
    EXPECT_EQ(CallLogName(kStart), "calls-2026_12_12.csv");
}

TEST(CallLogFormat, FolderBesideTheChannels)
{
    // An explicit log path wins. Otherwise the folder is the parent of the channel folder, with a
    // trailing slash ignored; a single relative name or an empty path gives ".", and "/" stays
    // "/".
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/var/log/calls", "/srv/rec/radio1", "/var/log/calls"},
        {"", "/srv/rec/radio1", "/srv/rec"},
        {"", "/srv/rec/radio1/", "/srv/rec"},
        {"", "Records", "."},
        {"", "Records/", "."},
        {"", "rec/one", "rec"},
        {"", "", "."},
        {"", "/", "/"},
    };
    for (const auto& [logPath, channelPath, folder] : cases)
        EXPECT_EQ(CallLogFolder(logPath, channelPath), folder) << logPath << " | " << channelPath;
}

// Text cells a spreadsheet would take for a formula start with "'"; the
// numbers the log writes itself stay numbers.
TEST(CallLogFormat, FormulaLikeTextCellsAreGuarded)
{
    ZoneScope zone("XST-3");
    // The two start and end cells, with 2 seconds printed as "2.0", shared by every case.
    const std::string times = ",2026-12-13T07:50:20+03:00,2026-12-13T07:50:22+03:00,2.0,";
    // A leading =, +, -, @, tab or CR gets a "'" prefix, and CSV quoting is applied after it, as
    // in the HYPERLINK and CR cases. "Tower-1" is left alone because the dash is not first. The
    // file cell "/r/=a.wav" and the peak -12 are not prefixed.
    const struct {
        std::string channel;
        std::string line;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"" + times + "/r/=a.wav,-12\n"},
        {"+1", "'+1" + times + "/r/=a.wav,-12\n"},
        {"-Tower", "'-Tower" + times + "/r/=a.wav,-12\n"},
        {"@SUM(A1)", "'@SUM(A1)" + times + "/r/=a.wav,-12\n"},
        {"\tTab", "'\tTab" + times + "/r/=a.wav,-12\n"},
        {"\rcr", "\"'\rcr\"" + times + "/r/=a.wav,-12\n"},
        {"Tower-1", "Tower-1" + times + "/r/=a.wav,-12\n"},
        {"", times + "/r/=a.wav,-12\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallLogLine(Finished(c.channel, "/r/=a.wav", 2, -12)), c.line) << c.channel;
}

class CallLogWriter : public StorageFixture {
protected:
    // As a fixture member, the zone is set before each test body runs and restored after it.
    ZoneScope zone{"XST-3"};
};

TEST_F(CallLogWriter, OneLinePerEndedRecordingInTheDaysFile)
{
    const fs::path logs = Dir() / "logs" / "calls";
    // The log's callback reads this optional by reference on each use, so resetting it later turns
    // the log off for the following instance.
    std::optional<std::string> where = logs.string();
    {
        TCallLog log([&] { return where; });
        // Started and, further down, Deleted write no row; day 1 and day 2 show only the finished
        // and short recordings.
        TRecordingEvent started = Finished("A", "/r/a.wav", 0, 0);
        started.kind = TRecordingEventKind::Started;
        log.Add(started);
        // The comma, quotes and newline in the channel and the comma in the file must survive a
        // round trip through ParseCsv. 5.04 prints as "5.0", with the end 5 s after the start.
        log.Add(Finished("Tower, \"north\"\nside", "/r/a, b.wav", 5.04, -3));
        TRecordingEvent shortOne = Finished("B", "/r/b.wav", 1.2, -20);
        shortOne.kind = TRecordingEventKind::DeletedShort;
        log.Add(shortOne);
        // A start one day later goes to the next day's file, which gets its own header.
        log.Add(Finished("C", "/r/c.wav", 60, -1, kStart + 86400)); // the next day
        TRecordingEvent deleted = Finished("C", "/r/c.wav", 0, 0);
        deleted.kind = TRecordingEventKind::Deleted;
        log.Add(deleted);
    }
    {
        // A later run appends below the header it finds.
        TCallLog log([&] { return where; });
        // D lands after B in the same file, and the header appears only once.
        log.Add(Finished("D", "/r/d.mp3", 2, -9));
    }
    const auto day1 = ParseCsv(Read(logs / "calls-2026_12_13.csv"));
    const std::vector<std::vector<std::string>> expected1 = {
        {"channel", "start", "end", "seconds", "file", "peak_db"},
        {"Tower, \"north\"\nside", "2026-12-13T07:50:20+03:00", "2026-12-13T07:50:25+03:00", "5.0", "/r/a, b.wav", "-3"},
        {"B", "2026-12-13T07:50:20+03:00", "2026-12-13T07:50:21+03:00", "1.2", "deleted (short)", "-20"},
        {"D", "2026-12-13T07:50:20+03:00", "2026-12-13T07:50:22+03:00", "2.0", "/r/d.mp3", "-9"},
    };
    EXPECT_EQ(day1, expected1);
    const auto day2 = ParseCsv(Read(logs / "calls-2026_12_14.csv"));
    // The header plus C; the Deleted event added nothing.
    ASSERT_EQ(day2.size(), 2u);
    EXPECT_EQ(day2[1][0], "C");
    EXPECT_EQ(day2[1][3], "60.0");

    // Off: nothing is written.
    where.reset();
    // With where reset, the log gets nullopt, and the folder removed here must not be created
    // again.
    fs::remove_all(logs);
    {
        TCallLog log([&] { return where; });
        log.Add(Finished("E", "/r/e.wav", 2, -9));
    }
    EXPECT_FALSE(fs::exists(logs));
}

// A log that cannot be written is reported, and its lines are written once
// it can be.
TEST_F(CallLogWriter, FailedWriteKeepsTheLines)
{
    const fs::path logs = Dir() / "logs";
    // A plain file at the folder's path makes creating the folder, and so the write, fail.
    MakeFile(logs); // a file where the folder should be
    TCallLog log([&]() -> std::optional<std::string> { return logs.string(); });
    log.Add(Finished("A", "/r/a.wav", 3, -3));
    // Flush forces the write attempt, whose failure is reported with the day file's full path.
    log.Flush();
    bool reported = false;
    for (const auto& line : LogLines())
        reported |= line.find("Cannot write the call log " + (logs / "calls-2026_12_13.csv").string()) !=
                    std::string::npos;
    EXPECT_TRUE(reported);

    // Once the blocker is gone, the next Flush writes A, which was kept from the failed attempt,
    // followed by B.
    fs::remove(logs);
    log.Add(Finished("B", "/r/b.wav", 4, -4));
    log.Flush();
    const auto rows = ParseCsv(Read(logs / "calls-2026_12_13.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "A");
    EXPECT_EQ(rows[2][0], "B");
}

// Something planted under the day's name is never written through: the
// link's target stays as it was, a FIFO gets nothing and does not hold up
// the log, and each is reported.
TEST_F(CallLogWriter, PlantedLinkFifoOrFolderIsRefused)
{
    const fs::path logs = Dir() / "logs";
    const fs::path day = logs / "calls-2026_12_13.csv";
    const fs::path target = Dir() / "victim.conf";
    const std::string precious = "user=admin\nkey=0123456789\n";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(target, day); }},
        {"link to nowhere", [&] { fs::create_symlink(Dir() / "made-by-the-log.csv", day); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directory(day); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs);
        fs::create_directories(logs);
        std::ofstream(target, std::ios::binary) << precious;
        c.plant();
        // A reader on the FIFO, so that opening it for writing would succeed.
        const int reader = fs::is_fifo(day) ? ::open(day.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        // The log's size before this case, so that the check below finds a new line.
        const size_t logged = LogLines().size();
        {
            TCallLog log([&]() -> std::optional<std::string> { return logs.string(); });
            log.Add(Finished("A", "/r/a.wav", 3, -3));
            log.Flush();
        }
        EXPECT_EQ(Read(target), precious);
        // For the dangling link, the file it points to must not have been created through it.
        EXPECT_FALSE(Present(Dir() / "made-by-the-log.csv"));
        if (reader >= 0) {
            char byte;
            // Zero or an error with no data means the log wrote nothing into the FIFO.
            EXPECT_LE(::read(reader, &byte, 1), 0);
            ::close(reader);
        }
        const std::vector<std::string> lines = LogLines();
        ASSERT_GT(lines.size(), logged);
        EXPECT_NE(lines.back().find("Cannot write the call log " + day.string()), std::string::npos) << lines.back();
    }
}

} // namespace

// The log and the folders made for it are the program's user's and group's
// to read; a stricter umask stays stricter.
TEST_F(CallLogWriter, LogAndItsFoldersAreNotForOthers)
{
    // Under umask 022, the file is 0640 and the folders 0750; under 077, they are 0600 and 0700.
    // Others never get access, and a stricter mask also removes the group bits.
    const struct {
        mode_t umask;
        const char* file;
        const char* folder;
    } cases[] = {{022, "0640", "0750"}, {077, "0600", "0700"}};
    for (const auto& c : cases) {
        // A separate tree for each mask, two levels deep, so that both folders the log creates are
        // checked.
        const fs::path logs = Dir() / ("logs-" + std::to_string(c.umask)) / "calls";
        {
            // The log is destroyed inside the block, so its file and folders exist before the mask
            // is restored and the modes are read.
            UmaskScope mask(c.umask);
            TCallLog log([&]() -> std::optional<std::string> { return logs.string(); });
            log.Add(Finished("A", "/r/a.wav", 3, -3));
        }
        EXPECT_EQ(ModeOf(logs / "calls-2026_12_13.csv"), c.file) << std::oct << c.umask;
        EXPECT_EQ(ModeOf(logs), c.folder) << std::oct << c.umask;
        EXPECT_EQ(ModeOf(logs.parent_path()), c.folder) << std::oct << c.umask;
    }
}
