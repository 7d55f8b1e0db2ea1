// What the command line and the remote clients rely on when they read the
// index beside the recording program: a read-only SQLite connection, the
// file hash, and local times typed and shown.
#include "index/CallIndex.h"
#include "index/FileHash.h"
#include "index/LocalTime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kestrova-reader-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

TEST_F(Reader, ReadOnlyIndexReadsBesideTheWriterAndWritesNothing)
{
    const std::string file = (folder / "calls.db").string();
    EXPECT_THROW(OpenCallIndex(file, TIndexAccess::ReadOnly), TIndexError);
    EXPECT_FALSE(fs::exists(file)); // never made by a reader

    auto writer = OpenCallIndex(file);
    writer->Migrate();
    TCallRow row;
    row.station = "here";
    row.channel = "A";
    row.path = "Records/A/a.wav";
    row.id = writer->Insert(row);

    auto reader = OpenCallIndex(file, TIndexAccess::ReadOnly);
    EXPECT_EQ(reader->SchemaVersion(), writer->SchemaVersion());
    ASSERT_EQ(reader->Find({}).size(), 1u);
    EXPECT_EQ(reader->Find({}).front(), row);
    EXPECT_THROW(reader->SetProtected("here", "Records/A/a.wav", true), TIndexError);

    // A row the writer adds later is seen by the same reader.
    row.path = "Records/A/b.wav";
    writer->Insert(row);
    EXPECT_EQ(reader->Find({}).size(), 2u);
}

TEST_F(Reader, Sha256OfFileMatchesKnownDigests)
{
    const struct {
        std::string content;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one read of the file.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const fs::path file = folder / "f";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(Sha256OfFile(file.string()), c.digest) << c.content.size();
    }
    errno = 0;
    EXPECT_EQ(Sha256OfFile((folder / "none").string()), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LocalTime, TypedTimesAndShownTimes)
{
    ::setenv("TZ", "Europe/Moscow", 1); // +03:00 all year
    ::tzset();
    const struct {
        std::string text;
        std::optional<std::int64_t> utc;
    } cases[] = {
        {"2026-03-01 10:00", 1772348400},
        {"2026-03-01T10:00", 1772348400},
        {"2026-03-01 10:00:59", 1772348459},
        {"2024-02-29 00:00", 1709154000},
        {"2026-02-29 00:00", std::nullopt},
        {"2026-13-01 00:00", std::nullopt},
        {"2026-03-01 24:00", std::nullopt},
        {"2026-03-01", std::nullopt},
        {"2026-03-01 10:00 ", std::nullopt},
        {"2026-3-01 10:00", std::nullopt},
        {"2026-03-01 +1:00", std::nullopt},
        {"2026-03-01_10:00", std::nullopt},
        {"2026-03-01 10:00:5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLocalTime(c.text), c.utc) << c.text;
    ::unsetenv("TZ");
    ::tzset();

    // Shown with the offset the row carries, whatever this machine's zone.
    EXPECT_EQ(FormatLocalTime(1772348400, 180), "2026-03-01 10:00:00");
    EXPECT_EQ(FormatLocalTime(1772348400, -330, 'T'), "2026-03-01T01:30:00");
}

} // namespace
