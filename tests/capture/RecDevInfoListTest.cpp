#include "capture/FakeCaptureLayer.h"
#include "capture/RecDevInfoList.h"

#include <gtest/gtest.h>

namespace {

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override { SetCaptureLayer(&fake); }
    void TearDown() override { SetCaptureLayer(nullptr); }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < list.Count(); ++i)
            names.push_back(list.ItemAt(i)->name);
        return names;
    }
    TFakeCaptureLayer fake;
    TRecDevInfoList list;
};

TEST_F(Catalogue, NamesAreTrimmedAndMadeUnique)
{
    fake.deviceNames = {
        " Line In ",          // blanks around
        "Line In",            // same after trimming
        "\tLine In\r\n",      // control characters count as blanks
        "Line In (2)",        // taken already by the second device
        "Микрофон ",          // UTF-8 bytes are text, not padding
        "Mic\x01",
        "Line In (3)",
    };
    list.Enumerate();
    EXPECT_EQ(Names(), (std::vector<std::string>{"Line In", "Line In (2)", "Line In (3)",
                                                 "Line In (2) (2)", "Микрофон", "Mic",
                                                 "Line In (3) (2)"}));
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.ItemAt(i)->deviceNumber, i);
    // Enumeration stops at the first number the layer refuses.
    EXPECT_EQ(fake.calls.back(), "RecordGetDeviceInfo(7)");
}

TEST_F(Catalogue, EnumerateStartsAfresh)
{
    fake.deviceNames = {"A", "A"};
    list.Enumerate();
    list.Enumerate();
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "A (2)"}));
}

TEST_F(Catalogue, IndexOfNameIsExact)
{
    EXPECT_EQ(list.IndexOfName(""), -1);
    EXPECT_EQ(list.IndexOfName("Line In"), -1);

    fake.deviceNames = {"Mic", "Line In", "Line In"};
    list.Enumerate();
    EXPECT_EQ(list.IndexOfName("Mic"), 0);
    EXPECT_EQ(list.IndexOfName("Line In (2)"), 2);
    EXPECT_EQ(list.IndexOfName("line in"), -1);
    EXPECT_EQ(list.IndexOfName("Line"), -1);
    EXPECT_EQ(list.IndexOfName("Line In "), -1);
}

TEST_F(Catalogue, NoDevicesGivesAnEmptyList)
{
    list.Enumerate();
    EXPECT_EQ(list.Count(), 0);
}

} // namespace
