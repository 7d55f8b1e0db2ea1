// The alarm strip under the menu: hidden while no alarm is active, a line
// per alarm in the book's order, "Подтвердить" acknowledging in the book and
// the log, lines going as their alarms clear. Alarms are raised and cleared
// through the program's own book, as its monitor does.
#include "MainWindowFixture.h"

#include "support/CaughtLog.h"

#include "alarms/AlarmBook.h"
#include "shell/AlarmStrip.h"

#include <QDateTime>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

// Builds the main window with two channels, Tower and Base, at 520 by 260 pixels. The window is
// shown so that isVisible and the layout's geometry hold real values. Each test changes the book
// and then calls Tick(), and only then does the strip follow it.
class AlarmStrip : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        WriteSettings([](TConf& conf) {
            AddChannel(conf, "Tower", "Radio A");
            // The settings are written before MakeForm, so the window is built with both channels
            // already in place.
            AddChannel(conf, "Base", "Radio B");
        });
        MakeForm();
        // The window is shown before any test runs, because a widget that was never shown always
        // reports isVisible() as false.
        form->resize(520, 260);
        form->show();
        // Lets the pending show and resize events run, so that positions read by the tests are the
        // laid-out ones.
        QApplication::processEvents();
    }

    // Dereferences the program's alarm pointer on every call; the tests raise, clear and
    // acknowledge through this book, and the window reads the same one at each tick.
    TAlarmBook& Book() { return *scope.program.Alarms(); }
    TAlarmStrip& Strip() { return *form->StripAlarms; }

    // Local 09:05 today, so that the strip's "hh:mm" is known.
    static std::time_t At(int hour, int minute)
    {
        // Today's date in local time is turned into epoch seconds, so that the strip, which
        // formats the time in local time, reads the same hour and minute back. For example, At(23,
        // 59) shows as "23:59" in any time zone.
        return QDateTime(QDate::currentDate(), QTime(hour, minute)).toSecsSinceEpoch();
    }

    // The strip's lines as the user reads them.
    std::vector<std::string> Shown()
    {
        // The texts are collected in the order of Lines(), so comparing whole vectors also checks
        // the order of the lines.
        std::vector<std::string> texts;
        for (const TAlarmStrip::TLine& line : Strip().Lines())
            texts.push_back(line.LabelText->text().toStdString());
        return texts;
    }
};

TEST_F(AlarmStrip, HiddenWithoutAlarmsAndShownUnderTheMenuAboveTheChannels)
{
    // Measured while the strip is still hidden; this is where the strip's top must land once it
    // appears.
    const int channelsTop = form->ScrollBoxChannels->mapTo(form.get(), QPoint(0, 0)).y();
    Tick();
    EXPECT_FALSE(Strip().isVisible());
    EXPECT_TRUE(Strip().Lines().empty());

    Book().Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", At(9, 5), false});
    // Raise alone does not touch the window. The strip reads the book only when the window ticks.
    EXPECT_FALSE(Strip().isVisible()) << "shown at the tick, not from the monitor's step";
    Tick();
    // Lets the layout take in the strip that has just become visible before its position and
    // height are read.
    QApplication::processEvents();

    ASSERT_TRUE(Strip().isVisible());
    // The format of a line is the time, two spaces, the subject with a colon, and then the text.
    EXPECT_EQ(Shown(), std::vector<std::string>{"09:05  Tower: Нет передач 5 мин"});
    const QPoint stripTop = Strip().mapTo(form.get(), QPoint(0, 0));
    EXPECT_EQ(stripTop.y(), channelsTop) << "right under the menu";
    EXPECT_GE(stripTop.y(), form->menuBar()->geometry().bottom());
    // The channels' top moves down by exactly the strip's height, so the strip adds no gap or
    // overlap of its own.
    EXPECT_EQ(form->ScrollBoxChannels->mapTo(form.get(), QPoint(0, 0)).y(), channelsTop + Strip().height())
        << "the channels move down below it";
    const TAlarmStrip::TLine& line = Strip().Lines().front();
    EXPECT_TRUE(line.ButtonAcknowledge->isVisible());
    EXPECT_EQ(line.ButtonAcknowledge->text(), QStringLiteral("Подтвердить"));
    // Dark red (159, 0, 0) marks an alarm that still waits for someone. The next test checks the
    // grey it turns to once acknowledged.
    EXPECT_EQ(line.LabelText->palette().color(QPalette::WindowText), QColor(159, 0, 0));

    // A clear followed by a tick must remove the line, hide the strip and give the space back.
    Book().Clear(TAlarmKind::Silence, "Tower");
    Tick();
    QApplication::processEvents();
    EXPECT_FALSE(Strip().isVisible());
    EXPECT_TRUE(Strip().Lines().empty());
    EXPECT_EQ(form->ScrollBoxChannels->mapTo(form.get(), QPoint(0, 0)).y(), channelsTop)
        << "the channels take their place back";
}

