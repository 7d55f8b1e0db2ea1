// Channel rows: layout and anchors, the working and the error state, the
// level band, the deferred save, and the REC, VOX and SET buttons.
#include "MainWindowFixture.h"

#include "alarms/AlarmBook.h"
#include "dialogs/FormChannelParams.h"

#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QtTest/qtestspontaneevent.h>

#include <chrono>

namespace {

using ChannelIndicator = MainWindowFixture;

TEST_F(ChannelIndicator, ControlsSitWhereTheRowPutsThemAndFollowTheRightEdge)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    // A hidden panel gets its resize events only when it is shown.
    f.show();
    QApplication::processEvents();
    f.PanelChannels->resize(500, f.PanelChannels->height());
    TChannelIndicator& row = Row(1);
    const int y = 32;
    EXPECT_EQ(row.LabelName->geometry().topLeft(), QPoint(3, y + 2));
    EXPECT_EQ(row.LabelInfo->geometry().topLeft(), QPoint(3, y + 17));
    EXPECT_EQ(row.TrackBarLevel->geometry(), QRect(100, y + 5, 500 - 229, 20));
    EXPECT_EQ(row.LabelLevel->geometry().topLeft(), QPoint(500 - 129, y + 2));
    EXPECT_EQ(row.LabelThreshold->geometry().topLeft(), QPoint(500 - 129, y + 17));
    EXPECT_EQ(row.ButtonRec->geometry(), QRect(500 - 104, y + 4, 33, 24));
    EXPECT_EQ(row.ButtonVox->geometry(), QRect(500 - 71, y + 4, 34, 24));
    EXPECT_EQ(row.ButtonSet->geometry(), QRect(500 - 37, y + 4, 34, 24));
    EXPECT_EQ(row.PaintBoxFrame->geometry(), f.PanelChannels->rect());
    EXPECT_EQ(row.ButtonVox->toolTip(), QStringLiteral("Автоматическое включение записи по уровню сигнала"));
    EXPECT_EQ(row.TrackBarLevel->minimum(), -60);
    EXPECT_EQ(row.TrackBarLevel->maximum(), 0);
    // Only the slider takes the keyboard focus.
    EXPECT_EQ(row.ButtonRec->focusPolicy(), Qt::NoFocus);
    EXPECT_NE(row.TrackBarLevel->focusPolicy(), Qt::NoFocus);

    f.PanelChannels->resize(640, f.PanelChannels->height());
    EXPECT_EQ(row.TrackBarLevel->geometry(), QRect(100, y + 5, 640 - 229, 20));
    EXPECT_EQ(row.LabelThreshold->x(), 640 - 129);
    EXPECT_EQ(row.ButtonSet->x(), 640 - 37);
    EXPECT_EQ(row.LabelName->x(), 3);
    EXPECT_EQ(row.PaintBoxFrame->geometry(), f.PanelChannels->rect());

    // The window's width reaches the rows through the scrolling area.
    f.resize(800, 300);
    QApplication::processEvents();
    EXPECT_EQ(f.PanelChannels->width(), f.ScrollBoxChannels->viewport()->width());
    EXPECT_EQ(row.ButtonSet->x(), f.PanelChannels->width() - 37);
}

TEST_F(ChannelIndicator, FramesAreGreyAndNeighboursShareALine)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    f.PanelChannels->resize(480, f.PanelChannels->height());
    const QImage image = f.PanelChannels->grab().toImage();
    const QColor grey(144, 144, 144);
    const int w = f.PanelChannels->width();
    for (int y : {0, 32, 64})
        EXPECT_EQ(image.pixelColor(w / 2 - 60, y), grey) << "y " << y;
    for (int x : {0, w - 1})
        EXPECT_EQ(image.pixelColor(x, 48), grey) << "x " << x;
    EXPECT_NE(image.pixelColor(w / 2 - 60, 31), grey);
    EXPECT_NE(image.pixelColor(w / 2 - 60, 33), grey);
}

