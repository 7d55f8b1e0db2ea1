/*
 * Tests how the channel set builds one recorder and one panel row per configured channel,
 * refreshes the rows on each tick, and handles a deletion request. On deletion it ends the tick,
 * drops the record, saves the settings and rebuilds. It also finds channels by name. Each test
 * gets a fresh program scope with its own folder, configuration and open devices. Channels are
 * added to the configuration before MakeSet builds the set against a RecordingPanel, which logs
 * the row indices it made and the channel names it refreshed.
 */
#include "support/ProgramScope.h"

#include "config/Conf.h"
#include "channels/ChannelsObjects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Records which rows were made and refreshed, by channel name.
class RecordingPanel : public TChannelPanel {
public:
    // A row holds a reference back to its panel, so the panel must outlive every row the program
    // builds.
    struct Row : TChannelRow {
        Row(RecordingPanel& p, TRecChannel* r) : panel(p), rec(r) {}
        void Refresh() override { panel.refreshed.push_back(rec->conf->name); }
        RecordingPanel& panel;
        TRecChannel* rec;
    };
    // Each row takes 32 and the panel 3 more: no channels give 3, two give 2 * 32 + 3 = 67, the
    // heights checked below.
    void SetChannelCount(int n) override { height = n * 32 + 3; }
    std::unique_ptr<TChannelRow> MakeRow(TRecChannel* rec, int index) override
    {
        made.push_back(index);
        return std::make_unique<Row>(*this, rec);
    }
    int height = -1;
    std::vector<int> made;
    std::vector<std::string> refreshed;
};

class ChannelSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emplaced here so each test starts from a new scope; dir is its folder, where
        // settings.ini is saved and reloaded.
        scope.emplace("channels");
        dir = scope->folder.Path();
        scope->program.MakeConfiguration();
        scope->program.OpenDevices();
    }
    // Ends the program, and with it the rows that refer to the panel, while the panel still
    // exists.
    void TearDown() override { scope.reset(); }
    void AddChannels(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            scope->program.Configuration()->channels.push_back(std::make_unique<TConfChannel>());
            // The new record's index is size minus one, read after push_back; the name is set
            // afterwards, so whatever InitNewChannel fills in does not replace it.
            scope->program.Configuration()->InitNewChannel(static_cast<int>(scope->program.Configuration()->channels.size()) - 1);
            scope->program.Configuration()->channels.back()->name = name;
        }
    }
    void MakeSet() { scope->program.BuildChannels(&panel); }
    static std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    RecordingPanel panel;
    std::optional<TProgramScope> scope;
    fs::path dir;
};

} // namespace

TEST_F(ChannelSet, EmptyConfigurationBuildsNothingAndTicksQuietly)
{
    MakeSet();
    // With no channels SetChannelCount(0) still runs, giving 0 * 32 + 3.
    EXPECT_EQ(panel.height, 3);
    scope->program.Channels()->Tick();
    EXPECT_TRUE(scope->program.Channels()->recChannels.empty());
    EXPECT_TRUE(panel.refreshed.empty());
}

TEST_F(ChannelSet, BuildMakesOneRecorderAndRowPerChannelInOrder)
{
    AddChannels({"A", "B"});
    MakeSet();
    ASSERT_EQ(scope->program.Channels()->recChannels.size(), 2u);
    EXPECT_EQ(panel.height, 67);
    EXPECT_EQ(panel.made, (std::vector<int>{0, 1}));
    EXPECT_EQ(scope->program.Channels()->recChannels[1]->conf, scope->program.Configuration()->ChannelAt(1));
    // No device of that name: built all the same, not ready.
    EXPECT_FALSE(scope->program.Channels()->recChannels[0]->deviceReady);
}

TEST_F(ChannelSet, DeletingTheMiddleChannelEndsTheTickAndRebuilds)
{
    AddChannels({"A", "B", "C"});
    MakeSet();
    scope->program.Channels()->recChannels[1]->deleteRequested = true;
    panel.made.clear();

    // B's deletion ends this tick after B's row, so C is not refreshed until the next tick.
    scope->program.Channels()->Tick();

    // A and B were refreshed in that tick, C was not.
    EXPECT_EQ(panel.refreshed, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(scope->program.Configuration()->channels.size(), 2u);
    EXPECT_EQ(scope->program.Configuration()->ChannelAt(0)->name, "A");
    EXPECT_EQ(scope->program.Configuration()->ChannelAt(1)->name, "C");
    ASSERT_EQ(scope->program.Channels()->recChannels.size(), 2u);
    EXPECT_EQ(scope->program.Channels()->recChannels[1]->conf->name, "C");
    // made was cleared before the tick, so {0, 1} shows the rows were built anew by the rebuild.
    EXPECT_EQ(panel.made, (std::vector<int>{0, 1}));
    EXPECT_EQ(panel.height, 67);

    // The configuration was saved without B.
    TConf reloaded;
    reloaded.LoadSettings();
    ASSERT_EQ(reloaded.channels.size(), 2u);
    EXPECT_EQ(reloaded.ChannelAt(1)->name, "C");

    panel.refreshed.clear();
    scope->program.Channels()->Tick();
    EXPECT_EQ(panel.refreshed, (std::vector<std::string>{"A", "C"}));
}

TEST_F(ChannelSet, DeletingTheLastChannelLeavesAnEmptySet)
{
    AddChannels({"Only"});
    MakeSet();
    scope->program.Channels()->recChannels[0]->deleteRequested = true;
    scope->program.Channels()->Tick();
    EXPECT_TRUE(scope->program.Configuration()->channels.empty());
    EXPECT_TRUE(scope->program.Channels()->recChannels.empty());
    EXPECT_EQ(panel.height, 3);
}

TEST_F(ChannelSet, FailedSaveDuringDeletionStillRebuildsAndReports)
{
    AddChannels({"A", "B"});
    MakeSet();
    // A folder where the settings file must go makes every save fail.
    fs::create_directory(dir / "settings.ini");
    scope->program.Channels()->recChannels[0]->deleteRequested = true;
    // The save throws out of Tick, yet the set has already been rebuilt without A.
    EXPECT_THROW(scope->program.Channels()->Tick(), std::runtime_error);
    ASSERT_EQ(scope->program.Channels()->recChannels.size(), 1u);
    EXPECT_EQ(scope->program.Channels()->recChannels[0]->conf->name, "B");
}

TEST_F(ChannelSet, IndexOfNameIsExactAndFindsTheFirst)
{
    AddChannels({"Tower", "Ground", "Tower", "tower "});
    MakeSet();
    struct Case {
        const char* name;
        int expected;
    } cases[] = {{"Tower", 0}, {"Ground", 1}, {"tower", -1}, {"tower ", 3}, {"Towe", -1}, {"", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(scope->program.Channels()->IndexOfName(c.name), c.expected) << c.name;
}
