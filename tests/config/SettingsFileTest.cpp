/*
 * Tests how TConf::LoadSettings and SaveSettings map settings.ini in the current folder to fields.
 * It covers the defaults for missing or unreadable keys, the device and channel lists found
 * through their index sections, and every field coming back after a save. Saves keep what the
 * program does not know, such as comments, unknown keys, lines without = and a byte-order mark.
 * They replace the file through a temporary one, and when that fails they throw runtime_error and
 * keep the old file. Each test reads back with a fresh TConf, so nothing is carried over in
 * memory.
 */
#include "WorkDirFixture.h"

#include "config/Conf.h"
#include "platform/IniFile.h"

#include <gmock/gmock.h>

#include <climits>
#include <functional>
#include <memory>
#include <sys/stat.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

class SettingsFileTest : public WorkDirTest {
protected:
    // Writes the text as the whole settings file, then reads it into a new configuration, so no
    // state from an earlier case can leak in.
    std::unique_ptr<TConf> LoadFrom(const std::string& text)
    {
        WriteText(SettingsFile(), text);
        auto conf = std::make_unique<TConf>();
        conf->LoadSettings();
        return conf;
    }

    // A new configuration read from whatever the file holds now, used to check what a save wrote.
    std::unique_ptr<TConf> Reload()
    {
        auto conf = std::make_unique<TConf>();
        conf->LoadSettings();
        return conf;
    }

    // Appends a record with InitNewChannel's defaults and the given name; the returned pointer is
    // owned by conf and is valid only while that record stays in the list.
    static TConfChannel* AddChannel(TConf& conf, const std::string& name)
    {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        const int index = static_cast<int>(conf.channels.size()) - 1;
        conf.InitNewChannel(index);
        conf.ChannelAt(index)->name = name;
        return conf.ChannelAt(index);
    }

    // The values a channel read from a section that lacks the key gets, as opposed to
    // InitNewChannel's defaults; a name of Test and an info of one blank are among them.
    static void ExpectReadingDefaults(const TConfChannel& c)
    {
        EXPECT_EQ(c.name, "Test");
        EXPECT_EQ(c.deviceName, "");
        EXPECT_EQ(c.info, " ");
        EXPECT_EQ(c.stereoChan, 0);
        EXPECT_FALSE(c.recVox);
        EXPECT_EQ(c.level, -15);
        EXPECT_EQ(c.timeOn, 2);
        EXPECT_EQ(c.timeOff, 20);
        EXPECT_EQ(c.blockMs, 250u);
        EXPECT_TRUE(c.removeSilence);
        EXPECT_EQ(c.path, "Records");
        EXPECT_EQ(c.prefix, "");
        EXPECT_EQ(c.suffix, "");
        EXPECT_TRUE(c.addDate);
        EXPECT_EQ(c.recMode, 1);
        EXPECT_EQ(c.mp3BitRate, 24);
        EXPECT_EQ(c.preRecTime, 200u);
        EXPECT_EQ(c.minDuration, 20u);
    }
};

