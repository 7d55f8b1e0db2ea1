#include "alarms/AlarmBook.h"
#include "recording/RecordingEvents.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

TEST(AlarmBook, EdgesArePublishedOnceAndAcknowledgementKeepsTheAlarm)
{
    std::mutex mutex;
    std::vector<TRecordingEvent> seen;
    TRecordingEventSubscription subscription([&](const TRecordingEvent& event) {
        std::lock_guard lock(mutex);
        seen.push_back(event);
    });
    TAlarmBook book;
    book.Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", 1000, false});
    book.Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", 2000, false});
    ASSERT_EQ(book.Active().size(), 1u);
    EXPECT_TRUE(book.Acknowledge(TAlarmKind::Silence, "Tower", "window"));
    EXPECT_FALSE(book.Acknowledge(TAlarmKind::Silence, "Tower", "window"));
    EXPECT_TRUE(book.Active()[0].acknowledged);
    EXPECT_EQ(book.ActiveForChannel("Tower").size(), 1u);
    EXPECT_TRUE(book.ActiveForChannel("Ground").empty());
    book.Clear(TAlarmKind::Silence, "Tower");
    book.Clear(TAlarmKind::Silence, "Tower");
    EXPECT_TRUE(book.Active().empty());

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, TRecordingEventKind::AlarmRaised);
    EXPECT_EQ(seen[0].alarmKind, "silence");
    EXPECT_EQ(seen[0].subject, "Tower");
    EXPECT_EQ(seen[0].text, "Нет передач 5 мин");
    EXPECT_EQ(seen[0].start, 1000);
    EXPECT_EQ(seen[1].kind, TRecordingEventKind::AlarmCleared);
    EXPECT_EQ(seen[1].start, 1000);
}

TEST(AlarmBook, KindNamesGoBothWays)
{
    for (TAlarmKind kind : kAlarmKinds)
        EXPECT_EQ(AlarmKindOf(AlarmKindName(kind)), kind);
    EXPECT_FALSE(AlarmKindOf("quiet").has_value());
}

} // namespace
