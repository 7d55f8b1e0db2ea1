// The naming rule from both sides: the names the recorder makes, and which
// names the recovery and the storage keeper take for recordings.
#include "recording/RecordingNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::tm Local(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(RecordingNames, NamesMadeAreRecognisedInTheirDayFolder)
{
    struct Case {
        TRecordingNaming naming;
        std::tm local;
        bool mp3;
        int index;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {{"", "", false}, Local(2024, 3, 5, 14, 30, 5), false, 1, "2024_03_05", "143005.wav"},
        {{"ch1_", "_a", true}, Local(2024, 3, 5, 14, 30, 5), true, 1, "2024_03_05", "ch1_20240305-143005_a.mp3"},
        {{"", "", true}, Local(2025, 12, 31, 0, 0, 0), false, 2, "2025_12_31", "20251231-000000-2.wav"},
        // Digits in the prefix run straight into the date or the time.
        {{"20", "", true}, Local(2026, 1, 31, 9, 5, 3), false, 1, "2026_01_31", "2020260131-090503.wav"},
        {{"7", "", false}, Local(2026, 1, 31, 23, 59, 59), true, 10000, "2026_01_31", "7235959-10000.mp3"},
        // A suffix that looks like an index, and an index after it.
        {{"", "-2", false}, Local(2026, 1, 31, 12, 0, 0), false, 1, "2026_01_31", "120000-2.wav"},
        {{"", "-2", false}, Local(2026, 1, 31, 12, 0, 0), false, 3, "2026_01_31", "120000-2-3.wav"},
        {{"a.b", "", false}, Local(2026, 1, 31, 12, 0, 0), false, 2, "2026_01_31", "a.b120000-2.wav"},
        // A leap second as the broken-down time shows it.
        {{"", "", false}, Local(2016, 12, 31, 23, 59, 60), false, 1, "2016_12_31", "235960.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string made = IndexedName(RecordingFileName(c.naming, c.local, c.mp3), c.index);
        EXPECT_EQ(made, c.name);
        EXPECT_EQ(DayFolderName(c.local), c.folder);
        EXPECT_TRUE(IsDayFolderName(c.folder));
        EXPECT_TRUE(IsRecordingName(c.naming, made, c.folder));
        EXPECT_TRUE(IsRecordingName(c.naming, made, ""));
        // While it is written, the same name is the recovery's and not the
        // storage keeper's.
        const std::string tmp = TmpName(made);
        EXPECT_EQ(tmp, made + ".tmp");
        EXPECT_TRUE(IsTmpRecordingName(tmp));
        EXPECT_EQ(FinalNameOfTmp(tmp), made);
        EXPECT_FALSE(IsRecordingName(c.naming, tmp, c.folder));
        EXPECT_FALSE(IsTmpRecordingName(made));
    }
}

TEST(RecordingNames, NamesRecognised)
{
    const TRecordingNaming plain{"", "", false};
    const TRecordingNaming dated{"r1_", "_a", true};
    const TRecordingNaming dashed{"ch-2-", "-1", false};
    struct Case {
        const TRecordingNaming& naming;
        const char* name;
        const char* day;
        bool recording;
    };
    const Case cases[] = {
        {plain, "120000.mp3", "", true},           // the other format's extension counts
        {plain, "120000-02.wav", "", false},       // an index never has a leading zero
        {plain, "120000-0.wav", "", false},
        {plain, "120000-1.wav", "", false},
        {plain, "120000.wav.tmp", "", false},
        {plain, "120000.mp3.tmp", "2026_01_31", false},
        {plain, "120000.tmp", "", false},
        {dated, "r1_20260130-120000_a.wav", "2026_01_31", false}, // not its day folder's date
        {dated, "r1_20260130-120000_a.wav", "", true},            // straight in the channel's folder
        {dated, "r1_20260231-120000_a.wav", "2026_02_31", true},  // a day up to 31 in any month
        {dated, "r1_20260131-120000_a.wav", "2026_1_31", false},
        {dashed, "ch-2-120000-1.wav", "", true},
        {dashed, "ch-2-120000-1-2.mp3", "", true},
        {dashed, "ch-2-120000.wav", "", false},
        {dashed, "ch-2-120000-1-02.wav", "", false},
        {dashed, "ch-120000-1.wav", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsRecordingName(c.naming, c.name, c.day), c.recording) << c.name << " in '" << c.day << "'";
}

TEST(RecordingNames, DayFoldersAndTemporaryNames)
{
    struct Folder {
        const char* name;
        bool day;   // the storage keeper deletes in it
        bool shape; // the recovery looks in it
    };
    for (const Folder& f : {Folder{"2026_01_31", true, true}, Folder{"2026_13_01", false, true},
                            Folder{"2026_00_10", false, true}, Folder{"2026_01_00", false, true},
                            Folder{"2026-01-31", false, false}, Folder{"2026_01_3x", false, false},
                            Folder{"2026_01_311", false, false}, Folder{"", false, false}}) {
        EXPECT_EQ(IsDayFolderName(f.name), f.day) << f.name;
        EXPECT_EQ(HasDayFolderShape(f.name), f.shape) << f.name;
    }
    struct Tmp {
        const char* name;
        bool tmp;
    };
    // Any channel's leftover is taken, whatever its naming.
    for (const Tmp& t : {Tmp{"anything.wav.tmp", true}, Tmp{"x.mp3.tmp", true}, Tmp{".wav.tmp", true},
                         Tmp{"x.WAV.tmp", false}, Tmp{"x.wav.tmp.bak", false}, Tmp{"x.ogg.tmp", false},
                         Tmp{"x.tmp", false}, Tmp{"x.wav", false}})
        EXPECT_EQ(IsTmpRecordingName(t.name), t.tmp) << t.name;
}

TEST(RecordingNames, UnusableNamingMatchesNothing)
{
    const TRecordingNaming slash{"a/", "", false};
    const TRecordingNaming nul{"", std::string("x\0", 2), false};
    EXPECT_FALSE(slash.Usable());
    EXPECT_FALSE(nul.Usable());
    EXPECT_FALSE(IsRecordingName(slash, "a/120000.wav", ""));
    EXPECT_FALSE(IsRecordingName(nul, std::string("120000x\0.wav", 12), ""));
}

// A name made for a start time gives that time back, with the day from the
// name, the day folder or, for neither, the fallback.
TEST(RecordingNames, StartTimeReadBackFromTheName)
{
    const std::tm fallback = [] {
        std::tm t{};
        t.tm_year = 2001 - 1900, t.tm_mon = 1, t.tm_mday = 3;
        return t;
    }();
    struct TCase {
        const char* name;
        TRecordingNaming naming;
        const char* file;
        const char* dayFolder;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"date in the name", {"tw_", "_x", true}, "tw_20260301-142507_x-2.wav", "2026_03_01", 2026, 3, 1, 14, 25, 7},
        {"day from the folder", {"", "", false}, "000001.mp3", "2025_12_31", 2025, 12, 31, 0, 0, 1},
        {"no day anywhere", {"r", "", false}, "r235959.wav", "", 2001, 2, 3, 23, 59, 59},
    };
    for (const TCase& c : cases) {
        ASSERT_TRUE(IsRecordingName(c.naming, c.file, c.dayFolder)) << c.name;
        const std::tm t = RecordingStartOfName(c.naming, c.file, c.dayFolder, fallback);
        EXPECT_EQ(t.tm_year + 1900, c.year) << c.name;
        EXPECT_EQ(t.tm_mon + 1, c.month) << c.name;
        EXPECT_EQ(t.tm_mday, c.day) << c.name;
        EXPECT_EQ(t.tm_hour, c.hour) << c.name;
        EXPECT_EQ(t.tm_min, c.minute) << c.name;
        EXPECT_EQ(t.tm_sec, c.second) << c.name;
        EXPECT_EQ(t.tm_isdst, -1) << c.name;
    }
}

} // namespace
