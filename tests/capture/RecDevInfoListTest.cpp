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

TEST_F(Catalogue, DetailsComeWithTheNames)
{
    fake.deviceNames = {"hw", "radio1.monitor"};
    fake.deviceDetails[1] = {"", " Monitor of radio1 ", 22050, "PulseAudio"};
    list.Enumerate();
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.ItemAt(0)->description, "");
    EXPECT_EQ(list.ItemAt(0)->defaultSampleRate, 0u);
    EXPECT_EQ(list.ItemAt(0)->hostApi, "");
    EXPECT_EQ(list.ItemAt(1)->description, "Monitor of radio1");
    EXPECT_EQ(list.ItemAt(1)->defaultSampleRate, 22050u);
    EXPECT_EQ(list.ItemAt(1)->hostApi, "PulseAudio");
}

// A layer keeps the number of a source that went away so that later ones
// keep theirs; the catalogue leaves it out and the others keep their numbers.
TEST_F(Catalogue, DevicesThatWentAwayAreLeftOutWithoutRenumbering)
{
    fake.deviceNames = {"a.monitor", "gone.monitor", "c.monitor"};
    fake.deviceDetails[1].present = false;
    list.Enumerate();
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.IndexOfName("gone.monitor"), -1);
    EXPECT_EQ(list.FindByStoredName("gone.monitor"), -1);
    EXPECT_EQ(list.ItemAt(1)->name, "c.monitor");
    EXPECT_EQ(list.ItemAt(1)->deviceNumber, 2);
}

// A stored ALSA name finds its card again after the card numbers moved.
TEST_F(Catalogue, StoredNamesMatchExactlyFirstThenWithoutTheCardNumber)
{
    fake.deviceNames = {
        "HDA Intel PCH: ALC892 Analog (hw:0,0)",
        "HDA Intel PCH: ALC892 Alt Analog (hw:0,2)",
        "USB Audio CODEC: USB Audio (hw:2,0)",
        "Twin: USB Audio (hw:3,0)",
        "Twin: USB Audio (hw:4,0)",
        "Exact (hw:5,0)",
        "Exact (hw:6,0)",
        "pulse",
        "radio1.monitor",
    };
    list.Enumerate();
    const struct {
        const char* stored;
        int32_t expected;
    } cases[] = {
        {"USB Audio CODEC: USB Audio (hw:2,0)", 2},       // exact
        {"USB Audio CODEC: USB Audio (hw:1,0)", 2},       // card moved
        {"USB Audio CODEC: USB Audio (hw:11,0)", 2},      // to two digits and back
        {"HDA Intel PCH: ALC892 Analog (hw:1,0)", 0},
        {"HDA Intel PCH: ALC892 Alt Analog (hw:3,2)", 1}, // the device number stays
        {"HDA Intel PCH: ALC892 Analog (hw:0,1)", -1},    // another device on the card
        {"HDA Intel PCH: ALC892 Analog (hw:0,2)", -1},
        {"USB Audio CODEC: USB Audio (hw:2,0) ", -1},     // the rest must match too
        {"usb audio codec: USB Audio (hw:1,0)", -1},
        {"Other CODEC: USB Audio (hw:2,0)", -1},
        {"USB Audio CODEC: USB Audio (hw:,0)", -1},       // no card number: no pattern
        {"USB Audio CODEC: USB Audio (hw:x,0)", -1},
        {"USB Audio CODEC: USB Audio", -1},
        {"Twin: USB Audio (hw:3,0)", 3},                  // exact wins over the twin
        {"Twin: USB Audio (hw:1,0)", -1},                 // two candidates: neither
        {"Exact (hw:6,0)", 6},
        {"Exact (hw:7,0)", -1},
        {"pulse", 7},
        {"radio1.monitor", 8},
        {"radio2.monitor", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.FindByStoredName(c.stored), c.expected) << c.stored;
}

TEST_F(Catalogue, NoDevicesGivesAnEmptyList)
{
    list.Enumerate();
    EXPECT_EQ(list.Count(), 0);
}

} // namespace
