// The socket-free pieces of the protocol: framing, quoted fields, booleans,
// the access-code check and the texts a client may set.
#include "remote/RemoteProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// One row of the framing table: the reads fed to the framer in order, and the complete lines it
// must hand on, with no CR or terminator.
struct FramingCase {
    const char* name;
    std::vector<std::string> writes; // each one arrives as one read
    std::vector<std::string> lines;
};

// Feeds each write to one fresh TLineFramer in turn and collects every line passed to the
// callback. When a line equals a non-empty `stopAt`, the callback returns false and no later write
// is fed, so the result shows what the framer itself does with the rest of that read.
std::vector<std::string> Frame(const std::vector<std::string>& writes, const std::string& stopAt = {})
{
    TLineFramer framer;
    std::vector<std::string> lines;
    for (const std::string& write : writes) {
        bool stopped = false;
        framer.Feed(write, [&](const std::string& line) {
            lines.push_back(line);
            // With `stopAt` empty, no line counts as a stop, so the default runs every write
            // through.
            stopped = !stopAt.empty() && line == stopAt;
            return !stopped;
        });
        // Only later writes are skipped here; whatever remained of the current write after the
        // stop was already up to the framer.
        if (stopped)
            break;
    }
    return lines;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsLines)
{
    EXPECT_EQ(Frame(GetParam().writes), GetParam().lines);
}

// These lengths sit around the 255 bytes of room the framer offers. 254 bytes plus the CR fit and
// come out whole; 255 fill the buffer, so that line is dropped; 300 overflow it, across one read
// or several.
const std::string k254(254, 'a');
const std::string k255(255, 'b');
const std::string k300(300, 'c');