// Loading with no file sets the window and remote-control defaults, leaves both lists empty and
// writes nothing to disk.
TEST_F(SettingsFileTest, MissingFileLoadsDefaultsAndCreatesNothing)
{
    TConf conf;
    conf.LoadSettings();
    EXPECT_EQ(conf.top, 100);
    EXPECT_EQ(conf.left, 225);
    EXPECT_EQ(conf.width, 590);
    EXPECT_EQ(conf.height, 238);
    EXPECT_TRUE(conf.remoteEnabled);
    EXPECT_EQ(conf.port, 5000);
    EXPECT_EQ(conf.maxConn, 10);
    EXPECT_TRUE(conf.devices.empty());
    EXPECT_TRUE(conf.channels.empty());
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

// Each case puts one value into the file and reads one field back.
TEST_F(SettingsFileTest, ValuesFollowTheReadingRules)
{
    // The smallest file that gives one channel record reading its values from [channel-0].
    const std::string channel0 = "[channels]\nindex0=0\n[channel-0]\n";
    const auto ch = [](const TConf& c) -> const TConfChannel& { return *c.ChannelAt(0); };
    struct Case {
        std::string file;
        std::function<int64_t(const TConf&)> field;
        int64_t expected;
    };
    // Integers are parsed as ParseIniInteger does and then cut to the field's width: port 70000
    // keeps its low 16 bits, 70000 - 65536 = 4464, -1 gives 65535, stereo-chan 0x101 gives 1 and
    // preRecTime -1 gives 2^32 - 1. Non-numbers, empty values and values outside int32 keep the
    // default. Flags are true for any nonzero number, while words such as no, yes or off keep the
    // default. Blanks around a value are dropped, names match in any case, and blockMs stays 250.
    const std::vector<Case> cases = {
        {"[remoteCtl]\nport=70000\n", [](const TConf& c) { return c.port.load(); }, 4464},
        {"[remoteCtl]\nport=-1\n", [](const TConf& c) { return c.port.load(); }, 65535},
        {"[remoteCtl]\nport=$1F\n", [](const TConf& c) { return c.port.load(); }, 31},
        {"[remoteCtl]\nport=letters\n", [](const TConf& c) { return c.port.load(); }, 5000},
        {"[remoteCtl]\nenable=0\n", [](const TConf& c) { return c.remoteEnabled.load(); }, 0},
        {"[remoteCtl]\nenable=no\n", [](const TConf& c) { return c.remoteEnabled.load(); }, 1},
        {"[remoteCtl]\nmaxConn=0x1F\n", [](const TConf& c) { return c.maxConn.load(); }, 31},
        {"[mainForm]\ntop=0X1f\n", [](const TConf& c) { return c.top; }, 31},
        {"[mainForm]\nleft=-40\n", [](const TConf& c) { return c.left; }, -40},
        {"[mainForm]\nwidth=12px\n", [](const TConf& c) { return c.width; }, 590},
        {"[mainForm]\nheight=\n", [](const TConf& c) { return c.height; }, 238},
        {"[MAINFORM]\nTop=7\n", [](const TConf& c) { return c.top; }, 7},
        {channel0 + "recMode=257\n", [&](const TConf& c) { return ch(c).recMode; }, 1},
        {channel0 + "stereo-chan=0x101\n", [&](const TConf& c) { return ch(c).stereoChan; }, 1},
        {channel0 + "mp3BitRate=65560\n", [&](const TConf& c) { return ch(c).mp3BitRate; }, 24},
        {channel0 + "level=$1F\n", [&](const TConf& c) { return ch(c).level; }, 31},
        {channel0 + "level=abc\n", [&](const TConf& c) { return ch(c).level; }, -15},
        {channel0 + "level=99999999999\n", [&](const TConf& c) { return ch(c).level; }, -15},
        {channel0 + "level=-2147483648\n", [&](const TConf& c) { return ch(c).level; }, INT32_MIN},
        {channel0 + "timeOff=  7  \n", [&](const TConf& c) { return ch(c).timeOff; }, 7},
        {channel0 + "recVox=2\n", [&](const TConf& c) { return ch(c).recVox; }, 1},
        {channel0 + "recVox=yes\n", [&](const TConf& c) { return ch(c).recVox; }, 0},
        {channel0 + "removeSilence=0\n", [&](const TConf& c) { return ch(c).removeSilence; }, 0},
        {channel0 + "removeSilence=-1\n", [&](const TConf& c) { return ch(c).removeSilence; }, 1},
        {channel0 + "addDate=off\n", [&](const TConf& c) { return ch(c).addDate; }, 1},
        {channel0 + "preRecTime=-1\n", [&](const TConf& c) { return ch(c).preRecTime; }, 4294967295LL},
        {channel0 + "blockMs=100\n", [&](const TConf& c) { return ch(c).blockMs; }, 250},
        {"[Channels]\nINDEX0=0\n[CHANNEL-0]\nLEVEL=-33\n", [&](const TConf& c) { return ch(c).level; }, -33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto conf = LoadFrom(c.file);
        EXPECT_EQ(c.field(*conf), c.expected);
    }
}

TEST_F(SettingsFileTest, TextValuesReadAsStored)
{
    // 3000 one-byte and 3000 two-byte characters show that the cut to 2047 counts characters: the
    // Cyrillic suffix keeps 2047 letters, which is 4094 bytes.
    const std::string longValue(3000, 'x');
    std::string longCyrillic;
    for (int i = 0; i < 3000; ++i)
        longCyrillic += "ж";
    auto conf = LoadFrom("[channels]\nindex0=0\n[channel-0]\nname=Канал 1\ninfo=\nprefix=" + longValue +
                         "\nsuffix=" + longCyrillic + "\npath=/srv/rec/a=b\n");
    const TConfChannel& c = *conf->ChannelAt(0);
    EXPECT_EQ(c.name, "Канал 1");
    EXPECT_EQ(c.info, "") << "a key that is present but empty is not missing";
    EXPECT_EQ(c.prefix, std::string(2047, 'x'));
    EXPECT_EQ(c.suffix.size(), 2047u * 2) << "the limit counts characters, not bytes";
    EXPECT_EQ(c.path, "/srv/rec/a=b");
}

TEST_F(SettingsFileTest, MissingSectionsGiveReadingDefaults)
{
    // index0=5 names a section that does not exist and the device has no [device-0], so both
    // records get their reading defaults; for the device that means a sample rate of 11025.
    auto conf = LoadFrom("[devices]\nname0=Line In\n"
                         "[channels]\nindex0=5\n");
    ASSERT_EQ(conf->devices.size(), 1u);
    EXPECT_EQ(conf->DeviceAt(0)->name, "Line In");
    EXPECT_EQ(conf->DeviceAt(0)->sampleRate, 11025);
    EXPECT_EQ(conf->DeviceAt(0)->gainL, 0);
    EXPECT_EQ(conf->DeviceAt(0)->gainR, 0);
    ASSERT_EQ(conf->channels.size(), 1u);
    ExpectReadingDefaults(*conf->ChannelAt(0));
}

TEST_F(SettingsFileTest, DeviceOrderFollowsKeysWhileParametersStayWithPositions)
{
    // Devices follow the order in which their name keys appear, whatever number the key carries,
    // and nameX counts as well. Parameters come from device-N by the record's position, so the
    // first name listed gets device-0's values.
    auto conf = LoadFrom("[devices]\nname1=Second\nname0=First\nnameX=Third\n"
                         "[device-0]\nsampleRate=22050\ngainL=3\n"
                         "[device-1]\ngainR=5\n"
                         "[device-2]\nsampleRate=8000\n");
    ASSERT_EQ(conf->devices.size(), 3u);
    EXPECT_EQ(conf->DeviceAt(0)->name, "Second");
    EXPECT_EQ(conf->DeviceAt(0)->sampleRate, 22050);
    EXPECT_EQ(conf->DeviceAt(0)->gainL, 3);
    EXPECT_EQ(conf->DeviceAt(1)->name, "First");
    EXPECT_EQ(conf->DeviceAt(1)->sampleRate, 11025);
    EXPECT_EQ(conf->DeviceAt(1)->gainR, 5);
    EXPECT_EQ(conf->DeviceAt(2)->name, "Third");
    EXPECT_EQ(conf->DeviceAt(2)->sampleRate, 8000);
}

TEST_F(SettingsFileTest, ChannelKeysNameTheirSectionsWithGapsAndRepeats)
{
    // Each indexN value names the channel section to read. channel-1 is never named, so it is
    // never read, and 7 has no section, so that record gets reading defaults.
    auto conf = LoadFrom("[channels]\nindex0=2\nindex1=0\nindex2=7\nindex3=2\n"
                         "[channel-0]\nname=Zero\n"
                         "[channel-1]\nname=Never listed\n"
                         "[channel-2]\nname=Two\nlevel=-30\ntimeOn=4\npath=/rec/two\n");
    ASSERT_EQ(conf->channels.size(), 4u);
    EXPECT_EQ(conf->ChannelAt(0)->name, "Two");
    EXPECT_EQ(conf->ChannelAt(1)->name, "Zero");
    ExpectReadingDefaults(*conf->ChannelAt(2));
    const TConfChannel& first = *conf->ChannelAt(0);
    const TConfChannel& repeat = *conf->ChannelAt(3);
    EXPECT_NE(&first, &repeat) << "each key gets a record of its own";
    EXPECT_EQ(repeat.name, "Two");
    EXPECT_EQ(repeat.level, -30);
    EXPECT_EQ(repeat.timeOn, 4);
    EXPECT_EQ(repeat.path, "/rec/two");
}

// Every field gets a value unlike its default, and the texts include quotes and blanks at their
// ends, so any field that is not written or not read back would show.
TEST_F(SettingsFileTest, EveryFieldSurvivesSaveAndLoad)
{
    {
        TConf conf;
        conf.LoadSettings();
        conf.top = -5;
        conf.left = 1900;
        conf.width = 800;
        conf.height = 321;
        conf.remoteEnabled = false;
        conf.port = 65535;
        conf.maxConn = 999;
        conf.bindAddress = "::1";
        conf.tlsCert = "tls/cert.pem";
        conf.tlsKey = "/etc/kestrova/key.pem";
        auto device = std::make_unique<TConfDevice>();
        device->name = "pulse";
        device->sampleRate = 22050;
        device->gainL = 20;
        device->gainR = 7;
        conf.devices.push_back(std::move(device));
        TConfChannel* c = AddChannel(conf, "Канал \"Север\"");
        c->deviceName = "pulse";
        c->info = " ";
        c->stereoChan = 1;
        c->recVox = true;
        c->level = -60;
        c->timeOn = 8;
        c->timeOff = 100;
        c->removeSilence = false;
        c->path = "/srv/records/north side";
        c->prefix = "n ";
        c->suffix = "\"q\"";
        c->addDate = false;
        c->recMode = 0;
        c->mp3BitRate = 160;
        c->preRecTime = 5000;
        c->minDuration = 100;
        conf.SaveSettings();
    }
    auto conf = Reload();
    EXPECT_EQ(conf->top, -5);
    EXPECT_EQ(conf->left, 1900);
    EXPECT_EQ(conf->width, 800);
    EXPECT_EQ(conf->height, 321);
    EXPECT_FALSE(conf->remoteEnabled);
    EXPECT_EQ(conf->port, 65535);
    EXPECT_EQ(conf->maxConn, 999);
    EXPECT_EQ(conf->bindAddress, "::1");
    EXPECT_EQ(conf->tlsCert, "tls/cert.pem");
    EXPECT_EQ(conf->tlsKey, "/etc/kestrova/key.pem");
    ASSERT_EQ(conf->devices.size(), 1u);
    EXPECT_EQ(conf->DeviceAt(0)->name, "pulse");
    EXPECT_EQ(conf->DeviceAt(0)->sampleRate, 22050);
    EXPECT_EQ(conf->DeviceAt(0)->gainL, 20);
    EXPECT_EQ(conf->DeviceAt(0)->gainR, 7);
    ASSERT_EQ(conf->channels.size(), 1u);
    const TConfChannel& c = *conf->ChannelAt(0);
    EXPECT_EQ(c.name, "Канал \"Север\"");
    EXPECT_EQ(c.deviceName, "pulse");
    EXPECT_EQ(c.info, " ") << "blanks at the ends of a text survive";
    EXPECT_EQ(c.stereoChan, 1);
    EXPECT_TRUE(c.recVox);
    EXPECT_EQ(c.level, -60);
    EXPECT_EQ(c.timeOn, 8);
    EXPECT_EQ(c.timeOff, 100);
    // blockMs was never set and still reads 250.
    EXPECT_EQ(c.blockMs, 250u);
    EXPECT_FALSE(c.removeSilence);
    EXPECT_EQ(c.path, "/srv/records/north side");
    EXPECT_EQ(c.prefix, "n ");
    EXPECT_EQ(c.suffix, "\"q\"") << "a quoted text keeps its quotes";
    EXPECT_FALSE(c.addDate);
    EXPECT_EQ(c.recMode, 0);
    EXPECT_EQ(c.mp3BitRate, 160);
    EXPECT_EQ(c.preRecTime, 5000u);
    EXPECT_EQ(c.minDuration, 100u);
}

// A configuration loaded from nothing writes only mainForm and remoteCtl, each in its own key
// order. With no devices and no channels, no list sections appear, and reading the file back gives
// empty lists again.
TEST_F(SettingsFileTest, FirstSaveWritesKeysInOrderAndEmptyListsAsNoSections)
{
    TConf conf;
    conf.LoadSettings();
    conf.SaveSettings();
    const std::string text = ReadText(SettingsFile());
    EXPECT_THAT(SectionsOf(text), ElementsAre("mainForm", "remoteCtl"));
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(SettingsFile()));
    EXPECT_THAT(ini.ReadKeys("mainForm"), ElementsAre("top", "left", "width", "height"));
    EXPECT_THAT(ini.ReadKeys("remoteCtl"), ElementsAre("enable", "port", "maxConn", "accessCode"));
    EXPECT_THAT(text, HasSubstr("port=5000\n"));
    EXPECT_THAT(text, HasSubstr("enable=1\n"));

    auto reloaded = Reload();
    EXPECT_TRUE(reloaded->devices.empty());
    EXPECT_TRUE(reloaded->channels.empty());
}

TEST_F(SettingsFileTest, ShrinkingTheChannelListLeavesStaleSectionsUnread)
{
    {
        TConf conf;
        conf.LoadSettings();
        AddChannel(conf, "A");
        AddChannel(conf, "B")->level = -25;
        AddChannel(conf, "C")->level = -35;
        conf.SaveSettings();
        EXPECT_THAT(SectionsOf(ReadText(SettingsFile())),
                    ElementsAre("mainForm", "remoteCtl", "channels", "channel-0", "channel-1", "channel-2"));
        // With the middle channel erased, the second save rewrites the list as 0 and 1, writes C
        // into channel-1, and leaves channel-2 as it was.
        conf.channels.erase(conf.channels.begin() + 1);
        conf.SaveSettings();
    }
    const std::string text = ReadText(SettingsFile());
    TIniFile ini;
    ini.LoadFromText(text);
    EXPECT_THAT(ini.ReadKeys("channels"), ElementsAre("index0", "index1"));
    EXPECT_EQ(ini.ReadString("channels", "index0", ""), "0");
    EXPECT_EQ(ini.ReadString("channels", "index1", ""), "1");
    EXPECT_EQ(ini.ReadString("channel-0", "name", ""), "A");
    EXPECT_EQ(ini.ReadString("channel-1", "name", ""), "C");
    EXPECT_EQ(ini.ReadInteger("channel-1", "level", 0), -35);
    EXPECT_EQ(ini.ReadString("channel-2", "name", ""), "C") << "stale section keeps its old values";
    // The rewritten list moves to the end; the channel sections stay where they were.
    EXPECT_THAT(SectionsOf(text),
                ElementsAre("mainForm", "remoteCtl", "channel-0", "channel-1", "channel-2", "channels"));

    // The stale channel-2 is not read back, because no index key names it any more.
    auto conf = Reload();
    ASSERT_EQ(conf->channels.size(), 2u);
    EXPECT_EQ(conf->ChannelAt(0)->name, "A");
    EXPECT_EQ(conf->ChannelAt(1)->name, "C");
}

TEST_F(SettingsFileTest, UnknownKeysSectionsAndCommentsSurviveASave)
{
    // A hand-edited file with comments, a key and a section the program does not know, and a list
    // section.
    WriteText(SettingsFile(), "; Kestrova settings, edited by hand\n"
                              "\n"
                              "; window\n"
                              "[mainForm]\n"
                              "top=1\n"
                              "; a note on the theme\n"
                              "theme=dark\n"
                              "[Extra]\n"
                              "Colour = blue \n"
                              "; about the lists\n"
                              "[devices]\n"
                              "name0=Mic\n"
                              "[remoteCtl]\n"
                              "bindAddress=127.0.0.1\n"
                              "; closing remark\n"
                              "# and another\n");
    TConf conf;
    conf.LoadSettings();
    conf.top = 42;
    // Twice: the rewritten lists move on every save, and nothing may be lost on the way.
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        conf.SaveSettings();
        const std::string text = ReadText(SettingsFile());
        // Each kept piece is matched together with its neighbour, so a comment must stay right
        // above what it stood above; an unknown key loses the blanks around its =.
        for (const char* kept : {"; Kestrova settings, edited by hand\n", "; window\n[mainForm]\n",
                                 "; a note on the theme\ntheme=dark\n", "[Extra]\nColour=blue\n",
                                 "bindAddress=127.0.0.1\n", "; about the lists\n[devices]\nname0=Mic\n",
                                 "; closing remark\n# and another\n"})
            EXPECT_THAT(text, HasSubstr(kept));
        EXPECT_THAT(text, HasSubstr("top=42\n"));
        // The old value of top is replaced, not kept beside the new one.
        EXPECT_EQ(text.find("top=1\n"), std::string::npos);
    }
}

