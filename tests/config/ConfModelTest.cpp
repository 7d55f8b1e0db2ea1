/*
 * Checks what a new TConf holds before any settings are read: the run-time fields its construction
 * fills, the version read from the program's own file, and a configuration lock that
 * configurations of one process share under a name built from the process id. InitNewChannel is
 * checked to give one channel record its own defaults without touching other records or making
 * folders. ReadFileVersion is checked to return the stamp or an empty string, and MakeAccessCode
 * to give distinct 21-character codes.
 */
#include "WorkDirFixture.h"

#include "config/Conf.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <unistd.h>

// What ReadFileVersion must find in this test program's own file.
__attribute__((section(".kestrova_version"), used)) static const char kTestFileVersion[] = "9.8.7.6";

using ::testing::MatchesRegex;

namespace {

class ConfModelTest : public WorkDirTest {};

TEST_F(ConfModelTest, NewChannelGetsHandDefaultsNotReadingDefaults)
{
    TConf conf;
    for (int i = 0; i < 4; ++i)
        conf.channels.push_back(std::make_unique<TConfChannel>());
    conf.ChannelAt(0)->info = "left alone";
    conf.ChannelAt(0)->prefix = "old";
    // Index 0 already holds text and indexes 1 and 2 are left alone, so the checks show that
    // InitNewChannel resets only the record at the index it is given, clearing prefix but keeping
    // info.
    conf.InitNewChannel(0);
    conf.InitNewChannel(3);

    const TConfChannel& c = *conf.ChannelAt(0);
    EXPECT_EQ(c.name, "Новый канал 0");
    EXPECT_EQ(c.path, Dir() + "/Records/Новый канал 0");
    EXPECT_EQ(c.info, "left alone");
    EXPECT_EQ(c.deviceName, "");
    EXPECT_EQ(c.stereoChan, 0);
    EXPECT_FALSE(c.recVox);
    // These defaults differ from the ones used when a file lacks a key (-15, 20, 200 and 20 for
    // level, timeOff, preRecTime and minDuration), so confusing the two sets would fail here.
    EXPECT_EQ(c.level, -20);
    EXPECT_EQ(c.timeOn, 2);
    EXPECT_EQ(c.timeOff, 60);
    EXPECT_EQ(c.blockMs, 250u);
    EXPECT_EQ(c.preRecTime, 400u);
    EXPECT_EQ(c.minDuration, 10u);
    EXPECT_TRUE(c.removeSilence);
    EXPECT_EQ(c.prefix, "");
    EXPECT_EQ(c.suffix, "");
    EXPECT_TRUE(c.addDate);
    EXPECT_EQ(c.recMode, 1);
    EXPECT_EQ(c.mp3BitRate, 24);

    EXPECT_EQ(conf.ChannelAt(3)->name, "Новый канал 3");
    EXPECT_EQ(conf.ChannelAt(3)->path, Dir() + "/Records/Новый канал 3");
    EXPECT_EQ(conf.ChannelAt(1)->name, "") << "other records are not touched";
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/Records")) << "the folder is made by the recorder";
}

TEST_F(ConfModelTest, ConstructionFillsRunTimeFieldsOnly)
{
    TConf conf;
    EXPECT_EQ(conf.processId, static_cast<uint32_t>(::getpid()));
    // The lock is found by name, Kestrova-Conf- followed by the process id, and opening that name
    // again gives back the same handle the configuration holds.
    EXPECT_EQ(conf.confLock, OpenNamedLock("Kestrova-Conf-" + std::to_string(::getpid())));
    EXPECT_EQ(conf.version, "9.8.7.6");
    EXPECT_EQ(conf.saveCountdown, 0);
    EXPECT_EQ(conf.top, 0);
    EXPECT_EQ(conf.port, 0);
    EXPECT_FALSE(conf.remoteEnabled);
    EXPECT_TRUE(conf.devices.empty());
    EXPECT_TRUE(conf.channels.empty());
    EXPECT_TRUE(conf.accessCode.empty());
}

TEST_F(ConfModelTest, TwoConfigurationsShareOneLock)
{
    TConf global;
    auto copy = std::make_unique<TConf>();
    ASSERT_EQ(global.confLock.get(), copy->confLock.get());

    std::atomic<bool> taken{false};
    std::thread other;
    {
        TLockGuard hold(global.confLock);
        // The same thread takes the lock twice without blocking itself, while the other thread,
        // going through the copy, has to wait until both guards are released at the closing brace.
        TLockGuard again(global.confLock);
        other = std::thread([&] {
            TLockGuard wait(copy->confLock);
            taken = true;
        });
        // 100 ms gives the other thread time to reach the lock and block on it before the flag is
        // checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(taken.load()) << "the copy's lock did not block while the global one was held";
    }
    other.join();
    EXPECT_TRUE(taken.load());

    // The lock lives on while either configuration does.
    copy.reset();
    // After the copy is destroyed, the name still leads to the same lock object that the remaining
    // configuration holds.
    EXPECT_EQ(OpenNamedLock("Kestrova-Conf-" + std::to_string(global.processId)).get(), global.confLock.get());
}

TEST_F(ConfModelTest, ReadFileVersionFindsTheStampOrNothing)
{
    EXPECT_EQ(ReadFileVersion("/proc/self/exe"), "9.8.7.6");

    WriteText("notes.txt", "FileVersion 1.2.3.4\n");
    const std::string self = ReadText("/proc/self/exe");
    ASSERT_GT(self.size(), 4096u);
    WriteText("header-only", self.substr(0, 64));
    WriteText("cut-short", self.substr(0, self.size() / 2));
    std::string wrongClass = self;
    wrongClass[4] = 1; // ELFCLASS32
    WriteText("wrong-class", wrongClass);

    // Each of these either lacks the stamp or is not a usable 64-bit program file: another
    // program, plain text, a header alone, half a file, a file whose class byte says 32-bit, a
    // missing path and a directory.
    for (const std::string file : {"/bin/true", "notes.txt", "header-only", "cut-short", "wrong-class",
                                   "missing-file", "."}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadFileVersion(file), "");
    }
}

TEST_F(ConfModelTest, AccessCodesAreRandomLowerCaseAndDigits)
{
    std::set<std::string> codes;
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string code = MakeAccessCode();
        ASSERT_THAT(code, MatchesRegex("[a-z0-9]{21}"));
        codes.insert(code);
        seen.insert(code.begin(), code.end());
    }
    // 200 calls give 200 different codes, so no code repeated in this run.
    EXPECT_EQ(codes.size(), 200u);
    EXPECT_EQ(seen.size(), 36u) << "every letter and digit turns up in 4200 draws";
}

} // namespace
