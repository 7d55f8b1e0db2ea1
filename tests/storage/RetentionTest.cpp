// Which files the storage keeper deletes: only the recordings a channel
// made, by age and for free space, whatever else lies in its folders.
#include "StorageFixture.h"

#include "storage/Retention.h"

#include <atomic>
#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>

#include <sys/file.h>
#include <unistd.h>

namespace {

// The naming rule written out once more, as a regular expression, so that
// the matcher is checked against something that was not derived from it.
std::string Escape(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool OracleMatches(const TRecordingNaming& n, const std::string& name, const std::string& day)
{
    const std::string date = n.addDate ? "(\\d{4})(0[1-9]|1[0-2])(0[1-9]|[12]\\d|3[01])-" : "";
    static std::map<std::string, std::regex> rules;
    const std::string key = n.prefix + '\0' + n.suffix + '\0' + date;
    auto rule = rules.find(key);
    if (rule == rules.end())
        rule = rules.emplace(key, std::regex("^" + Escape(n.prefix) + date + "([01]\\d|2[0-3])[0-5]\\d([0-5]\\d|60)" +
                                             Escape(n.suffix) + "(-([2-9]|[1-9]\\d{1,3}|10000))?\\.(wav|mp3)$"))
                   .first;
    std::smatch m;
    if (!std::regex_match(name, m, rule->second))
        return false;
    if (!day.empty()) {
        static const std::regex dayRule(R"(^(\d{4})_(0[1-9]|1[0-2])_(0[1-9]|[12]\d|3[01])$)");
        std::smatch d;
        if (!std::regex_match(day, d, dayRule))
            return false;
        if (n.addDate && (m[1] != d[1] || m[2] != d[2] || m[3] != d[3]))
            return false;
    }
    return true;
}

TEST(RecordingNames, MatchTable)
{
    const TRecordingNaming plain{"", "", false};
    const TRecordingNaming dated{"r1_", "_a", true};
    const TRecordingNaming dotted{"a.b", "", true};
    struct Case {
        const TRecordingNaming& naming;
        std::string name;
        std::string day;
        bool match;
    };
    const Case cases[] = {
        {plain, "120000.wav", "", true},
        {plain, "235960.mp3", "2026_01_31", true},
        {plain, "120000-2.wav", "", true},
        {plain, "120000-10000.wav", "", true},
        {plain, "120000-10001.wav", "", false},
        {plain, "120000-1.wav", "", false},
        {plain, "120000-02.wav", "", false},
        {plain, "120000-.wav", "", false},
        {plain, "120000.wav.tmp", "", false},
        {plain, "120000.WAV", "", false},
        {plain, "120000.ogg", "", false},
        {plain, "240000.wav", "", false},
        {plain, "126000.wav", "", false},
        {plain, "12000.wav", "", false},
        {plain, "1200000.wav", "", false},
        {plain, ".wav", "", false},
        {plain, "../120000.wav", "", false},
        {plain, "120000.wav", "2026_13_01", false},
        {plain, "120000.wav", "2026-01-01", false},
        {dated, "r1_20260131-120000_a.wav", "2026_01_31", true},
        {dated, "r1_20260131-120000_a-3.mp3", "", true},
        {dated, "r1_20260130-120000_a.wav", "2026_01_31", false}, // not this day's folder
        {dated, "r1_20260132-120000_a.wav", "", false},
        {dated, "r1_120000_a.wav", "", false},
        {dated, "r1_20260131-120000.wav", "", false},
        {dated, "r2_20260131-120000_a.wav", "", false},
        {dated, "xr1_20260131-120000_a.wav", "", false},
        {dated, "r1_20260131-120000_a_b.wav", "", false},
        {dotted, "a.b20260131-120000.wav", "", true},
        {dotted, "axb20260131-120000.wav", "", false},
        {{"a/", "", false}, "a/120000.wav", "", false}, // no such channel can record
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRecordingName(c.naming, c.name, c.day), c.match) << c.name << " in '" << c.day << "'";
        EXPECT_EQ(OracleMatches(c.naming, c.name, c.day), c.match || !c.naming.Usable())
            << "oracle: " << c.name;
    }
}

// Names near the rule (each a valid one with a few characters changed)
// decide alike in the matcher and in the regular expression.
TEST(RecordingNames, AgreesWithOracleOnMutations)
{
    std::mt19937 random(20260131);
    const TRecordingNaming namings[] = {{"", "", false}, {"r_", "-x", true}, {"cal(l)", "+", false}};
    const std::string alphabet = "0123456789-_.wavmp3tr(l)x+/ ";
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        const TRecordingNaming& n = namings[round % 3];
        std::string name = n.prefix + (n.addDate ? "20260131-" : "") + "095959" + n.suffix +
                           (round % 5 == 0 ? "-17" : "") + (round % 2 ? ".wav" : ".mp3");
        const int edits = static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % (name.size() + 1);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0: name.insert(at, 1, c); break;
            case 1: if (at < name.size()) name.erase(at, 1); break;
            default: if (at < name.size()) name[at] = c; break;
            }
        }
        const std::string day = round % 4 == 0 ? "" : "2026_01_31";
        const bool expected = OracleMatches(n, name, day);
        ASSERT_EQ(IsRecordingName(n, name, day), expected) << "'" << name << "' in '" << day << "'";
        matched += expected;
    }
    // Both sides of the rule were tried, not only misses.
    EXPECT_GT(matched, 3000);
}