TEST_F(SettingsFileTest, RefusedSaveThrowsAndLeavesTheOldFileWhole)
{
    TConf conf;
    conf.LoadSettings();
    AddChannel(conf, "Old");
    conf.SaveSettings();
    const std::string before = ReadText(SettingsFile());

    conf.ChannelAt(0)->name = "New";
    conf.top = 77;
    // A directory where the temporary file has to go makes the write fail.
    std::filesystem::create_directory(SettingsFile() + ".tmp");
    try {
        conf.SaveSettings();
        // Reaching this line means the save returned without throwing.
        FAIL() << "save into a blocked folder did not throw";
    } catch (const std::runtime_error& error) {
        // The message names the settings path, the old text is still there whole, and the blocking
        // directory is left in place.
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + SettingsFile());
    }
    EXPECT_EQ(ReadText(SettingsFile()), before);
    EXPECT_TRUE(std::filesystem::is_directory(SettingsFile() + ".tmp"));

    // Nothing is retried, but the next save goes through once the cause is gone.
    std::filesystem::remove(SettingsFile() + ".tmp");
    // Once the directory is gone, the same configuration saves, and its changed channel name is
    // read back.
    conf.SaveSettings();
    EXPECT_EQ(Reload()->ChannelAt(0)->name, "New");
    EXPECT_FALSE(std::filesystem::exists(SettingsFile() + ".tmp"));
}