// Each case is named by its `name` field, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        FramingCase{"PlainLine", {"test\r"}, {"test"}},
        FramingCase{"NoCrNoLine", {"test"}, {}},
        FramingCase{"TrailingBlankKept", {"test \r"}, {"test "}},
        FramingCase{"LineAcrossReads", {"te", "st\r"}, {"test"}},
        FramingCase{"CrLfInOneRead", {"test\r\ntest\r\n"}, {"test", "test"}},
        FramingCase{"LfInNextRead", {"test\r", "\ntest\r"}, {"test", "test"}},
        FramingCase{"LfWithoutCrKept", {"\ntest\r"}, {"\ntest"}},
        FramingCase{"OnlyOneLfDropped", {"a\r\n\nb\r"}, {"a", "\nb"}},
        FramingCase{"EmptyLines", {"a\r\r\n\r"}, {"a", "", ""}},
        FramingCase{"TwoLinesOneRead", {"get fts\rtest\r"}, {"get fts", "test"}},
        FramingCase{"TailCarriedOver", {"a\rte", "st\r"}, {"a", "test"}},
        FramingCase{"ZeroByteEndsText", {"te\0st\r"s}, {"te"}},
        FramingCase{"ZeroByteFirst", {"\0test\r"s}, {""}},
        FramingCase{"LongestLine", {k254 + "\r"}, {k254}},
        // A line that fills the buffer is dropped up to its CR: no part of
        // it is handed on, and the line after the CR is.
        FramingCase{"FullBufferDropped", {k255 + "\r"}, {}},
        FramingCase{"OverlongTailDropped", {k300 + "test\r"}, {}},
        FramingCase{"OverlongTailAcrossWrites", {k300, "test\r"}, {}},
        FramingCase{"LineAfterOverlongKept", {k300 + "\rtest\r"}, {"test"}},
        FramingCase{"LfAfterOverlongDropped", {k300 + "\r", "\ntest\r"}, {"test"}},
        FramingCase{"OverlongOverManyReads", {k300, k300, k300 + "\rget fts\rtest\r"}, {"get fts", "test"}},
        FramingCase{"HighBytesPassed", {"\xd0\x9a\xd0\xb0\r"}, {"\xd0\x9a\xd0\xb0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, StopDropsTheRestOfTheRead)
{
    EXPECT_EQ(Frame({"exit\rtest\r", "test\r"}, "exit"), std::vector<std::string>{"exit"});
}

// Traces the room ReadTarget reports as bytes arrive. Empty, it gives the buffer start and 255.
// After "abc" it gives start plus 3 and 252. Adding 252 more makes linePos 3+252=255, a full
// buffer, and then the target goes back to the start with 255 again.
TEST(Framing, ReadTargetNeverPassesTheBuffer)
{
    TLineFramer framer;
    size_t room = 0;
    EXPECT_EQ(framer.ReadTarget(room), framer.lineBuffer);
    EXPECT_EQ(room, 255u);
    framer.Feed("abc", [](const std::string&) { return true; });
    EXPECT_EQ(framer.ReadTarget(room), framer.lineBuffer + 3);
    EXPECT_EQ(room, 252u);
    framer.Feed(std::string(252, 'x'), [](const std::string&) { return true; });
    EXPECT_EQ(framer.linePos, 255);
    EXPECT_EQ(framer.ReadTarget(room), framer.lineBuffer);
    EXPECT_EQ(room, 255u);
    // The byte after the 255 usable ones holds a zero, even when the buffer is full.
    EXPECT_EQ(framer.lineBuffer[255], 0);
}

struct SplitCase {
    const char* name;
    const char* line;
    std::vector<std::string> fields;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// The vector starts with "stale", so each row also checks that SplitQuoted empties it before
// adding fields.
TEST_P(Split, TakesQuotedFields)
{
    std::vector<std::string> fields{"stale"};
    SplitQuoted(fields, GetParam().line);
    EXPECT_EQ(fields, GetParam().fields);
}

// A quote left unclosed yields nothing for that field, while earlier closed fields stay. Text
// outside quotes, even touching them, is skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(SplitCase{"OneField", "set chan \"A\"", {"A"}},
                      SplitCase{"NoQuotes", "set chan A", {}},
                      SplitCase{"UnclosedQuote", "set chan \"A", {}},
                      SplitCase{"UnclosedSecond", "set chan \"A\" \"B", {"A"}},
                      SplitCase{"EmptyField", "set path \"\"", {""}},
                      SplitCase{"ThreeFields", "set param \"/r\" \"p\" \"i\"", {"/r", "p", "i"}},
                      SplitCase{"TextBetweenIgnored", "set param\"/r\"x\"p\"", {"/r", "p"}},
                      SplitCase{"TwoEmptyFields", "\"\"\"\"", {"", ""}},
                      SplitCase{"SpacesKept", "set chan \" two words \"", {" two words "}},
                      SplitCase{"EmptyLine", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepts a signed decimal integer, where nonzero is true (even one too long for any integer
// type), and "true" or "false" in any letter case. Refused are spaces, a lone sign, trailing
// characters, hex and other words: TryRemoteStrToBool returns false and RemoteStrToBool throws
// std::runtime_error.
TEST(RemoteBool, Converts)
{
    const struct {
        const char* text;
        bool value;
    } good[] = {{"1", true},  {"0", false},    {"-1", true},    {"00", false},   {"+7", true},
                {"42", true}, {"true", true},  {"TRUE", true},  {"tRuE", true},  {"false", false},
                {"FALSE", false}, {"99999999999999999999", true}};
    for (const auto& c : good) {
        // Starting from the opposite value means a conversion that reports success without writing
        // fails the check.
        bool value = !c.value;
        EXPECT_TRUE(TryRemoteStrToBool(c.text, value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(RemoteStrToBool(c.text), c.value) << c.text;
    }
    for (const char* bad : {"", "yes", "no", "on", " 1", "1 ", "+", "-", "1x", "0x1", "truex", "t"}) {
        bool value = false;
        EXPECT_FALSE(TryRemoteStrToBool(bad, value)) << '"' << bad << '"';
        EXPECT_THROW(RemoteStrToBool(bad), std::runtime_error) << '"' << bad << '"';
    }
}

TEST(AccessCode, WholeLineExactly)
{
    // Only the whole line, byte for byte and case-sensitive, matches. A prefix, an extra
    // character, a leading newline or space, or a changed letter case is refused.
    const std::string code = "k3stro7a0access0code1";
    EXPECT_TRUE(AccessCodeMatches(code, code));
    for (const std::string& wrong : {code + " ", " " + code, "\n" + code, "K3stro7a0access0code1"s,
                                     code.substr(0, 20), code + "1", ""s, "x"s}) {
        EXPECT_FALSE(AccessCodeMatches(wrong, code)) << '"' << wrong << '"';
    }
    // With no code set nobody gets in, not even with an empty line.
    EXPECT_FALSE(AccessCodeMatches("", ""));
    EXPECT_FALSE(AccessCodeMatches("x", ""));
}

// With the second argument true, text with a slash is refused, while ".." without a slash and
// non-ASCII UTF-8 pass. Tab, newline, 0x01, 0x1f and 0x7f are refused in both modes, and empty
// text is allowed in both.
TEST(RemoteText, RefusesWhatCouldLeaveTheFolder)
{
    EXPECT_TRUE(RemoteTextAllowed("/srv/records", false));
    EXPECT_TRUE(RemoteTextAllowed("", false));
    EXPECT_TRUE(RemoteTextAllowed("", true));
    EXPECT_TRUE(RemoteTextAllowed("Борт-1 ..", true));
    EXPECT_FALSE(RemoteTextAllowed("../x", true));
    EXPECT_FALSE(RemoteTextAllowed("a/b", true));
    for (const std::string& bad : {"a\tb"s, "a\nb"s, "\x1f"s, "a\x7f"s, "\x01"s}) {
        // Streams the offending byte's value, so a failure names which control byte got through.
        EXPECT_FALSE(RemoteTextAllowed(bad, false)) << static_cast<int>(bad.back());
        EXPECT_FALSE(RemoteTextAllowed(bad, true));
    }
}

} // namespace