class Retention : public StorageFixture {
protected:
    fs::path Records() const { return Dir() / "Records"; }

    TRetentionRules Rules(int keepDays, int minFreeMB = 0)
    {
        TRetentionRules rules;
        rules.keepDays = keepDays;
        rules.minFreeMB = minFreeMB;
        rules.channels.push_back({"one", "Radio A", Records().string(), {"r1_", "", true}});
        rules.channels.push_back({"two", "Radio A", Records().string(), {"", "_b", false}});
        return rules;
    }

    std::vector<TDeletedRecording> Run(const TRetentionRules& rules)
    {
        const std::atomic<bool> stop{false};
        return retention.Run(rules, stop);
    }

    TRetention retention;
};

// Everything in and around the folders is old; only the channels'
// recordings go, whatever else looks like them.
TEST_F(Retention, OnlyRecordingsGoAmongHostileNames)
{
    const fs::path r = Records();
    const fs::path outside = Dir() / "outside";
    const std::vector<fs::path> recordings = {
        r / "2025_03_04" / "r1_20250304-101010.wav",
        r / "2025_03_04" / "r1_20250304-101010-2.mp3",
        r / "2025_03_04" / "101010_b.wav",
        r / "r1_20250304-101011.mp3", // no day folder could be made
        r / "2025_03_05" / "235959_b-12.mp3",
    };
    const std::vector<fs::path> regular = {
        r / "2025_03_04" / "r1_20250304-101010.wav.tmp",
        r / "2025_03_04" / "r1_20250303-101010.wav", // another day's name in this folder
        r / "2025_03_04" / "r1_20250304-101010.flac",
        r / "2025_03_04" / "r1_20250304-101010.wav.bak",
        r / "2025_03_04" / "notes.txt",
        r / "2025_03_04" / "..101010_b.wav",
        r / "2025_03_04" / "101010_b.wav~",
        r / "2025_03_04" / "r1_101010.wav",
        r / "2025_03_04" / "2025_03_04" / "101010_b.wav", // nested one deeper
        r / "2025_03_04" / "deeper" / "101010_b.wav",
        r / "other" / "101010_b.wav",
        r / "2025_3_4" / "101010_b.wav",
        r / "101010_b.wav.tmp",
        outside / "101010_b.wav",
        outside / "2025_03_04" / "101010_b.wav",
        Dir() / "101010_b.wav",
        r / "locked" / "placeholder",
    };
    for (const fs::path& p : recordings)
        MakeFile(p, 30);
    for (const fs::path& p : regular)
        MakeFile(p, 30);
    // Links named like recordings, to files and folders elsewhere.
    const std::vector<fs::path> links = {r / "2025_03_05" / "120000_b.wav", r / "2025_03_06",
                                         r / "120001_b.wav"};
    fs::create_directory_symlink(outside / "2025_03_04", r / "2025_03_06");
    fs::create_symlink(outside / "101010_b.wav", r / "2025_03_05" / "120000_b.wav");
    fs::create_symlink(outside / "101010_b.wav", r / "120001_b.wav");
    SetAge(r / "120001_b.wav", 30);
    // A folder named like a recording, and a recording held open.
    fs::create_directories(r / "120002_b.wav");
    const fs::path held = r / "2025_03_05" / "120003_b.wav";
    MakeFile(held, 30);
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    const auto deleted = Run(Rules(7));
    ::close(fd);

    std::set<std::string> gone;
    for (const auto& d : deleted)
        gone.insert(fs::path(d.file).lexically_normal().string());
    std::set<std::string> expected;
    for (const fs::path& p : recordings)
        expected.insert(p.lexically_normal().string());
    EXPECT_EQ(gone, expected);
    for (const fs::path& p : recordings)
        EXPECT_FALSE(Present(p)) << p;
    for (const fs::path& p : regular)
        EXPECT_TRUE(Present(p)) << p;
    for (const fs::path& p : links)
        EXPECT_TRUE(Present(p)) << p;
    EXPECT_TRUE(fs::is_directory(r / "120002_b.wav"));
    EXPECT_TRUE(Present(held));
    // 2025_03_04 still holds other files; 2025_03_05 the held file.
    EXPECT_TRUE(fs::is_directory(r / "2025_03_04"));
    EXPECT_TRUE(fs::is_directory(r / "2025_03_05"));

    // Each deletion was logged and published with its channel.
    const auto events = Events();
    ASSERT_EQ(events.size(), recordings.size());
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, TRecordingEventKind::Deleted);
        EXPECT_EQ(e.device, "Radio A");
        EXPECT_EQ(e.channel, fs::path(e.file).filename().string().starts_with("r1_") ? "one" : "two") << e.file;
    }
    size_t logged = 0;
    for (const auto& line : LogLines())
        logged += line.find("Recording deleted as older than 7 days") != std::string::npos;
    EXPECT_EQ(logged, recordings.size());
}