TEST_F(SettingsFileTest, SaveFailsWhenTheFolderIsGoneOrTheFileIsNoFile)
{
    TConf conf;
    conf.LoadSettings();

    // A directory named settings.ini cannot be replaced by a file, so the save throws and the
    // directory is still there afterwards.
    std::filesystem::create_directory("settings.ini");
    EXPECT_THROW(conf.SaveSettings(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory("settings.ini"));
    std::filesystem::remove("settings.ini");

    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    // The current folder is removed while the test is inside it, so the settings path still points
    // there but nothing can be created in it.
    std::filesystem::remove(Dir() + "/gone");
    try {
        conf.SaveSettings();
        FAIL() << "save into a removed folder did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), MatchesRegex("Unable to write to .*settings\\.ini"));
    }
    std::filesystem::current_path(Dir());
    // Neither failure left a temporary file or anything else in the test folder.
    EXPECT_TRUE(std::filesystem::is_empty(Dir()));
}

TEST_F(SettingsFileTest, AFileHoldingTheAccessCodeIsMadePrivateAnyOtherKeepsItsMode)
{
    struct stat st {};
    // A configuration that was never loaded has no code to write.
    WriteText(SettingsFile(), "[mainForm]\ntop=1\n");
    ASSERT_EQ(::chmod(SettingsFile().c_str(), 0644), 0);
    TConf unloaded;
    // A configuration that was never loaded has no access code, so the save leaves the file at
    // 0644.
    unloaded.SaveSettings();
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Whatever the mode was before, a save that writes an access code leaves the file readable and
    // writable only by its owner.
    for (const mode_t mode : {0644u, 0640u, 0666u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(SettingsFile().c_str(), mode), 0);
        TConf conf;
        conf.LoadSettings(); // makes an access code
        conf.SaveSettings();
        ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the remote access code";
    }

    // A file created new by such a save is also 0600.
    std::filesystem::remove(SettingsFile());
    TConf conf;
    conf.LoadSettings();
    conf.SaveSettings();
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, AReadOnlyFileIsRefusedAndLeftAlone)
{
    WriteText(SettingsFile(), "[mainForm]\ntop=1\n");
    // The file is read-only for everyone, the owner included, while the folder stays writable; the
    // save is still refused rather than replacing the file.
    ASSERT_EQ(::chmod(SettingsFile().c_str(), 0444), 0);
    TConf conf;
    conf.LoadSettings();
    conf.top = 5;
    try {
        conf.SaveSettings();
        FAIL() << "a read-only settings file was replaced";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + SettingsFile());
    }
    EXPECT_EQ(ReadText(SettingsFile()), "[mainForm]\ntop=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_FALSE(std::filesystem::exists(SettingsFile() + ".tmp"));
}

TEST_F(SettingsFileTest, ASymlinkedFileIsWrittenThroughTheLink)
{
    std::filesystem::create_directory("real");
    WriteText(Dir() + "/real/settings.ini", "[mainForm]\ntop=1\n");
    // settings.ini is a relative link into real, so each save must write the target, keep the
    // link, and leave no temporary file under either name.
    std::filesystem::create_symlink("real/settings.ini", SettingsFile());
    for (int top : {7, 8}) {
        TConf conf;
        conf.LoadSettings();
        conf.top = top;
        conf.SaveSettings();
        EXPECT_TRUE(std::filesystem::is_symlink(SettingsFile()));
        EXPECT_EQ(Reload()->top, top);
        EXPECT_THAT(ReadText(Dir() + "/real/settings.ini"), HasSubstr("top=" + std::to_string(top) + "\n"));
    }
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/real/settings.ini.tmp"));
    EXPECT_FALSE(std::filesystem::exists(SettingsFile() + ".tmp"));
}

TEST_F(SettingsFileTest, LinesWithoutAnEqualsSignAndAByteOrderMarkSurviveASave)
{
    // The file starts with the UTF-8 byte-order mark, which must not hide the first section, and
    // the lines without = must be kept as text in their places.
    WriteText(SettingsFile(), "\xEF\xBB\xBF[mainForm]\n"
                              "top=3\n"
                              "a note without an equals sign\n"
                              "left=4\n"
                              "[Extra]\n"
                              "  indented note\n"
                              "k=v\n"
                              "last words\n");
    TConf conf;
    conf.LoadSettings();
    EXPECT_EQ(conf.top, 3) << "the byte-order mark hid the first section";
    EXPECT_EQ(conf.left, 4);
    conf.width = 500;
    conf.SaveSettings();
    const std::string text = ReadText(SettingsFile());
    // rfind from position 0 only matches at the very start, so the mark must still open the file.
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF[mainForm]\n", 0), 0u) << text;
    // Each stays where it stood, before the key it stood above.
    for (const char* kept : {"a note without an equals sign\nleft=4\n", "  indented note\nk=v\n", "last words\n"})
        EXPECT_THAT(text, HasSubstr(kept));
    EXPECT_LT(text.find("top=3"), text.find("a note without"));
    EXPECT_LT(text.find("[Extra]"), text.find("  indented note"));
    EXPECT_EQ(Reload()->width, 500);
}

// SettingsPath is taken from the current folder on each call. After changing folder, save and load
// use the other folder's file, and moving back reads the first file again.
TEST_F(SettingsFileTest, PathIsWorkedOutOnEachCall)
{
    TConf conf;
    conf.LoadSettings();
    conf.top = 1;
    conf.SaveSettings();
    std::filesystem::create_directory("other");
    std::filesystem::current_path("other");
    EXPECT_EQ(TConf::SettingsPath(), Dir() + "/other/settings.ini");
    conf.top = 2;
    conf.SaveSettings();
    conf.LoadSettings();
    EXPECT_EQ(conf.top, 2);
    std::filesystem::current_path(Dir());
    conf.LoadSettings();
    EXPECT_EQ(conf.top, 1);
}

const char* const kCodePattern = "[a-z0-9]{21}";

TEST_F(SettingsFileTest, AccessCodeIsMadeWhenMissingAndKeptAcrossSaves)
{
    std::string made;
    {
        // The file has no accessCode key, so loading makes one.
        auto conf = LoadFrom("[remoteCtl]\nport=6000\n");
        made = conf->accessCode;
        EXPECT_THAT(made, MatchesRegex(kCodePattern));
        // Loading again does not replace the code this configuration has.
        conf->LoadSettings();
        EXPECT_EQ(conf->accessCode, made);
        conf->SaveSettings();
    }
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(SettingsFile()));
    // Keys already in the file keep their place, port first, and the missing ones are added after
    // it in the usual order.
    EXPECT_THAT(ini.ReadKeys("remoteCtl"), ElementsAre("port", "enable", "maxConn", "accessCode"));
    EXPECT_EQ(ini.ReadString("remoteCtl", "accessCode", ""), made);
    EXPECT_EQ(Reload()->accessCode, made);

    // An empty accessCode counts as missing and gets a new code, unlike the empty info key that
    // stays empty.
    auto other = LoadFrom("[remoteCtl]\naccessCode=\n");
    EXPECT_THAT(other->accessCode, MatchesRegex(kCodePattern));
    EXPECT_NE(other->accessCode, made);

    // Any non-empty code is taken as it stands, blanks and capitals included.
    auto own = LoadFrom("[remoteCtl]\naccessCode=Hand Made 7\n");
    EXPECT_EQ(own->accessCode, "Hand Made 7");
}

