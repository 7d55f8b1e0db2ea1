// Where the call index is and what this recorder is called in it.
#include "WorkDirFixture.h"

#include "config/Conf.h"

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace {

// Runs each test in the working folder of WorkDirTest, where the settings file is looked for.
class IndexSettingsTest : public WorkDirTest {};

TEST_F(IndexSettingsTest, DefaultsAreCallsDbAndTheHostName)
{
    TConf conf;
    conf.LoadSettings();
    // With no storage section, the index target is calls.db and the station name is the machine's
    // host name.
    EXPECT_EQ(CallIndexTarget(conf.storage), "calls.db");
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(StationName(conf.storage), host);
}

TEST_F(IndexSettingsTest, UrlAndStationSurviveSaveAndLoad)
{
    {
        TConf conf;
        conf.LoadSettings();
        // The URL keeps its user, host and query part through a save and a fresh load.
        conf.storage.indexUrl = "postgresql://rec@db.example/calls?sslmode=require";
        conf.storage.station = "Tower North";
        conf.SaveSettings();
    }
    TConf conf;
    conf.LoadSettings();
    EXPECT_EQ(CallIndexTarget(conf.storage), "postgresql://rec@db.example/calls?sslmode=require");
    EXPECT_EQ(StationName(conf.storage), "Tower North");
}

} // namespace
