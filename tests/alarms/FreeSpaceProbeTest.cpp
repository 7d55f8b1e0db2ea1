/*
 * Tests for TFreeSpaceProbe, which takes a callback returning folder paths, a look interval and a
 * free-space function taking an int, and gives readings through Readings(). Each test builds a
 * probe on a scratch tree that the fixture makes and removes. The tests check that a missing
 * folder is skipped and that folders sharing one file system give a single reading under the first
 * existing folder. They also check that a folder whose free space comes back empty gives no
 * reading, and that destroying a probe returns quickly even with its default interval.
 */
#include "alarms/FreeSpaceProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FreeSpaceProbeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps runs in separate processes from sharing one folder.
        root_ = fs::temp_directory_path() / ("kestrova-probe-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "a");
        fs::create_directories(root_ / "b");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Waits for the probe's first look.
    static std::vector<TFreeSpaceReading> FirstReadings(const TFreeSpaceProbe& probe)
    {
        // Polls 200 times at 10 ms, about two seconds, and returns empty if no reading has
        // appeared by then.
        for (int i = 0; i < 200; ++i) {
            std::vector<TFreeSpaceReading> readings = probe.Readings();
            if (!readings.empty())
                return readings;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    fs::path root_;
};

TEST_F(FreeSpaceProbeTest, FoldersOnOneFileSystemGiveOneReadingUnderTheFirst)
{
    // Atomic because the test polls this count while the probe calls the lambda as it looks.
    std::atomic<int> asked{0};
    const std::string a = (root_ / "a").string();
    const std::string b = (root_ / "b").string();
    TFreeSpaceProbe probe(
        [&] {
            ++asked;
            return std::vector<std::string>{(root_ / "missing").string(), a, b};
        },
        std::chrono::milliseconds(20), [](int) -> std::optional<uint64_t> { return 123456789; });
    const std::vector<TFreeSpaceReading> readings = FirstReadings(probe);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].path, a);
    EXPECT_EQ(readings[0].freeBytes, 123456789u);
    // It looks again at its interval.
    for (int i = 0; i < 200 && asked < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Three calls at a 20 ms interval means the probe looked at least twice after its first look.
    EXPECT_GE(asked.load(), 3);
}

TEST_F(FreeSpaceProbeTest, AFolderWhoseSpaceCannotBeToldIsLeftOut)
{
    const std::string a = (root_ / "a").string();
    TFreeSpaceProbe probe([&] { return std::vector<std::string>{a}; }, std::chrono::milliseconds(20),
                          [](int) -> std::optional<uint64_t> { return std::nullopt; });
    // 100 ms covers about five 20 ms intervals, giving the probe several chances to add a reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(probe.Readings().empty());
}

TEST_F(FreeSpaceProbeTest, StopsAtOnceThoughItsIntervalIsLong)
{
    const auto start = std::chrono::steady_clock::now();
    {
        TFreeSpaceProbe probe([&] { return std::vector<std::string>{(root_ / "a").string()}; });
        FirstReadings(probe);
    }
    // The probe is destroyed at the end of the inner block, so this bounds how long destruction
    // took.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

} // namespace
