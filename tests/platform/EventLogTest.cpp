/*
 * Checks that FormatLogLine gives journal lines a "<n>" priority prefix and other lines a
 * timestamp with the level name. It also checks that control characters in message text become
 * "?", and that LogEvent hands each formatted line to the installed sink.
 */
#include "platform/EventLog.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

using ::testing::MatchesRegex;

TEST(EventLog, JournalLinesCarryTheirPriorityOthersTheTime)
{
    EXPECT_EQ(FormatLogLine(TLogLevel::Error, "disk full", true), "<3>disk full");
    EXPECT_EQ(FormatLogLine(TLogLevel::Warning, "device lost", true), "<4>device lost");
    EXPECT_EQ(FormatLogLine(TLogLevel::Info, "started", true), "<6>started");
    EXPECT_THAT(FormatLogLine(TLogLevel::Warning, "device lost", false),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} warning: device lost"));
}

// Newline, carriage return, escape and DEL each become one "?", so "\n<3>fake" cannot open a line
// of its own, while the printable "[2J" passes.
TEST(EventLog, TextFromOutsideCannotStartALineOfItsOwn)
{
    // A channel name from a remote client, made to look like a second event.
    EXPECT_EQ(FormatLogLine(TLogLevel::Info, "name\n<3>fake\r\x1b[2J\x7f", true), "<6>name?<3>fake??[2J?");
    // UTF-8 passes as it is.
    EXPECT_EQ(FormatLogLine(TLogLevel::Info, "Канал 1", true), "<6>Канал 1");
}

TEST(EventLog, ASinkSeesEachLineOnce)
{
    std::vector<std::string> lines;
    SetEventLogSink([&](TLogLevel level, const std::string& line) {
        EXPECT_EQ(level, TLogLevel::Error);
        lines.push_back(line);
    });
    LogEvent(TLogLevel::Error, "one");
    LogEvent(TLogLevel::Error, "two");
    // The empty sink stops later events from calling into this test's destroyed vector.
    SetEventLogSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], MatchesRegex(".* error: two"));
}
