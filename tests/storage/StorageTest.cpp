// The three together on a configuration: events reach the call log and the
// command, settings are read afresh, and the defaults change nothing.
#include "StorageFixture.h"

#include "storage/Storage.h"

namespace {

using namespace std::chrono_literals;

class Storage : public StorageFixture {
protected:
    Storage()
    {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        TConfChannel& channel = *conf.channels.back();
        channel.name = "one";
        channel.path = "rec/one";
        channel.addDate = true;
        conf.loadedFirstChannelPath = channel.path; // as LoadSettings leaves it
        // The call index is on by default and has tests of its own
        // (tests/calls); here it would only add its database to the folder.
        conf.storage.index = false;
    }

    static void Publish(TRecordingEventKind kind, const std::string& file)
    {
        TRecordingEvent e;
        e.kind = kind;
        e.channel = "one";
        e.file = file;
        e.start = std::time(nullptr);
        e.end = e.start + 3;
        e.seconds = 3;
        RecordingEvents().Publish(e);
    }

    std::vector<fs::path> FilesUnder(const fs::path& root)
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        return files;
    }

    TConf conf;
};

TEST_F(Storage, KeeperLogAndCommandDefaultsWriteDeleteAndRunNothing)
{
    MakeFile(Dir() / "rec/one/2001_01_01/20010101-120000.wav", 9000);
    MakeFile(Dir() / "keep.txt");
    {
        TStorage storage(conf);
        ASSERT_TRUE(storage.Keeper().WaitForPasses(1, 10s));
        Publish(TRecordingEventKind::Finished, "rec/one/x.wav");
        storage.CallLog().Flush();
        ASSERT_TRUE(storage.Commands().WaitIdle(10s));
    }
    EXPECT_EQ(FilesUnder(Dir()).size(), 2u);
}

TEST_F(Storage, EventsReachLogAndCommandAndKeeperUsesTheConfiguration)
{
    const fs::path old = Dir() / "rec/one/2001_01_01/20010101-120000.wav";
    MakeFile(old, 9000);
    const fs::path hook = Dir() / "hook";
    std::ofstream(hook) << "#!/bin/sh\necho \"$KESTROVA_CHANNEL $KESTROVA_FILE\" >> \"$1\"\n";
    fs::permissions(hook, fs::perms::owner_all);
    {
        TLockGuard guard(conf.confLock);
        conf.storage.keepDays = 30;
        conf.storage.callLog = true;
        conf.storage.onFinished = hook.string() + " ran.txt";
    }
    TStorage storage(conf);
    ASSERT_TRUE(storage.Keeper().WaitForPasses(1, 10s));
    EXPECT_FALSE(Present(old));
    EXPECT_FALSE(Present(old.parent_path()));

    Publish(TRecordingEventKind::Finished, "rec/one/a.wav");
    Publish(TRecordingEventKind::DeletedShort, "rec/one/b.wav");
    storage.CallLog().Flush();
    ASSERT_TRUE(storage.Commands().WaitIdle(10s));
    // Beside the channel folders: "rec".
    std::ifstream log(Dir() / "rec" / CallLogName(std::time(nullptr)));
    std::string header, first, second, none;
    std::getline(log, header);
    std::getline(log, first);
    std::getline(log, second);
    EXPECT_EQ(header, "channel,start,end,seconds,file,peak_db");
    EXPECT_NE(first.find("," + (Dir() / "rec/one/a.wav").string() + ","), std::string::npos) << first;
    EXPECT_NE(second.find(",deleted (short),"), std::string::npos) << second;
    EXPECT_FALSE(std::getline(log, none));
    std::string ran;
    std::getline(std::ifstream(Dir() / "ran.txt"), ran);
    EXPECT_EQ(ran, "one " + (Dir() / "rec/one/a.wav").string());
}

// The log's folder comes from the settings file: a client that points the
// first channel somewhere else at run time does not take the log along.
TEST_F(Storage, CallLogStaysBesideTheFirstChannelsFolderFromTheSettings)
{
    std::ofstream(Dir() / "settings.ini") << "[channels]\nindex0=0\n[channel-0]\nname=one\npath=rec/one\n"
                                             "[storage]\ncallLog=1\n";
    TConf loaded;
    loaded.LoadSettings();
    ASSERT_EQ(loaded.channels.size(), 1u);
    TStorage storage(loaded);
    {
        TLockGuard guard(loaded.confLock);
        loaded.channels[0]->path = (Dir() / "elsewhere" / "one").string(); // as "set path" does
    }
    Publish(TRecordingEventKind::Finished, "elsewhere/one/a.wav");
    storage.CallLog().Flush();
    const std::string name = CallLogName(std::time(nullptr));
    EXPECT_TRUE(Present(Dir() / "rec" / name));
    EXPECT_FALSE(Present(Dir() / "elsewhere" / name));
}

// A file without channels: the first channel made in the window places
// the log, as it did before any was saved.
TEST_F(Storage, WithoutChannelsInTheFileTheFirstOneMadeInTheWindowPlacesTheLog)
{
    TConf fresh;
    fresh.LoadSettings();
    ASSERT_TRUE(fresh.channels.empty());
    TStorage storage(fresh);
    {
        TLockGuard guard(fresh.confLock);
        fresh.storage.callLog = true;
        fresh.channels.push_back(std::make_unique<TConfChannel>());
        fresh.InitNewChannel(0);
        fresh.channels.push_back(std::make_unique<TConfChannel>());
        fresh.InitNewChannel(1);
        fresh.channels[0]->path = (Dir() / "elsewhere" / "one").string();
    }
    Publish(TRecordingEventKind::Finished, "Records/a.wav");
    storage.CallLog().Flush();
    EXPECT_TRUE(Present(Dir() / "Records" / CallLogName(std::time(nullptr))));
}

} // namespace