// The call index is on in a file from before it, and its keys are written
// only once they differ from that.
TEST_F(SettingsFileTest, CallIndexKeysAreOnByDefaultAndSurviveASave)
{
    // A storage section holding only keepDays, with none of the index keys.
    WriteText(SettingsFile(), "[storage]\nkeepDays=3\n");
    {
        auto conf = Reload();
        EXPECT_TRUE(conf->storage.index);
        EXPECT_EQ(conf->storage.indexUrl, "");
        EXPECT_EQ(conf->storage.station, "");
        conf->SaveSettings();
        // With every index key at its default, the save writes none of them, so no text containing
        // index appears.
        EXPECT_THAT(ReadText(SettingsFile()), Not(HasSubstr("index")));
        conf->storage.index = false;
        conf->storage.indexUrl = "postgresql://rec@db.site/calls";
        conf->storage.station = "Север 1";
        conf->SaveSettings();
    }
    auto conf = Reload();
    EXPECT_FALSE(conf->storage.index);
    EXPECT_EQ(conf->storage.indexUrl, "postgresql://rec@db.site/calls");
    EXPECT_EQ(conf->storage.station, "Север 1");
    // keepDays from the original file survives both saves alongside the new keys.
    EXPECT_EQ(conf->storage.keepDays, 3);
}