TEST_F(ChannelIndicator, MissingDeviceShowsTheErrorStateAndErrChangesNothing)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "lost", "Radio Z");
        AddChannel(conf, "fine", "Radio A").recVox = true;
    });
    MakeForm();
    Tick();
    TChannelIndicator& row = Row(0);
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("ERR"));
    EXPECT_EQ(row.ButtonRec->palette().color(QPalette::ButtonText), QColor(255, 0, 0));
    EXPECT_EQ(row.ButtonRec->toolTip(),
              QStringLiteral("Ошибка инициализации устройства. Возможно устройтва нет в системе."));
    EXPECT_TRUE(row.ButtonRec->isEnabled());
    EXPECT_FALSE(row.LabelName->isEnabled());
    EXPECT_EQ(row.LabelName->text(), QStringLiteral("lost"));
    EXPECT_FALSE(row.TrackBarLevel->isEnabled());
    EXPECT_EQ(row.TrackBarLevel->selEnd(), -60);
    EXPECT_FALSE(row.ButtonVox->isEnabled());
    EXPECT_FALSE(row.ButtonVox->isChecked());

    // The working row beside it.
    EXPECT_EQ(Row(1).ButtonRec->text(), QStringLiteral("REC"));
    EXPECT_EQ(Row(1).ButtonRec->palette().color(QPalette::ButtonText), QColor(159, 0, 0));
    EXPECT_TRUE(Row(1).ButtonVox->isChecked());

    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_FALSE(row.ButtonRec->isChecked());
    EXPECT_FALSE(Recorder(0).manualRec);
    Tick();
    EXPECT_FALSE(row.ButtonRec->isChecked());
    EXPECT_FALSE(Recorder(0).recording);
    EXPECT_TRUE(FilesUnder("rec").empty());

    // Bound to a device that works, the row comes back to REC in dark red.
    Recorder(0).conf->deviceName = "Radio B";
    Recorder(0).Bind();
    Tick();
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("REC"));
    EXPECT_EQ(row.ButtonRec->palette().color(QPalette::ButtonText), QColor(159, 0, 0));
    EXPECT_TRUE(row.ButtonRec->toolTip().isEmpty());
    EXPECT_TRUE(row.LabelName->isEnabled());
    EXPECT_TRUE(row.TrackBarLevel->isEnabled());
    EXPECT_TRUE(row.ButtonVox->isEnabled());

    // Away again: ERR brings its hint back.
    Recorder(0).conf->deviceName = "Radio Z";
    Recorder(0).Bind();
    Tick();
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("ERR"));
    EXPECT_EQ(row.ButtonRec->toolTip(), QString::fromUtf8(TChannelIndicator::kErrorHint));
}

TEST_F(ChannelIndicator, LostDeviceShowsWhyWithItsNameAsTypedAndComesBackByItself)
{
    fake.deviceNames = {"<b>x</b>"};
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "<b>x</b>").recVox = true; });
    MakeForm();
    Tick();
    TChannelIndicator& row = Row(0);
    ASSERT_EQ(row.ButtonRec->text(), QStringLiteral("REC"));

    fake.failedStreams.insert(fake.HandleOf(0));
    fake.failStart.insert(0);
    EXPECT_THROW(Channels().Tick(), std::runtime_error);
    row.Refresh();
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("ERR"));
    const QString tip = row.ButtonRec->toolTip();
    EXPECT_EQ(tip, QStringLiteral("<p>Device lost: &lt;b&gt;x&lt;/b&gt; (capture stream ended)</p>"));
    QTextDocument shown;
    shown.setHtml(tip);
    EXPECT_EQ(shown.toPlainText(), QStringLiteral("Device lost: <b>x</b> (capture stream ended)"));
    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_FALSE(Recorder(0).manualRec) << "no REC on a lost device";

    fake.failStart.erase(0);
    using namespace std::chrono;
    const int64_t retry =
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + TRecDevices::kRetryMs;
    Channels().Tick(retry);
    row.Refresh();
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("REC"));
    EXPECT_TRUE(row.ButtonRec->toolTip().isEmpty());
    EXPECT_TRUE(row.ButtonVox->isChecked());
}