TEST_F(AlarmStrip, AcknowledgeMarksTheAlarmInTheBookAndTheLogAndGreysTheLine)
{
    // Made before the alarm and the click, so it counts the acknowledgement line this test
    // produces.
    TCaughtLog log;
    Book().Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", At(9, 5), false});
    Tick();
    ASSERT_EQ(Strip().Lines().size(), 1u);
    // Copied rather than referenced, so it keeps the widget pointers the line had before the
    // click. They are compared with the strip's line after it.
    const TAlarmStrip::TLine line = Strip().Lines().front();

    QTest::mouseClick(line.ButtonAcknowledge, Qt::LeftButton);

    const std::vector<TAlarm> active = Book().Active();
    ASSERT_EQ(active.size(), 1u) << "acknowledged, still active";
    EXPECT_TRUE(active[0].acknowledged);
    // The log line names the kind in lower case, gives the subject in quotes and names the source
    // "window", which is the same source string the other tests pass to Acknowledge.
    EXPECT_EQ(log.Count("Alarm acknowledged: silence \"Tower\" (window)"), 1);
    ASSERT_EQ(Strip().Lines().size(), 1u);
    // Equal box pointers show that the click updated the existing line; it did not delete it and
    // build a new one.
    EXPECT_EQ(Strip().Lines().front().box, line.box) << "the line is kept, not made again under the click";
    EXPECT_FALSE(line.ButtonAcknowledge->isVisible());
    EXPECT_EQ(line.LabelText->palette().color(QPalette::WindowText), QColor(128, 128, 128));
    EXPECT_TRUE(Strip().isVisible());

    // Ticks after it change nothing, and a clear still takes the line away.
    Tick();
    EXPECT_FALSE(line.ButtonAcknowledge->isVisible());
    // Counted by a shorter text this time, and still exactly one: the later tick does not log the
    // acknowledgement again.
    EXPECT_EQ(log.Count("Alarm acknowledged"), 1);
    Book().Clear(TAlarmKind::Silence, "Tower");
    Tick();
    EXPECT_FALSE(Strip().isVisible());
}