// Random files, recordings or not, in random places: whatever the pass
// does, the files that are not recordings all stay, and the recordings all go.
TEST_F(Retention, RandomTreesKeepEverythingButRecordings)
{
    std::mt19937 random(7);
    const TRetentionRules rules = Rules(1);
    const std::vector<std::string> places = {"", "2024_02_29", "2024_02_30", "2024_02_29/2024_02_29", "x"};
    for (int round = 0; round < 20; ++round) {
        fs::remove_all(Records());
        std::map<fs::path, bool> made; // path -> is a recording
        for (int i = 0; i < 40; ++i) {
            const std::string place = places[random() % places.size()];
            const TRecordingNaming& n = rules.channels[random() % 2].naming;
            std::string name = n.prefix + (n.addDate ? "20240229-" : "") + "0000" + std::to_string(10 + random() % 50) +
                               n.suffix + (random() % 2 ? ".wav" : ".mp3");
            if (random() % 2)
                name.insert(random() % name.size(), 1, "._-0a"[random() % 5]);
            const fs::path path = Records() / place / name;
            MakeFile(path, 3);
            // Only the channel folder and the day folders right below it hold recordings.
            const bool dayOk = place.find('/') == std::string::npos && place != "x";
            const bool recording = dayOk && (OracleMatches(rules.channels[0].naming, name, place) ||
                                             OracleMatches(rules.channels[1].naming, name, place));
            made[path] = recording;
        }
        Run(rules);
        for (const auto& [path, recording] : made)
            ASSERT_EQ(Present(path), !recording) << "round " << round << ": " << path;
    }
}

// Age and free space: which recordings go, oldest first across the
// channels that share a file system.
TEST_F(Retention, KeepDaysAndMinFree)
{
    struct File {
        std::string name;
        double days;
    };
    const std::vector<File> files = {
        {"2026_01_01/r1_20260101-080000.wav", 9.0}, {"2026_01_01/080000_b.wav", 8.5},
        {"r1_20260101-090000.mp3", 6.0},            {"100000_b.mp3", 4.0},
        {"r1_20260101-110000.wav", 2.0},            {"120000_b.wav", 0.5},
    };
    struct Case {
        const char* what;
        int keepDays;
        int minFreeMB;
        uint64_t freeWithAll; // bytes free while every file is there
        size_t goneOldest;    // how many of the oldest go
    };
    constexpr uint64_t MiB = 1024 * 1024;
    const Case cases[] = {
        {"off", 0, 0, 0, 0},
        {"keep 7 days", 7, 0, 0, 2},
        {"keep 5 days", 5, 0, 0, 3},
        {"keep 10 days", 10, 0, 0, 0},
        {"enough free", 0, 10, 20 * MiB, 0},
        {"2.5 MB short", 0, 10, 7 * MiB + MiB / 2, 3},
        {"short by all", 0, 10, 1 * MiB, 6},
        {"age then space", 5, 10, 6 * MiB, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Records());
        for (const File& f : files)
            MakeFile(Records() / f.name, f.days, 0);
        // Each file stands for 1 MB: what is free grows by that for each one gone.
        retention.freeSpace = [&](int) -> std::optional<uint64_t> {
            uint64_t left = 0;
            for (const File& f : files)
                left += Present(Records() / f.name);
            return c.freeWithAll + (files.size() - left) * MiB;
        };
        Run(Rules(c.keepDays, c.minFreeMB));
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(Present(Records() / files[i].name), i >= c.goneOldest) << files[i].name;
        // A past day folder left empty goes; an empty one of today stays.
        EXPECT_EQ(fs::exists(Records() / "2026_01_01"), c.goneOldest < 2);
    }
}

