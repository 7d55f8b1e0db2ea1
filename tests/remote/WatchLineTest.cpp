// The lines a watching client is sent, and the queue that carries them from
// the thread of the event to the connection's thread.
#include "WatchLines.h"

#include "remote/RemoteProtocol.h"
#include "remote/RemoteWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

using namespace std::string_literals;
using remote_test::ParseWatchLine;

namespace {

// Sets device to the same string as channel, so one name serves both the recording kinds, which
// print channel and file, and the device kinds, which print only the device (hence lost "USB
// Audio"). seconds defaults to 0 for kinds that print no duration.
TRecordingEvent Event(TRecordingEventKind kind, const std::string& channel, const std::string& file,
                      double seconds = 0)
{
    TRecordingEvent event;
    event.kind = kind;
    event.channel = channel;
    event.file = file;
    event.device = channel;
    event.seconds = seconds;
    return event;
}

// Fills only the alarm fields; channel, file and device stay default, and the lines show that only
// alarmKind, subject and, for raised alarms, text are printed.
TRecordingEvent AlarmEvent(TRecordingEventKind kind, const std::string& alarmKind, const std::string& subject,
                           const std::string& text)
{
    TRecordingEvent event;
    event.kind = kind;
    event.alarmKind = alarmKind;
    event.subject = subject;
    event.text = text;
    return event;
}

// Worked cases: 12.34 gives "12.3" and 59.96 rounds up to "60.0", while -1 and NaN both print
// "0.0". DeletedShort and Deleted both print "deleted" without seconds, and cleared drops the
// text. In fields, a quote becomes \x22, a backslash is doubled, and CR, LF, tab, DEL and other
// control bytes become uppercase \xHH. UTF-8 passes through unchanged.
TEST(WatchLine, EveryKindInItsShape)
{
    using K = TRecordingEventKind;
    // A NaN duration checks that a value that is no number still prints as a plain "0.0".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        TRecordingEvent event;
        std::string line;
    } cases[] = {
        {Event(K::Started, "Tower", "/rec/Tower 1.wav"), "started \"Tower\" \"/rec/Tower 1.wav\"\r\n"},
        {Event(K::Finished, "Tower", "/rec/t.mp3", 12.34), "finished \"Tower\" \"/rec/t.mp3\" 12.3\r\n"},
        {Event(K::Finished, "T", "f", 59.96), "finished \"T\" \"f\" 60.0\r\n"},
        {Event(K::Finished, "T", "f", 0), "finished \"T\" \"f\" 0.0\r\n"},
        {Event(K::Finished, "T", "f", 86400.04), "finished \"T\" \"f\" 86400.0\r\n"},
        {Event(K::Finished, "T", "f", -1), "finished \"T\" \"f\" 0.0\r\n"},
        {Event(K::Finished, "T", "f", nan), "finished \"T\" \"f\" 0.0\r\n"},
        {Event(K::DeletedShort, "T", "f", 0.4), "deleted \"T\" \"f\"\r\n"},
        {Event(K::Deleted, "T", "f", 30), "deleted \"T\" \"f\"\r\n"},
        {Event(K::DeviceLost, "USB Audio", ""), "lost \"USB Audio\"\r\n"},
        {Event(K::DeviceRestored, "USB Audio", ""), "restored \"USB Audio\"\r\n"},
        {AlarmEvent(K::AlarmRaised, "silence", "Tower", "Нет передач 5 мин"),
         "alarm \"silence\" \"Tower\" \"Нет передач 5 мин\"\r\n"},
        {AlarmEvent(K::AlarmCleared, "silence", "Tower", "Нет передач 5 мин"), "cleared \"silence\" \"Tower\"\r\n"},
        {AlarmEvent(K::AlarmRaised, "write_error", "T\"1\"\r\nx", "Ошибка записи: a\\b\x01"),
         "alarm \"write_error\" \"T\\x221\\x22\\x0D\\x0Ax\" \"Ошибка записи: a\\\\b\\x01\"\r\n"},
        {AlarmEvent(K::AlarmCleared, "index_down", "", ""), "cleared \"index_down\" \"\"\r\n"},
        // The escapes themselves.
        {Event(K::Started, "a\"b\\", "x\r\ny\t\x7f\x01"), "started \"a\\x22b\\\\\" \"x\\x0D\\x0Ay\\x09\\x7F\\x01\"\r\n"},
        {Event(K::Started, "", "\\x22"), "started \"\" \"\\\\x22\"\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WatchLine(c.event), c.line);
}

// Whatever a name holds, the line stays one line with its own fields: an
// escape-aware client gets the name back byte for byte, and one that only
// cuts at the quotes, as the command fields are cut, still finds the right
// number of fields.
TEST(WatchLine, HostileNamesStayOneLineAndComeBackWhole)
{
    // The "s" literal keeps the embedded NUL in the string, "\xff\xfe" is not valid UTF-8, and the
    // empty name checks that an empty quoted field still counts as a field.
    const std::string names[] = {
        "with spaces",
        "quo\"te",
        "\" \"forged\" \"",
        "evil\r\nfinished \"Tower\" \"/etc/passwd\" 1.0",
        "lf\nonly",
        "cr\ronly",
        "back\\slash\\",
        "\\x22 not an escape",
        "\x01\x1f\x7f\t",
        "nul\0inside"s,
        "Радио один",
        "\xff\xfe",
        "",
    };
    for (const std::string& name : names) {
        // Finished carries the name twice, as channel and file, plus a duration; DeviceLost
        // carries it once, through the device that Event copies from the channel.
        for (const auto kind : {TRecordingEventKind::Finished, TRecordingEventKind::DeviceLost}) {
            const std::string line = WatchLine(Event(kind, name, name, 1.5));
            // Guards the substr below, which would otherwise run on a line shorter than its
            // terminator.
            ASSERT_GE(line.size(), 2u);
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
            const std::string body = line.substr(0, line.size() - 2);
            // The NUL is appended to a std::string because in a plain "\r\n\0" literal the search
            // set would end at the NUL.
            EXPECT_EQ(body.find_first_of("\r\n"s + '\0'), std::string::npos) << body;
            const auto tokens = ParseWatchLine(body);
            ASSERT_TRUE(tokens.has_value()) << body;
            std::vector<std::string> fields;
            // Only the quoted fields are counted: one per name of each kind, so an escaped quote
            // inside a name must not open another field.
            SplitQuoted(fields, body);
            if (kind == TRecordingEventKind::Finished) {
                EXPECT_EQ(*tokens, (std::vector<std::string>{"finished", name, name, "1.5"})) << body;
                EXPECT_EQ(fields.size(), 2u) << body;
            } else {
                EXPECT_EQ(*tokens, (std::vector<std::string>{"lost", name})) << body;
                EXPECT_EQ(fields.size(), 1u) << body;
            }
        }
    }
}

// Polls with a zero timeout, so the call never waits; it is true when the single handle is
// reported with an event.
bool Readable(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
}

TEST(WatchQueue, KeepsOrderAndMarksWhereLinesWereDropped)
{
    // With room for three lines, pushing a to e keeps a, b and c, drops d and e, and puts a single
    // "overflow" line where they would have been.
    TWatchQueue queue(3);
    ASSERT_GE(queue.WakeHandle(), 0);
    EXPECT_FALSE(Readable(queue.WakeHandle()));
    // On an empty queue, Take gives the empty string and does not block.
    EXPECT_EQ(queue.Take(), "");

    for (const char* line : {"a\r\n", "b\r\n", "c\r\n", "d\r\n", "e\r\n"})
        queue.Push(line);
    EXPECT_TRUE(Readable(queue.WakeHandle()));
    EXPECT_EQ(queue.Take(), "a\r\nb\r\nc\r\noverflow\r\n");
    EXPECT_FALSE(Readable(queue.WakeHandle()));

    // Taken, it takes lines again, and the marker is not repeated.
    queue.Push("f\r\n");
    // Pushing an empty line adds nothing; the next Take holds only f.
    queue.Push("");
    EXPECT_TRUE(Readable(queue.WakeHandle()));
    EXPECT_EQ(queue.Take(), "f\r\n");
    EXPECT_EQ(queue.Take(), "");
    EXPECT_FALSE(Readable(queue.WakeHandle()));
}

// The hub's publisher never waits for the reader, the reader woken by the
// handle finds every line up to the limit, and a gap in what it gets is
// always marked.
TEST(WatchQueue, PublisherNeverWaitsAndEveryGapIsMarked)
{
    // The watch holds at most 64 lines, and its queue is fed by RecordingEvents() from the
    // publisher thread.
    TEventWatch watch(64);
    constexpr int kEvents = 20000;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 0; i < kEvents; ++i)
            RecordingEvents().Publish(Event(TRecordingEventKind::Started, std::to_string(i), "f"));
        done = true;
    });
    std::string received;
    int largestTake = 0;
    for (;;) {
        // done is read before the Take. An empty Take after done was seen therefore proves that
        // every line published had already been taken; reading done afterwards could end the loop
        // with lines still queued.
        const bool finished = done.load();
        pollfd wait{watch.queue.WakeHandle(), POLLIN, 0};
        ::poll(&wait, 1, 1);
        const std::string text = watch.queue.Take();
        int lines = 0;
        for (const char c : text)
            lines += c == '\n';
        largestTake = std::max(largestTake, lines);
        received += text;
        if (finished && text.empty())
            break;
    }
    publisher.join();
    EXPECT_LE(largestTake, 65) << "64 lines and one marker at most";

    int last = -1;
    bool marked = false;
    int count = 0;
    size_t from = 0;
    while (from < received.size()) {
        const size_t end = received.find("\r\n", from);
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(from, end - from);
        from = end + 2;
        // Two markers with no kept line between them would mean the marker is repeated for one
        // gap.
        if (line == "overflow") {
            EXPECT_FALSE(marked) << "two markers in a row";
            marked = true;
            continue;
        }
        const auto tokens = ParseWatchLine(line);
        ASSERT_TRUE(tokens && tokens->size() == 3) << line;
        // The channel field is the event's index, so any jump in it is a dropped run.
        const int n = std::stoi((*tokens)[1]);
        EXPECT_GT(n, last);
        if (n != last + 1) {
            EXPECT_TRUE(marked) << "events " << last + 1 << " to " << n - 1 << " left out unmarked";
        }
        last = n;
        // A marker covers the gap just before the line that follows it, so it is cleared once that
        // line is seen.
        marked = false;
        ++count;
    }
    EXPECT_GT(count, 0);
    // Events dropped at the very end have no later line, so the stream must end on a marker.
    if (last != kEvents - 1) {
        EXPECT_TRUE(marked) << "the last events left out unmarked";
    }
}

} // namespace
