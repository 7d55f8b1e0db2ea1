/*
 * Tests TIniFile and ParseIniInteger. Integers may be decimal or 0x or $ hexadecimal. Text values
 * must come back byte for byte after ToText and LoadFromText, and section and key names match
 * without regard to case. Comments travel with the section or key they stand above, and saves go
 * through a temporary file that then replaces the target.
 */
#include "WorkDirFixture.h"

#include "platform/IniFile.h"

#include <gmock/gmock.h>

#include <climits>
#include <optional>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

TEST(ParseIniInteger, FollowsTheIntegerRule)
{
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    // Decimal may carry a sign and leading zeros and must fit int32. 0x hexadecimal takes no sign
    // and reads up to 32 bits as unsigned, keeping the bit pattern, so 0xFFFFFFFF gives -1. $
    // hexadecimal may follow a minus, so -$10 gives -16. A blank or any trailing character rejects
    // the whole text.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"-15", -15},
        {"+8", 8},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0xFFFFFFFF", -1},
        {"0x100000000", std::nullopt},
        {"0x", std::nullopt}, // too short to be hexadecimal, and no decimal either
        {"0x0", 0},
        {"0xG1", std::nullopt},
        {"$1F", 31},
        {"$ff", 255},
        {"-$10", -16},
        {"$", std::nullopt},
        {"-0x10", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {" 5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseIniInteger(c.text), c.expected);
    }
}

TEST(IniFile, TextValuesRoundTripExactly)
{
    // Blanks at either end, quote marks, and text that looks like a key, comment or section must
    // all come back unchanged and as one entry each.
    const std::string values[] = {"", " ", "  two  ", "tail ", " head", "\"quoted\"", "\"", "\"\"",
                                  "a=b", "; not a comment", "# nor this", "[not a section]",
                                  "Новый канал 0", "tab\t"};
    TIniFile ini;
    for (size_t i = 0; i < std::size(values); ++i)
        ini.WriteString("s", "k" + std::to_string(i), values[i]);
    TIniFile back;
    back.LoadFromText(ini.ToText());
    for (size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE("[" + values[i] + "]");
        EXPECT_EQ(back.ReadString("s", "k" + std::to_string(i), "<missing>"), values[i]);
    }
    EXPECT_EQ(back.ReadKeys("s").size(), std::size(values)) << "no value spilled into extra entries";
}

TEST(IniFile, LineBreaksInAValueCannotAddEntries)
{
    TIniFile ini;
    ini.WriteString("s", "info", "one\n[remoteCtl]\r\naccessCode=x");
    TIniFile back;
    back.LoadFromText(ini.ToText());
    EXPECT_FALSE(back.SectionExists("remoteCtl"));
    // CR and LF each become a space, so the CR LF pair leaves two spaces and the value stays on
    // one line.
    EXPECT_EQ(back.ReadString("s", "info", ""), "one [remoteCtl]  accessCode=x");
}

TEST(IniFile, NamesMatchWithoutCaseAndFirstOfARepeatedKeyWins)
{
    TIniFile ini;
    ini.LoadFromText("[Sect]\nKey=first\nother=1\nkey=second\n");
    EXPECT_EQ(ini.ReadString("sect", "KEY", ""), "first");
    // ReadKeys lists both spellings of the repeated key in file order, while ReadString returns
    // the first one.
    EXPECT_THAT(ini.ReadKeys("SECT"), ElementsAre("Key", "other", "key"));
    EXPECT_TRUE(ini.ReadKeys("nothing").empty());

    // Both values of the repeated key are written back, the first still first.
    ini.WriteString("sect", "other", "2");
    TIniFile back;
    back.LoadFromText(ini.ToText());
    EXPECT_EQ(back.ReadKeys("sect").size(), 3u);
    EXPECT_EQ(back.ReadString("sect", "key", ""), "first");
    EXPECT_EQ(back.ReadString("sect", "other", ""), "2");

    // Writing a repeated key leaves one entry with the new value.
    ini.WriteString("SECT", "KEY", "only");
    // Three keys became two: the write left the repeated key with one entry.
    EXPECT_EQ(ini.ReadKeys("sect").size(), 2u);
    EXPECT_EQ(ini.ReadString("sect", "key", ""), "only");
}

TEST(IniFile, ErasedSectionMovesToTheEndWithItsComment)
{
    TIniFile ini;
    ini.LoadFromText("[a]\nx=1\n; the list\n[list]\nold=1\n[b]\ny=2\n");
    // Erasing with a different case still finds the section.
    ini.EraseSection("LIST");
    EXPECT_FALSE(ini.SectionExists("list"));
    ini.WriteString("list", "new", "1");
    const std::string text = ini.ToText();
    EXPECT_EQ(text.find("old="), std::string::npos);
    // The recreated section comes after [b], and the comment that stood above the old one moves
    // with it.
    EXPECT_LT(text.find("[b]"), text.find("; the list\n[list]\nnew=1\n"));
}

TEST(IniFile, TextSurvivesRepeatedLoadsUnchanged)
{
    const std::string original = "; top\n\n[a]\n; about x\nx = 1\n\n\n[b]\ny=2\n; end one\n\n; end two";
    TIniFile ini;
    ini.LoadFromText(original);
    const std::string once = ini.ToText();
    // The first ToText drops the blanks around = and keeps every comment; after that, a further
    // load and write changes nothing.
    for (const char* kept : {"; top\n", "; about x\nx=1\n", "; end one\n", "; end two\n"})
        EXPECT_THAT(once, HasSubstr(kept));
    ini.LoadFromText(once);
    EXPECT_EQ(ini.ToText(), once);
}

class IniFileOnDisk : public WorkDirTest {};

TEST_F(IniFileOnDisk, LoadTellsMissingFromUnreadable)
{
    TIniFile ini;
    // A file that does not exist loads as empty and counts as success, while a directory in its
    // place counts as a failure.
    EXPECT_TRUE(ini.LoadFromFile(Dir() + "/none.ini"));
    EXPECT_FALSE(ini.SectionExists("a"));

    std::filesystem::create_directory("dir.ini");
    EXPECT_FALSE(ini.LoadFromFile(Dir() + "/dir.ini"));

    WriteText("real.ini", "[a]\nb=c");
    ASSERT_TRUE(ini.LoadFromFile(Dir() + "/real.ini"));
    EXPECT_EQ(ini.ReadString("a", "b", ""), "c");
}

TEST_F(IniFileOnDisk, SaveReplacesTheFileWholeAndLeavesNoTemporary)
{
    const std::string path = Dir() + "/x.ini";
    WriteText(path, "[old]\nk=v\n");
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile(path));
    ini.WriteInteger("new", "n", -7);
    ini.WriteBool("new", "b", true);
    ini.SaveToFile(path);
    // The loaded text is kept and the new section is added after it, with blank lines between
    // them.
    EXPECT_EQ(ReadText(path), "[old]\nk=v\n\n\n[new]\nn=-7\nb=1\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A stale temporary file from an interrupted save is no obstacle.
    WriteText(path + ".tmp", "garbage");
    ini.SaveToFile(path);
    EXPECT_EQ(ReadText(path), "[old]\nk=v\n\n\n[new]\nn=-7\nb=1\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

} // namespace