// A file system that stays short with nothing left to delete is named by
// its first channel folder until space is back or the goal is dropped.
TEST_F(Retention, ShortFoldersNamedWhileNothingIsLeftToDelete)
{
    constexpr uint64_t MiB = 1024 * 1024;
    MakeFile(Records() / "r1_20260101-080000.wav", 9.0, 0);
    uint64_t free = MiB;
    retention.freeSpace = [&](int) -> std::optional<uint64_t> { return free; };
    Run(Rules(0, 10));
    EXPECT_FALSE(Present(Records() / "r1_20260101-080000.wav"));
    EXPECT_EQ(retention.ShortFolders(), std::vector<std::string>{Records().string()});
    free = 20 * MiB;
    Run(Rules(0, 10));
    EXPECT_TRUE(retention.ShortFolders().empty());
    free = MiB;
    Run(Rules(0, 10));
    EXPECT_EQ(retention.ShortFolders().size(), 1u);
    Run(Rules(0, 0));
    EXPECT_TRUE(retention.ShortFolders().empty());
}

// Where the file system shows freed space only later, no more goes than the
// deleted files' own blocks make up for.
TEST_F(Retention, MinFreeCountsFreedBlocksWhenSpaceShowsLate)
{
    for (int i = 0; i < 6; ++i)
        MakeFile(Records() / ("10000" + std::to_string(i) + "_b.wav"), 6 - i, 256 * 1024);
    struct stat st{};
    ASSERT_EQ(::stat((Records() / "100000_b.wav").c_str(), &st), 0);
    const uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
    ASSERT_GT(blocks, 0u);
    retention.freeSpace = [&](int) -> std::optional<uint64_t> { return 1024 * 1024 - 2 * blocks + 1; };
    Run(Rules(0, 1));
    EXPECT_FALSE(Present(Records() / "100000_b.wav"));
    EXPECT_FALSE(Present(Records() / "100001_b.wav"));
    for (int i = 2; i < 6; ++i)
        EXPECT_TRUE(Present(Records() / ("10000" + std::to_string(i) + "_b.wav"))) << i;
}

TEST_F(Retention, TodaysEmptyDayFolderStays)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char today[16];
    std::strftime(today, sizeof today, "%Y_%m_%d", &local);
    fs::create_directories(Records() / today);
    fs::create_directories(Records() / "2001_01_01");
    fs::create_directories(Records() / "2001_01_02" / "x");
    Run(Rules(3));
    EXPECT_TRUE(fs::is_directory(Records() / today));
    EXPECT_FALSE(fs::exists(Records() / "2001_01_01"));
    EXPECT_TRUE(fs::is_directory(Records() / "2001_01_02" / "x"));
}

// The keeper's thread cleans up at once and stops at once, also in the
// middle of its wait.
TEST_F(Retention, KeeperRunsAtStartAndStopsPromptly)
{
    MakeFile(Records() / "100000_b.wav", 3);
    MakeFile(Records() / "100001_b.wav", 0);
    {
        TStorageKeeper keeper([this] { return Rules(2); });
        ASSERT_TRUE(keeper.WaitForPasses(1, std::chrono::seconds(10)));
        EXPECT_FALSE(Present(Records() / "100000_b.wav"));
        EXPECT_TRUE(Present(Records() / "100001_b.wav"));
        const auto before = std::chrono::steady_clock::now();
        keeper.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
        EXPECT_EQ(keeper.Passes(), 1);
    }
    // Rules are read afresh for every pass.
    int asked = 0;
    TStorageKeeper keeper(
        [&] {
            ++asked;
            return Rules(asked >= 3 ? 1 : 0);
        },
        {}, std::chrono::milliseconds(20));
    SetAge(Records() / "100001_b.wav", 2);
    ASSERT_TRUE(keeper.WaitForPasses(4, std::chrono::seconds(10)));
    keeper.Stop();
    EXPECT_FALSE(Present(Records() / "100001_b.wav"));
}

// Other threads (the alarm rules) read the folders the last pass found
// short from the keeper, never from a pass under way.
TEST_F(Retention, KeeperTellsTheShortFoldersOfItsLastPass)
{
    constexpr uint64_t MiB = 1024 * 1024;
    fs::create_directories(Records());
    std::atomic<uint64_t> free{MiB};
    TRetention fake;
    fake.freeSpace = [&](int) -> std::optional<uint64_t> { return free.load(); };
    TStorageKeeper keeper([&] { return Rules(0, 10); }, fake, std::chrono::milliseconds(20));
    ASSERT_TRUE(keeper.WaitForPasses(1, std::chrono::seconds(10)));
    EXPECT_EQ(keeper.ShortFolders(), std::vector<std::string>{Records().string()});
    free = 20 * MiB;
    const int seen = keeper.Passes();
    ASSERT_TRUE(keeper.WaitForPasses(seen + 2, std::chrono::seconds(10)));
    EXPECT_TRUE(keeper.ShortFolders().empty());
}

} // namespace