TEST_F(AlarmStrip, OneLinePerAlarmOldestFirstEachAcknowledgedOnItsOwn)
{
    Book().Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", At(9, 5), false});
    Book().Raise({TAlarmKind::DeviceLost, "Radio B", "Устройство недоступно дольше 30 с", At(10, 40), false});
    // An alarm with an empty subject is shown without the "subject:" part, as the expected third
    // line shows.
    Book().Raise({TAlarmKind::IndexDown, "", "Индекс записей недоступен", At(23, 59), false});
    Tick();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"09:05  Tower: Нет передач 5 мин",
                                                 "10:40  Radio B: Устройство недоступно дольше 30 с",
                                                 "23:59  Индекс записей недоступен"}));

    // Acknowledges only the middle line, Radio B. The book's order matches the strip's, so
    // active[1] is that alarm.
    QTest::mouseClick(Strip().Lines().at(1).ButtonAcknowledge, Qt::LeftButton);
    const std::vector<TAlarm> active = Book().Active();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_FALSE(active[0].acknowledged);
    EXPECT_TRUE(active[1].acknowledged);
    EXPECT_FALSE(active[2].acknowledged);
    EXPECT_TRUE(Strip().Lines().at(0).ButtonAcknowledge->isVisible());
    EXPECT_FALSE(Strip().Lines().at(1).ButtonAcknowledge->isVisible());

    Book().Clear(TAlarmKind::Silence, "Tower");
    Tick();
    // Clearing the oldest alarm moves the others up, so index 0 is now the acknowledged Radio B
    // line.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"10:40  Radio B: Устройство недоступно дольше 30 с",
                                                 "23:59  Индекс записей недоступен"}));
    EXPECT_FALSE(Strip().Lines().at(0).ButtonAcknowledge->isVisible()) << "acknowledged stays so";
    EXPECT_TRUE(Strip().Lines().at(1).ButtonAcknowledge->isVisible());
    // Lets the layout settle before box heights and the viewport are compared.
    QApplication::processEvents();
    EXPECT_EQ(Strip().Lines().at(0).box->height(), Strip().Lines().at(1).box->height())
        << "a line without its button is as high as one with it";
    EXPECT_GE(Strip().findChild<QScrollArea*>()->viewport()->height(), 2 * Strip().Lines().at(1).box->height())
        << "both lines whole";

    // Raised again after it cleared: a new alarm, to be acknowledged anew.
    Book().Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", At(11, 0), false});
    // The same kind and subject as the cleared alarm comes back as a third line at the end, not
    // acknowledged. It does not take the old line's place.
    Tick();
    ASSERT_EQ(Strip().Lines().size(), 3u);
    EXPECT_EQ(Shown().back(), "11:00  Tower: Нет передач 5 мин");
    EXPECT_TRUE(Strip().Lines().back().ButtonAcknowledge->isVisible());
}

TEST_F(AlarmStrip, ManyAlarmsScrollWithinFourLinesAndLeaveTheChannelsTheirRoom)
{
    // Seven alarms, which is more than kMostLines. Their subjects run from ch0 to ch6 and their
    // times from 09:00 to 09:06.
    for (int i = 0; i < 7; ++i)
        Book().Raise({TAlarmKind::WriteError, "ch" + std::to_string(i), "Ошибка записи: диск полон", At(9, i), false});
    Tick();
    QApplication::processEvents();
    ASSERT_EQ(Strip().Lines().size(), 7u);
    const int lineHeight = Strip().Lines().front().box->height();
    // The strip is capped at kMostLines lines, plus up to 4 pixels for frame and margins. For
    // example, with 24-pixel lines and kMostLines at 4, the height must lie between 96 and 100.
    EXPECT_LE(Strip().height(), TAlarmStrip::kMostLines * lineHeight + 4);
    EXPECT_GE(Strip().height(), TAlarmStrip::kMostLines * lineHeight);
    auto* lines = Strip().findChild<QScrollArea*>();
    ASSERT_NE(lines, nullptr);
    // A positive maximum means the seven lines do not fit the viewport, so the lines beyond the
    // cap are reached by scrolling.
    EXPECT_GT(lines->verticalScrollBar()->maximum(), 0) << "the rest is scrolled to";
    // Keeps the channel list usable even with the strip at its largest.
    EXPECT_GT(form->ScrollBoxChannels->height(), 40);
}

TEST_F(AlarmStrip, SubjectAndTextShowAsTyped)
{
    // Markup characters in both the subject and the text check that neither is read as rich text.
    Book().Raise({TAlarmKind::WriteError, "<b>Tower</b>", "Ошибка записи: <i>x</i> & y", At(9, 5), false});
    Tick();
    ASSERT_EQ(Strip().Lines().size(), 1u);
    // PlainText makes QLabel show the tags and the ampersand literally instead of rendering them.
    EXPECT_EQ(Strip().Lines().front().LabelText->textFormat(), Qt::PlainText);
    EXPECT_EQ(Shown().front(), "09:05  <b>Tower</b>: Ошибка записи: <i>x</i> & y");
}

} // namespace