TEST_F(ChannelIndicator, WheelOverARowScrollsTheListAndMovesTheThresholdOnlyWithFocus)
{
    WriteSettings([](TConf& conf) {
        for (int i = 0; i < 12; ++i)
            AddChannel(conf, "ch" + std::to_string(i), "Radio A").level = -30;
    });
    TMainWindow& f = MakeForm();
    f.resize(500, 200);
    f.show();
    QApplication::setActiveWindow(&f);
    QApplication::processEvents();
    QScrollBar* bar = f.ScrollBoxChannels->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "twelve rows do not fit";
    TSelTrackBar* slider = Row(1).TrackBarLevel;
    const auto wheelDown = [slider] {
        const QPointF at = slider->rect().center();
        QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As from the mouse: only such wheel events travel on to the parents.
        QSpontaneKeyEvent::setSpontaneous(&event);
        QApplication::instance()->notify(slider, &event);
    };

    wheelDown();
    EXPECT_GT(bar->value(), 0) << "the list scrolled";
    EXPECT_EQ(slider->value(), -30);
    EXPECT_EQ(Recorder(1).conf->level, -30);
    EXPECT_EQ(Config().saveCountdown, 0) << "nothing to save";

    // With the keyboard focus the slider is the user's target: 3 dB a notch.
    slider->setFocus();
    ASSERT_TRUE(slider->hasFocus());
    const int scrolled = bar->value();
    wheelDown();
    EXPECT_EQ(slider->value(), -33);
    EXPECT_EQ(Recorder(1).conf->level, -33);
    EXPECT_EQ(Config().saveCountdown, 200);
    EXPECT_EQ(bar->value(), scrolled);
}

// How far apart two colours are: the largest difference of one component.
int ColourDistance(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Whether some pixel of `image` is within a few steps of `colour`.
bool HasColour(const QImage& image, const QColor& colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (ColourDistance(image.pixelColor(x, y), colour) <= 8)
                return true;
    return false;
}

TEST_F(ChannelIndicator, PressedRecAndVoxStandOutAndKeepTheirCaptionColours)
{
    fake.deviceNames = {"Radio A"};
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "lost", "USB Audio");
    });
    TMainWindow& f = MakeForm();
    f.show();
    Tick();
    TChannelIndicator& row = Row(0);
    for (QPushButton* button : {row.ButtonRec, row.ButtonVox}) {
        SCOPED_TRACE(button->text().toStdString());
        button->setChecked(false);
        const QImage released = button->grab().toImage();
        button->setChecked(true);
        const QImage pressed = button->grab().toImage();
        ASSERT_EQ(released.size(), pressed.size());
        int differing = 0;
        for (int y = 0; y < released.height(); ++y)
            for (int x = 0; x < released.width(); ++x)
                if (ColourDistance(released.pixelColor(x, y), pressed.pixelColor(x, y)) > 40)
                    ++differing;
        EXPECT_GT(differing, released.width() * released.height() / 2) << "pressed must look pressed at a glance";
        if (button == row.ButtonRec) {
            EXPECT_TRUE(HasColour(released, QColor(159, 0, 0)));
            EXPECT_TRUE(HasColour(pressed, QColor(159, 0, 0)));
        }
        button->setChecked(false);
    }
    Row(1).Refresh();
    ASSERT_EQ(Row(1).ButtonRec->text(), QStringLiteral("ERR"));
    EXPECT_TRUE(HasColour(Row(1).ButtonRec->grab().toImage(), QColor(255, 0, 0)));
}

// Pixels of the band colour along the slider's middle row.
int BandPixels(TSelTrackBar* slider)
{
    const QImage image = slider->grab().toImage();
    const QColor band = slider->palette().color(QPalette::Active, QPalette::Highlight);
    const QRect rect = slider->bandRect();
    const int y = rect.isEmpty() ? slider->height() / 2 : rect.center().y();
    int count = 0;
    for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) == band)
            ++count;
    return count;
}