// The web server is off in a file from before it; its keys are written only
// once they differ from the defaults, and read back as written.
TEST_F(SettingsFileTest, WebKeysAreOffByDefaultAndSurviveASave)
{
    WriteText(SettingsFile(), "[storage]\nkeepDays=3\n");
    {
        auto conf = Reload();
        EXPECT_FALSE(conf->web.enable);
        EXPECT_EQ(conf->web.port, 8080);
        EXPECT_EQ(conf->web.bind, "127.0.0.1");
        EXPECT_EQ(conf->web.certFile, "");
        EXPECT_FALSE(conf->web.allowPlainHttp);
        conf->SaveSettings();
        // With every web key at its default, no [web] section is written.
        EXPECT_THAT(ReadText(SettingsFile()), Not(HasSubstr("[web]")));
        conf->web.enable = true;
        conf->web.port = 8443;
        conf->web.bind = "0.0.0.0";
        conf->web.certFile = "tls/web.crt";
        conf->web.keyFile = "tls/web.key";
        conf->web.allowPlainHttp = true;
        conf->SaveSettings();
    }
    auto conf = Reload();
    EXPECT_TRUE(conf->web.enable);
    EXPECT_EQ(conf->web.port, 8443);
    EXPECT_EQ(conf->web.bind, "0.0.0.0");
    EXPECT_EQ(conf->web.certFile, "tls/web.crt");
    EXPECT_EQ(conf->web.keyFile, "tls/web.key");
    EXPECT_TRUE(conf->web.allowPlainHttp);
    // A port that is no port falls back to the default.
    WriteText(SettingsFile(), "[web]\nport=70000\n");
    // The remote-control port keeps the low 16 bits of 70000, but this port falls back to its
    // default instead.
    EXPECT_EQ(Reload()->web.port, 8080);
}