TEST_F(ChannelIndicator, LevelShowsInTheLabelAndAsABandFromTheLeftEnd)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A").level = -30; });
    TMainWindow& f = MakeForm();
    f.PanelChannels->resize(600, f.PanelChannels->height());
    TChannelIndicator& row = Row(0);
    struct Case {
        int16_t peak;
        const char* label;
        int selEnd;
    };
    for (const Case c : {Case{0, "-60", -60}, Case{32767, "0", 0}, Case{1036, "-30", -30}}) {
        SCOPED_TRACE(c.label);
        Tick(c.peak);
        Tick(c.peak);
        EXPECT_EQ(row.LabelLevel->text(), QString::fromLatin1(c.label));
        EXPECT_EQ(row.LabelThreshold->text(), QStringLiteral("-30"));
        EXPECT_EQ(row.TrackBarLevel->selEnd(), c.selEnd);
        const int width = row.TrackBarLevel->width();
        const int pixels = BandPixels(row.TrackBarLevel);
        if (c.selEnd == -60) {
            EXPECT_EQ(pixels, 0);
        } else if (c.selEnd == 0) {
            EXPECT_GT(pixels, width * 8 / 10) << "a full-scale signal fills the track";
        } else {
            EXPECT_GT(pixels, width * 3 / 10);
            EXPECT_LT(pixels, width * 6 / 10);
        }
    }
}

TEST_F(ChannelIndicator, ThresholdIsLimitedToTheSliderWhenTheRowIsMade)
{
    struct Case {
        int stored;
        int position;
        int kept;
        int countdown;
    };
    for (const Case c : {Case{-75, -60, -60, 200}, Case{-20, -20, -20, 200}, Case{0, 0, 0, 0}, Case{5, 0, 5, 0}}) {
        SCOPED_TRACE(c.stored);
        WriteSettings([&](TConf& conf) { AddChannel(conf, "one", "Radio A").level = c.stored; });
        StartForm();
        EXPECT_EQ(Row(0).TrackBarLevel->value(), c.position);
        EXPECT_EQ(Config().ChannelAt(0)->level, c.kept);
        EXPECT_EQ(Config().saveCountdown, c.countdown);
        Tick();
        EXPECT_EQ(Row(0).LabelThreshold->text(), QString::number(c.kept));
        CloseForm();
        fs::remove(dir / "settings.ini");
    }
}

TEST_F(ChannelIndicator, SliderMoveIsSavedAfter199RowRefreshes)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A").level = -20; });
    MakeForm();
    const std::string before = SettingsText();
    QTest::keyClick(Row(0).TrackBarLevel, Qt::Key_Left); // -21
    EXPECT_EQ(Config().ChannelAt(0)->level, -21);
    EXPECT_EQ(Config().saveCountdown, 200);
    EXPECT_EQ(TicksUntilSaved(before, 300), 199);
    EXPECT_EQ(LoadSaved()->ChannelAt(0)->level, -21);
    EXPECT_EQ(Config().saveCountdown, 1);
    Tick();
    EXPECT_EQ(Config().saveCountdown, 0);
    EXPECT_EQ(Row(0).LabelThreshold->text(), QStringLiteral("-21"));
}

TEST_F(ChannelIndicator, VoxIsSavedAfter59RowRefreshes)
{
    struct Case {
        int channels;
        int ticks;
    };
    for (const Case c : {Case{1, 59}, Case{3, 20}}) {
        SCOPED_TRACE(c.channels);
        WriteSettings([&](TConf& conf) {
            for (int i = 0; i < c.channels; ++i)
                AddChannel(conf, "ch" + std::to_string(i), "Radio A");
        });
        MakeForm();
        const std::string before = SettingsText();
        QTest::mouseClick(Row(0).ButtonVox, Qt::LeftButton);
        EXPECT_TRUE(Recorder(0).voxEnabled);
        EXPECT_TRUE(Config().ChannelAt(0)->recVox);
        EXPECT_EQ(TicksUntilSaved(before, 100), c.ticks);
        EXPECT_TRUE(LoadSaved()->ChannelAt(0)->recVox);
        CloseForm();
        fs::remove(dir / "settings.ini");
    }
}