// Alarms and metrics are off in a file from before them: nothing of theirs is
// written until it is used, every key reads back as written, and limits out
// of range are brought into it.
TEST_F(SettingsFileTest, AlarmAndMetricsKeysAreOffByDefaultAndSurviveASave)
{
    // One channel, so that the per-channel alarm keys can be checked as well.
    WriteText(SettingsFile(), "[channels]\nindex0=0\n[channel-0]\nname=Tower\n");
    {
        auto conf = Reload();
        EXPECT_FALSE(conf->alarms.enable);
        EXPECT_EQ(conf->alarms.deviceLostSeconds, 30);
        EXPECT_TRUE(conf->alarms.overrunAlarm);
        EXPECT_EQ(conf->alarms.freeMB, 0);
        EXPECT_EQ(conf->metrics.port, 0);
        EXPECT_EQ(conf->metrics.bind, "127.0.0.1");
        ASSERT_EQ(conf->channels.size(), 1u);
        EXPECT_EQ(conf->ChannelAt(0)->silenceAlarmMinutes, 0);
        conf->SaveSettings();
        const std::string text = ReadText(SettingsFile());
        EXPECT_THAT(text, Not(HasSubstr("[alarms]")));
        EXPECT_THAT(text, Not(HasSubstr("[metrics]")));
        // No per-channel alarm key is written while all of them are zero.
        EXPECT_THAT(text, Not(HasSubstr("AlarmMinutes")));
        conf->alarms.enable = true;
        conf->alarms.deviceLostSeconds = 45;
        conf->alarms.overrunAlarm = false;
        conf->alarms.freeMB = 500;
        conf->alarms.onAlarm = "/usr/local/bin/page-duty --loud";
        conf->metrics.port = 9464;
        conf->metrics.bind = "0.0.0.0";
        conf->metrics.tokenSha256 = std::string(64, 'a');
        conf->ChannelAt(0)->silenceAlarmMinutes = 60;
        conf->ChannelAt(0)->openAlarmMinutes = 10;
        conf->ChannelAt(0)->deadAlarmMinutes = 30;
        conf->SaveSettings();
    }
    auto conf = Reload();
    EXPECT_TRUE(conf->alarms.enable);
    EXPECT_EQ(conf->alarms.deviceLostSeconds, 45);
    EXPECT_FALSE(conf->alarms.overrunAlarm);
    // retentionAlarm was never set and keeps its default of true.
    EXPECT_TRUE(conf->alarms.retentionAlarm);
    EXPECT_EQ(conf->alarms.freeMB, 500);
    EXPECT_EQ(conf->alarms.onAlarm, "/usr/local/bin/page-duty --loud");
    EXPECT_EQ(conf->metrics.port, 9464);
    EXPECT_EQ(conf->metrics.bind, "0.0.0.0");
    EXPECT_EQ(conf->metrics.tokenSha256, std::string(64, 'a'));
    EXPECT_EQ(conf->ChannelAt(0)->silenceAlarmMinutes, 60);
    EXPECT_EQ(conf->ChannelAt(0)->openAlarmMinutes, 10);
    EXPECT_EQ(conf->ChannelAt(0)->deadAlarmMinutes, 30);

    // Out-of-range values are brought into range: deviceLostSeconds 0 rises to 1, freeMB -5 to 0,
    // silenceAlarmMinutes 99999 falls to 10080 and openAlarmMinutes -1 rises to 0. The metrics
    // port 70000 instead falls back to its default of 0.
    WriteText(SettingsFile(), "[alarms]\ndeviceLostSeconds=0\nfreeMB=-5\n[metrics]\nport=70000\n"
                              "[channels]\nindex0=0\n[channel-0]\nsilenceAlarmMinutes=99999\nopenAlarmMinutes=-1\n");
    conf = Reload();
    EXPECT_EQ(conf->alarms.deviceLostSeconds, 1);
    EXPECT_EQ(conf->alarms.freeMB, 0);
    EXPECT_EQ(conf->metrics.port, 0);
    EXPECT_EQ(conf->ChannelAt(0)->silenceAlarmMinutes, 10080);
    EXPECT_EQ(conf->ChannelAt(0)->openAlarmMinutes, 0);
}

} // namespace