TEST_F(ChannelIndicator, RecStartsAManualFileAtTheNextBlockAndReleaseFinishesIt)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    MakeForm();
    TChannelIndicator& row = Row(0);
    Tick();
    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_TRUE(Recorder(0).manualRec);
    EXPECT_FALSE(Recorder(0).recording);
    Tick(); // silence: a manual recording does not care
    EXPECT_TRUE(Recorder(0).recording);
    EXPECT_TRUE(row.ButtonRec->isChecked());
    std::vector<std::string> files = FilesUnder("rec");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".tmp");

    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_FALSE(Recorder(0).manualRec);
    EXPECT_FALSE(Recorder(0).recording);
    files = FilesUnder("rec");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".wav");
    EXPECT_EQ(Config().saveCountdown, 0) << "manual recording is not configuration";
}

TEST_F(ChannelIndicator, VoxOffEndsAVoiceRecordingButNotAManualOne)
{
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual);
        WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A").recVox = true; });
        MakeForm();
        TChannelIndicator& row = Row(0);
        if (manual)
            QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
        Tick(20000);
        Tick(20000);
        ASSERT_TRUE(Recorder(0).recording);
        ASSERT_TRUE(row.ButtonVox->isChecked());

        QTest::mouseClick(row.ButtonVox, Qt::LeftButton);

        EXPECT_FALSE(Recorder(0).voxEnabled);
        EXPECT_FALSE(Config().ChannelAt(0)->recVox);
        EXPECT_EQ(Config().saveCountdown, 60);
        EXPECT_EQ(Recorder(0).recording, manual);
        const std::vector<std::string> files = FilesUnder("rec");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::path(files[0]).extension(), manual ? ".tmp" : ".wav");
        CloseForm();
        fs::remove_all(dir / "rec");
        fs::remove(dir / "settings.ini");
    }
}

TEST_F(ChannelIndicator, RemoteChangesShowAtTheNextRefresh)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    MakeForm();
    Tick();
    Config().ChannelAt(0)->info = "tower 2";
    Config().ChannelAt(0)->name = "renamed";
    Recorder(0).voxEnabled = true;
    Recorder(0).manualRec = true;
    Tick();
    EXPECT_EQ(Row(0).LabelInfo->text(), QStringLiteral("tower 2"));
    EXPECT_EQ(Row(0).LabelName->text(), QStringLiteral("renamed"));
    EXPECT_TRUE(Row(0).ButtonVox->isChecked());
    EXPECT_TRUE(Row(0).ButtonRec->isChecked());
}

TEST_F(ChannelIndicator, SetOpensTheChannelDialogAndIsReleasedAfterwards)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    MakeForm();
    TChannelIndicator& row = Row(0);
    bool pressedWhileOpen = false;
    TRecChannel* given = nullptr;
    ModalAnswer answer([&](QWidget* w) {
        auto* dialog = qobject_cast<TFormChannelParams*>(w);
        ASSERT_NE(dialog, nullptr);
        // The recorder whose record the dialog shows.
        for (const auto& recorder : scope.program.Channels()->recChannels)
            if (recorder->conf->name == dialog->Channel().name)
                given = recorder.get();
        pressedWhileOpen = row.ButtonSet->isChecked();
        dialog->reject();
    });
    QTest::mouseClick(row.ButtonSet, Qt::LeftButton);
    EXPECT_EQ(answer.seen, 1);
    EXPECT_EQ(given, &Recorder(0));
    EXPECT_TRUE(pressedWhileOpen);
    EXPECT_FALSE(row.ButtonSet->isChecked());
}

// A tick that runs while the dialog is still open may carry out a deletion
// and so destroy the row whose SET button opened it.
TEST_F(ChannelIndicator, RowDestroyedWhileItsDialogIsOpenIsSafe)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    ModalAnswer answer([&](QWidget* w) {
        Recorder(0).deleteRequested = true;
        Tick();
        static_cast<QDialog*>(w)->reject();
    });
    QTest::mouseClick(Row(0).ButtonSet, Qt::LeftButton);
    EXPECT_EQ(answer.seen, 1);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(Channels().indicators.size(), 1u);
    Tick();
    EXPECT_EQ(Row(0).LabelName->text(), QStringLiteral("two"));
    // Only the remaining row's controls are left on the panel.
    EXPECT_EQ(f.PanelChannels->findChildren<QPushButton*>().size(), 3);
}

// The hint as the user reads it: the rich text's lines.
std::string HintLines(const QWidget* w)
{
    QTextDocument shown;
    shown.setHtml(w->toolTip());
    return shown.toPlainText().toStdString();
}

TEST_F(ChannelIndicator, AlarmMarksItsRowWithTheTextsInTheHintRedUntilAcknowledged)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "Tower", "Radio A");
        AddChannel(conf, "Base", "Radio B");
    });
    TMainWindow& f = MakeForm();
    f.show();
    QApplication::processEvents();
    TAlarmBook& book = *scope.program.Alarms();
    Tick();
    for (int i : {0, 1}) {
        EXPECT_FALSE(Row(i).LabelAlarm->isVisible());
        EXPECT_EQ(Row(i).LabelName->geometry(), QRect(3, i * 32 + 2, 95, Row(i).LabelName->height()));
    }

    book.Raise({TAlarmKind::Silence, "Tower", "Нет передач 5 мин", 1000, false});
    book.Raise({TAlarmKind::WriteError, "Tower", "Ошибка записи: <disk> & full", 1001, false});
    // Not a channel's: a device and a folder that happen to share the name.
    book.Raise({TAlarmKind::DeviceLost, "Base", "Устройство недоступно дольше 30 с", 1002, false});
    book.Raise({TAlarmKind::LowSpace, "Base", "Свободно меньше 100 МБ", 1003, false});
    Tick();

    TChannelIndicator& row = Row(0);
    ASSERT_TRUE(row.LabelAlarm->isVisible());
    EXPECT_EQ(row.LabelAlarm->text(), QStringLiteral("●"));
    EXPECT_EQ(row.LabelAlarm->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(HintLines(row.LabelAlarm), "Нет передач 5 мин\nОшибка записи: <disk> & full");
    EXPECT_EQ(row.LabelName->toolTip(), row.LabelAlarm->toolTip());
    EXPECT_EQ(row.LabelAlarm->x(), 3);
    EXPECT_GE(row.LabelName->x(), row.LabelAlarm->geometry().right()) << "the mark is left of the name";
    EXPECT_EQ(row.LabelName->geometry().right(), 3 + 95 - 1) << "and the name keeps its right edge";
    EXPECT_FALSE(Row(1).LabelAlarm->isVisible());
    EXPECT_TRUE(Row(1).LabelName->toolTip().isEmpty());

    // Red while one of them still waits for a person; grey once both are seen.
    book.Acknowledge(TAlarmKind::Silence, "Tower", "window");
    Tick();
    EXPECT_EQ(row.LabelAlarm->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    book.Acknowledge(TAlarmKind::WriteError, "Tower", "window");
    Tick();
    EXPECT_TRUE(row.LabelAlarm->isVisible());
    EXPECT_EQ(row.LabelAlarm->palette().color(QPalette::WindowText), QColor(144, 144, 144));

    book.Clear(TAlarmKind::Silence, "Tower");
    Tick();
    EXPECT_EQ(HintLines(row.LabelName), "Ошибка записи: <disk> & full");
    book.Clear(TAlarmKind::WriteError, "Tower");
    Tick();
    EXPECT_FALSE(row.LabelAlarm->isVisible());
    EXPECT_TRUE(row.LabelAlarm->toolTip().isEmpty());
    EXPECT_TRUE(row.LabelName->toolTip().isEmpty());
    EXPECT_EQ(row.LabelName->geometry(), QRect(3, 2, 95, row.LabelName->height()));
}

TEST_F(ChannelIndicator, RenamedChannelLeavesTheOldNamesAlarmBehind)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "Tower", "Radio A"); });
    MakeForm();
    TAlarmBook& book = *scope.program.Alarms();
    book.Raise({TAlarmKind::Dead, "Tower", "Нет сигнала на входе 5 мин", 1000, false});
    Tick();
    ASSERT_FALSE(Row(0).LabelAlarm->isHidden());
    // A remote client renames it; the book is the same until the monitor's step.
    Config().ChannelAt(0)->name = "Mast";
    Tick();
    EXPECT_TRUE(Row(0).LabelAlarm->isHidden());
    EXPECT_TRUE(Row(0).LabelName->toolTip().isEmpty());
}

} // namespace
