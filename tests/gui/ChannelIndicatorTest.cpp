// Channel rows: layout and anchors, the working and the error state, the
// level band, the deferred save, and the REC, VOX and SET buttons.
#include "MainWindowFixture.h"

#include "alarms/AlarmBook.h"
#include "support/CaughtLog.h"
#include "ui/ErrorBox.h"
#include "dialogs/FormChannelParams.h"

#include <QImage>
#include <QScrollBar>
#include <QWheelEvent>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QtTest/qtestspontaneevent.h>

#include <chrono>
#include <regex>

namespace {

// The text with every time of day ("14:02:10") written as "hh:mm:ss".
std::string WithoutTimes(const std::string& text)
{
    // Compiled once and shared by every call. It matches any three pairs of digits joined by
    // colons, whether or not they form a valid time.
    static const std::regex time("[0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(text, time, "hh:mm:ss");
}

// The hint as the user reads it: the rich text's lines.
std::string HintLines(const QWidget* w)
{
    QTextDocument shown;
    // The tooltip is parsed as HTML and then read back as plain text. Entities such as &lt; come
    // back as "<", and paragraph breaks become newlines.
    shown.setHtml(w->toolTip());
    return shown.toPlainText().toStdString();
}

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
    // The panel is resized directly, and the controls anchored to the right follow its width. At
    // 500 the slider is 249 wide, the level labels sit at 351, REC at 396, VOX at 429 and SET at
    // 463.
    f.PanelChannels->resize(500, f.PanelChannels->height());
    TChannelIndicator& row = Row(1);
    // Row(1) begins one row height down, at 32 pixels, so every expected position is offset by y.
    const int y = 32;
    EXPECT_EQ(row.LabelName->geometry().topLeft(), QPoint(3, y + 2));
    EXPECT_EQ(row.LabelInfo->geometry().topLeft(), QPoint(3, y + 17));
    EXPECT_EQ(row.TrackBarLevel->geometry(), QRect(100, y + 5, 500 - 251, 20));
    EXPECT_EQ(row.LabelLevel->geometry().topLeft(), QPoint(500 - 149, y + 2));
    EXPECT_EQ(row.LabelThreshold->geometry().topLeft(), QPoint(500 - 149, y + 17));
    EXPECT_EQ(row.ButtonRec->geometry(), QRect(500 - 104, y + 4, 33, 24));
    EXPECT_EQ(row.ButtonVox->geometry(), QRect(500 - 71, y + 4, 34, 24));
    EXPECT_EQ(row.ButtonSet->geometry(), QRect(500 - 37, y + 4, 34, 24));
    // Every row's frame widget covers the whole panel, not just its own row.
    EXPECT_EQ(row.PaintBoxFrame->geometry(), f.PanelChannels->rect());
    EXPECT_EQ(row.ButtonVox->toolTip(), QStringLiteral("Автоматическое включение записи по уровню сигнала"));
    EXPECT_EQ(row.TrackBarLevel->minimum(), -60);
    EXPECT_EQ(row.TrackBarLevel->maximum(), 0);
    // The buttons are reached by Tab but a click leaves the focus where it is.
    EXPECT_EQ(row.ButtonRec->focusPolicy(), Qt::TabFocus);
    // The slider must accept focus, since the wheel and the arrow keys change the threshold only
    // while it holds focus.
    EXPECT_NE(row.TrackBarLevel->focusPolicy(), Qt::NoFocus);

    // Widening the panel to 640 moves only the controls anchored to the right and stretches the
    // slider; the name stays at x 3.
    f.PanelChannels->resize(640, f.PanelChannels->height());
    EXPECT_EQ(row.TrackBarLevel->geometry(), QRect(100, y + 5, 640 - 251, 20));
    EXPECT_EQ(row.LabelThreshold->x(), 640 - 149);
    EXPECT_EQ(row.ButtonSet->x(), 640 - 37);
    EXPECT_EQ(row.LabelName->x(), 3);
    EXPECT_EQ(row.PaintBoxFrame->geometry(), f.PanelChannels->rect());

    // The window's width reaches the rows through the scrolling area.
    f.resize(800, 300);
    QApplication::processEvents();
    // The panel takes the viewport's width, so the offsets from the right edge follow the window.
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
    // The grey lines sit at y 0, 32 and 64. A border between two rows is drawn once and shared by
    // both.
    for (int y : {0, 32, 64})
        EXPECT_EQ(image.pixelColor(w / 2 - 60, y), grey) << "y " << y;
    for (int x : {0, w - 1})
        EXPECT_EQ(image.pixelColor(x, 48), grey) << "x " << x;
    // The pixels just above and below the shared line are not grey, which shows the line is one
    // pixel thick.
    EXPECT_NE(image.pixelColor(w / 2 - 60, 31), grey);
    EXPECT_NE(image.pixelColor(w / 2 - 60, 33), grey);
}

TEST_F(ChannelIndicator, MissingDeviceShowsTheErrorStateAndErrChangesNothing)
{
    WriteSettings([](TConf& conf) {
        // "Radio Z" is the device this test treats as missing, while "Radio A" works. The second
        // channel has VOX on for comparison.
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
    // -60 is the slider's minimum, so the band of a row in error is empty.
    EXPECT_EQ(row.TrackBarLevel->selEnd(), -60);
    EXPECT_FALSE(row.ButtonVox->isEnabled());
    EXPECT_FALSE(row.ButtonVox->isChecked());

    // The working row beside it.
    EXPECT_EQ(Row(1).ButtonRec->text(), QStringLiteral("REC"));
    EXPECT_EQ(Row(1).ButtonRec->palette().color(QPalette::ButtonText), QColor(159, 0, 0));
    EXPECT_TRUE(Row(1).ButtonVox->isChecked());

    // A click on ERR neither checks the button nor requests a manual recording. The following tick
    // starts nothing and writes no file.
    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_FALSE(row.ButtonRec->isChecked());
    EXPECT_FALSE(Recorder(0).manualRec);
    Tick();
    EXPECT_FALSE(row.ButtonRec->isChecked());
    EXPECT_FALSE(Recorder(0).recording);
    EXPECT_TRUE(FilesUnder("rec").empty());

    // Bound to a device that works, the row comes back to REC in dark red.
    Recorder(0).conf->deviceName = "Radio B";
    // Bind re-reads the device name from the configuration. The next tick then shows the row in
    // its working state again.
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
    // kErrorHint is the same text as the literal checked earlier, so the hint comes back
    // unchanged.
    EXPECT_EQ(row.ButtonRec->toolTip(), QString::fromUtf8(TChannelIndicator::kErrorHint));
}

TEST_F(ChannelIndicator, LostDeviceShowsWhyWithItsNameAsTypedAndComesBackByItself)
{
    // A device name containing markup checks that the lost-device hint escapes the name and does
    // not render it.
    fake.deviceNames = {"<b>x</b>"};
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "<b>x</b>").recVox = true; });
    MakeForm();
    Tick();
    TChannelIndicator& row = Row(0);
    ASSERT_EQ(row.ButtonRec->text(), QStringLiteral("REC"));

    fake.failedStreams.insert(fake.HandleOf(0));
    fake.failStart.insert(0);
    // A failed stream whose restart also fails makes the channels' tick throw. The row is then
    // refreshed directly, since no window tick ran.
    EXPECT_THROW(Channels().Tick(), std::runtime_error);
    row.Refresh();
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("ERR"));
    const QString tip = row.ButtonRec->toolTip();
    // In the raw tooltip the name appears as &lt;b&gt;, so the rich-text hint shows the name as
    // typed and not in bold.
    EXPECT_TRUE(tip.startsWith(QStringLiteral("<p>Устройство «&lt;b&gt;x&lt;/b&gt;» потеряно в "))) << tip.toStdString();
    QTextDocument shown;
    shown.setHtml(tip);
    EXPECT_EQ(WithoutTimes(shown.toPlainText().toStdString()),
              "Устройство «<b>x</b>» потеряно в hh:mm:ss (capture stream ended); каналы: one");
    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_FALSE(Recorder(0).manualRec) << "no REC on a lost device";

    fake.failStart.erase(0);
    using namespace std::chrono;
    const int64_t retry =
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + TRecDevices::kRetryMs;
    // With restarts allowed again, a tick stamped kRetryMs after now counts as due for a retry.
    // The row returns to REC with no hint, and its VOX setting is kept.
    Channels().Tick(retry);
    row.Refresh();
    EXPECT_EQ(row.ButtonRec->text(), QStringLiteral("REC"));
    EXPECT_TRUE(row.ButtonRec->toolTip().isEmpty());
    EXPECT_TRUE(row.ButtonVox->isChecked());
}

TEST_F(ChannelIndicator, WheelOverARowScrollsTheListAndMovesTheThresholdOnlyWithFocus)
{
    WriteSettings([](TConf& conf) {
        // Twelve rows in a 200-pixel window are more than fit, so the list gets a scroll range.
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
    // Sends one notch of wheel movement down (-120) to the slider through the application, as a
    // real wheel event would arrive.
    const auto wheelDown = [slider] {
        const QPointF at = slider->rect().center();
        QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As from the mouse: only such wheel events travel on to the parents.
        QSpontaneKeyEvent::setSpontaneous(&event);
        QApplication::instance()->notify(slider, &event);
    };

    wheelDown();
    // Without focus the slider passes the wheel on. The list scrolls, the threshold stays at -30,
    // and no save is queued.
    EXPECT_GT(bar->value(), 0) << "the list scrolled";
    EXPECT_EQ(slider->value(), -30);
    EXPECT_EQ(Recorder(1).conf->level, -30);
    EXPECT_EQ(Config().saveCountdown, 0) << "nothing to save";

    // With the keyboard focus the slider is the user's target: 3 dB a notch.
    slider->setFocus();
    ASSERT_TRUE(slider->hasFocus());
    const int scrolled = bar->value();
    wheelDown();
    // With focus, one notch takes the threshold from -30 to -33. It is written to the channel's
    // settings and queues a save with a countdown of 200.
    EXPECT_EQ(slider->value(), -33);
    EXPECT_EQ(Recorder(1).conf->level, -33);
    EXPECT_EQ(Config().saveCountdown, 200);
    // The unchanged scroll value shows that the slider kept the event for itself.
    EXPECT_EQ(bar->value(), scrolled);
}

// How far apart two colours are: the largest difference of one component.
int ColourDistance(const QColor& a, const QColor& b)
{
    // For example, (159, 0, 0) and (150, 5, 0) are 9 apart, because red differs the most.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Whether some pixel of `image` is within a few steps of `colour`.
bool HasColour(const QImage& image, const QColor& colour)
{
    // Returns at the first pixel within 8 of the colour, so a miss scans the whole image.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (ColourDistance(image.pixelColor(x, y), colour) <= 8)
                return true;
    return false;
}

TEST_F(ChannelIndicator, PressedRecAndVoxStandOutAndKeepTheirCaptionColours)
{
    // The fake knows only "Radio A", so the second channel, on "USB Audio", is shown as ERR.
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
        // Over half the pixels must change by more than 40 in some colour component between the
        // two states.
        EXPECT_GT(differing, released.width() * released.height() / 2) << "pressed must look pressed at a glance";
        // The REC caption stays dark red whether the button is pressed or not. The row in error
        // shows bright red instead.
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
    // The expected band colour depends on whether the band is hot. Only exact matches on one pixel
    // row are counted, so frame and handle pixels are left out.
    const QColor band =
        slider->hot() ? TSelTrackBar::kHotColor : slider->palette().color(QPalette::Active, QPalette::Highlight);
    const QRect rect = slider->bandRect();
    // An empty band has no centre, so the middle of the slider is sampled instead.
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
    // Peaks map to decibels of full scale. 0 gives the floor of -60, 32767 gives 0, and 1036 gives
    // 20·log10(1036/32767) ≈ -30.
    for (const Case c : {Case{0, "-60", -60}, Case{32767, "0", 0}, Case{1036, "-30", -30}}) {
        SCOPED_TRACE(c.label);
        Tick(c.peak);
        Tick(c.peak);
        EXPECT_EQ(row.LabelLevel->text(), QString::fromLatin1(c.label) + QStringLiteral(" дБ"));
        EXPECT_EQ(row.LabelThreshold->text(), QStringLiteral("-30 дБ"));
        EXPECT_EQ(row.TrackBarLevel->selEnd(), c.selEnd);
        const int width = row.TrackBarLevel->width();
        const int pixels = BandPixels(row.TrackBarLevel);
        // Checks the band's width in pixels. At -60 there is none, at 0 it is over 80% of the
        // slider, and at -30, halfway along the -60 to 0 scale, it is between 30% and 60%.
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
    // A stored -75 is below the slider, so it is pulled up to -60 and queued for saving. A stored
    // 5 puts the slider at its top of 0, yet 5 is kept in the settings with no save.
    for (const Case c : {Case{-75, -60, -60, 200}, Case{-20, -20, -20, 200}, Case{0, 0, 0, 0}, Case{5, 0, 5, 0}}) {
        SCOPED_TRACE(c.stored);
        WriteSettings([&](TConf& conf) { AddChannel(conf, "one", "Radio A").level = c.stored; });
        StartForm();
        EXPECT_EQ(Row(0).TrackBarLevel->value(), c.position);
        EXPECT_EQ(Config().ChannelAt(0)->level, c.kept);
        EXPECT_EQ(Config().saveCountdown, c.countdown);
        Tick();
        EXPECT_EQ(Row(0).LabelThreshold->text(), QString::number(c.kept) + QStringLiteral(" дБ"));
        // Each case closes the form and deletes the settings file, so the next case starts fresh.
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
    // The countdown starts at 200 and the file is written on the 199th refresh, which leaves the
    // countdown at 1. The next tick brings it to 0.
    EXPECT_EQ(TicksUntilSaved(before, 300), 199);
    EXPECT_EQ(LoadSaved()->ChannelAt(0)->level, -21);
    EXPECT_EQ(Config().saveCountdown, 1);
    Tick();
    EXPECT_EQ(Config().saveCountdown, 0);
    EXPECT_EQ(Row(0).LabelThreshold->text(), QStringLiteral("-21 дБ"));
}

TEST_F(ChannelIndicator, VoxIsSavedAfter59RowRefreshes)
{
    struct Case {
        int channels;
        int ticks;
    };
    // The VOX save starts at 60 and counts down once per row refresh. With one row that takes 59
    // ticks, like the threshold's 200 taking 199. With three rows refreshed per tick it takes 60/3
    // = 20 ticks.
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
        // The form and the settings are reset so that each channel count starts from the same
        // state.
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
    // The click only requests a recording. The file starts at the next block, which arrives with
    // the following tick.
    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    EXPECT_TRUE(Recorder(0).manualRec);
    EXPECT_FALSE(Recorder(0).recording);
    Tick(); // silence: a manual recording does not care
    EXPECT_TRUE(Recorder(0).recording);
    EXPECT_TRUE(row.ButtonRec->isChecked());
    std::vector<std::string> files = FilesUnder("rec");
    ASSERT_EQ(files.size(), 1u);
    // A recording in progress is written as .tmp and becomes .wav once it is finished.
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
        // A peak of 20000 is far above the default threshold, so VOX starts a recording even when
        // no manual one was requested.
        Tick(20000);
        Tick(20000);
        ASSERT_TRUE(Recorder(0).recording);
        ASSERT_TRUE(row.ButtonVox->isChecked());

        // Turning VOX off queues a save with a countdown of 60. It finishes a voice recording,
        // which becomes .wav, but leaves a manual one running as .tmp.
        QTest::mouseClick(row.ButtonVox, Qt::LeftButton);

        EXPECT_FALSE(Recorder(0).voxEnabled);
        EXPECT_FALSE(Config().ChannelAt(0)->recVox);
        EXPECT_EQ(Config().saveCountdown, 60);
        EXPECT_EQ(Recorder(0).recording, manual);
        const std::vector<std::string> files = FilesUnder("rec");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::path(files[0]).extension(), manual ? ".tmp" : ".wav");
        CloseForm();
        // The recordings and the settings are removed so that the second case begins with no
        // files.
        fs::remove_all(dir / "rec");
        fs::remove(dir / "settings.ini");
    }
}

TEST_F(ChannelIndicator, RemoteChangesShowAtTheNextRefresh)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    MakeForm();
    Tick();
    // The configuration and the recorder are changed directly, with no control involved. The row
    // must pick all of it up at the next tick.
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
    // Runs when the modal dialog opens. It records which recorder the dialog edits and whether SET
    // was still pressed, then dismisses the dialog.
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
    // SET is held down while the dialog is open and released once it closes.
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
        // Inside the modal dialog a deletion is requested and carried out by a tick. This destroys
        // row 0 while its SET click is still being handled.
        Recorder(0).deleteRequested = true;
        Tick();
        static_cast<QDialog*>(w)->reject();
    });
    QTest::mouseClick(Row(0).ButtonSet, Qt::LeftButton);
    EXPECT_EQ(answer.seen, 1);
    // Deleting the widgets queued with deleteLater lets the test see the rows as they stand
    // afterwards.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(Channels().indicators.size(), 1u);
    Tick();
    // The remaining row is now "two", rebuilt at the top of the panel.
    EXPECT_EQ(Row(0).LabelName->text(), QStringLiteral("two"));
    // Only the remaining row's controls are left on the panel.
    EXPECT_EQ(f.PanelChannels->findChildren<QPushButton*>().size(), 3);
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
        // With no alarm, the name starts at x 3 and is 95 pixels wide.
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
    // The hint lists the row's alarm texts in the order they were raised, with "<disk>" and "&"
    // shown as typed.
    EXPECT_EQ(HintLines(row.LabelAlarm), "Нет передач 5 мин\nОшибка записи: <disk> & full");
    EXPECT_EQ(HintLines(row.LabelName), "Tower\nНет передач 5 мин\nОшибка записи: <disk> & full");
    EXPECT_EQ(row.LabelAlarm->x(), 3);
    EXPECT_GE(row.LabelName->x(), row.LabelAlarm->geometry().right()) << "the mark is left of the name";
    // 3 + 95 - 1 = 97. The mark takes space from the name's left side, and the right edge stays
    // where it was.
    EXPECT_EQ(row.LabelName->geometry().right(), 3 + 95 - 1) << "and the name keeps its right edge";
    EXPECT_FALSE(Row(1).LabelAlarm->isVisible());
    EXPECT_EQ(HintLines(Row(1).LabelName), "Base");

    // Red while one of them still waits for a person; grey once both are seen.
    book.Acknowledge(TAlarmKind::Silence, "Tower", "window");
    Tick();
    EXPECT_EQ(row.LabelAlarm->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    book.Acknowledge(TAlarmKind::WriteError, "Tower", "window");
    Tick();
    EXPECT_TRUE(row.LabelAlarm->isVisible());
    EXPECT_EQ(row.LabelAlarm->palette().color(QPalette::WindowText), QColor(144, 144, 144));

    // Clearing removes each alarm's text from the hint. After the last clear the mark is hidden,
    // its tooltip is empty and the name is back at full width.
    book.Clear(TAlarmKind::Silence, "Tower");
    Tick();
    EXPECT_EQ(HintLines(row.LabelName), "Tower\nОшибка записи: <disk> & full");
    book.Clear(TAlarmKind::WriteError, "Tower");
    Tick();
    EXPECT_FALSE(row.LabelAlarm->isVisible());
    EXPECT_TRUE(row.LabelAlarm->toolTip().isEmpty());
    EXPECT_EQ(HintLines(row.LabelName), "Tower");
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
    // The alarm is still booked under the old name, so the renamed row no longer matches it and
    // shows no mark.
    EXPECT_TRUE(Row(0).LabelAlarm->isHidden());
    EXPECT_EQ(HintLines(Row(0).LabelName), "Mast");
}

TEST_F(ChannelIndicator, NumbersCarryTheirUnitAndHintsAndAMissingDeviceShowsDashes)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "fine", "Radio A").level = -25;
        AddChannel(conf, "gone", "Radio Z").level = -25;
    });
    MakeForm();
    // A peak of 1036 reads as -30 dB, while the threshold is -25 dB.
    Tick(1036);
    Tick(1036);
    struct Case {
        int row;
        const char* level;
        const char* threshold;
    };
    // A row whose device is missing shows an em dash in place of both numbers but keeps both
    // hints.
    for (const Case c : {Case{0, "-30 дБ", "-25 дБ"}, Case{1, "—", "—"}}) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(Row(c.row).LabelLevel->text(), QString::fromUtf8(c.level));
        EXPECT_EQ(Row(c.row).LabelThreshold->text(), QString::fromUtf8(c.threshold));
        EXPECT_EQ(Row(c.row).LabelLevel->toolTip(), QStringLiteral("Уровень сигнала, дБ"));
        EXPECT_EQ(Row(c.row).LabelThreshold->toolTip(), QStringLiteral("Порог включения записи, дБ"));
    }
    // The unit fits beside the number.
    const QLabel* level = Row(0).LabelLevel;
    // The label must be wide enough for the widest value, "-60 дБ".
    EXPECT_LE(level->fontMetrics().horizontalAdvance(QStringLiteral("-60 дБ")), level->width());

    // The device back: the numbers again.
    Recorder(1).conf->deviceName = "Radio B";
    // Bound to a working device, the row shows numbers again. With no signal yet, the level reads
    // -60 dB.
    Recorder(1).Bind();
    Tick();
    Tick();
    EXPECT_EQ(Row(1).LabelLevel->text(), QStringLiteral("-60 дБ"));
    EXPECT_EQ(Row(1).LabelThreshold->text(), QStringLiteral("-25 дБ"));
}

TEST_F(ChannelIndicator, NameHintHoldsTheFullNameAndInfoTheRowCuts)
{
    // The name includes "&", "<" and ">" to check that the hint shows the full name as typed.
    const std::string name = "Approach & Departure <east> sector";
    const std::string info = "123.450 MHz, the long way round the airfield";
    WriteSettings([&](TConf& conf) {
        AddChannel(conf, name, "Radio A").info = info;
        AddChannel(conf, "plain", "Radio B");
    });
    MakeForm();
    Tick();
    EXPECT_EQ(HintLines(Row(0).LabelName), name + "\n" + info);
    EXPECT_EQ(HintLines(Row(1).LabelName), "plain") << "no empty line for a missing info";
    Config().ChannelAt(0)->info = "tower 2";
    Tick();
    // A change to the info reaches the hint at the next tick.
    EXPECT_EQ(HintLines(Row(0).LabelName), name + "\ntower 2");
}

TEST_F(ChannelIndicator, BandTurnsHotAtTheThresholdAndItsPeakIsHeldForASecond)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A").level = -30; });
    TMainWindow& f = MakeForm();
    f.PanelChannels->resize(600, f.PanelChannels->height());
    TChannelIndicator& row = Row(0);
    const QDateTime start(QDate(2026, 3, 1), QTime(10, 0, 0));
    QDateTime now = start;
    // The row's clock is replaced so that the one-second peak hold can be stepped without waiting.
    row.clock = [&now] { return now; };
    TSelTrackBar* bar = row.TrackBarLevel;
    struct Case {
        int atMs;
        int16_t peak;
        bool hot;
        int held;
    };
    // The threshold is -30. A peak seen at 0 ms is held through 999 ms and has dropped to -60 by
    // 2000 ms. 2000 gives 20·log10(2000/32767) ≈ -24.3, shown as -24, which is above the
    // threshold.
    const Case cases[] = {
        {0, 1036, true, -30},    // at the threshold
        {0, 32767, true, 0},     // above it
        {0, 500, false, 0},      // below: the peak stays marked
        {999, 0, false, 0},      // still within the second
        {2000, 0, false, -60},   // gone a second after it was last seen
        {2100, 2000, true, -24}, // above the threshold again
        {2100, 0, false, -24},   // and held
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.atMs << " ms, " << c.peak);
        now = start.addMSecs(c.atMs);
        Tick(c.peak);
        Tick(c.peak);
        EXPECT_EQ(bar->hot(), c.hot);
        EXPECT_EQ(bar->peak(), c.held);
        const QImage image = bar->grab().toImage();
        EXPECT_EQ(HasColour(image, TSelTrackBar::kHotColor), c.hot);
        // The mark shows only where the band has fallen back from it.
        const bool marked = c.held > bar->selEnd();
        EXPECT_EQ(!bar->peakRect().isEmpty(), marked);
        if (marked) {
            EXPECT_EQ(image.pixelColor(bar->peakRect().center()), TSelTrackBar::kPeakColor);
        }
    }
    // The slider moved under the level turns the band hot as well.
    bar->setValue(-45);
    // With the slider at -45, a -30 level is above the threshold, so the band turns hot without a
    // louder signal.
    Tick(1036);
    EXPECT_TRUE(bar->hot());
}

TEST_F(ChannelIndicator, TimeShowsWhileRecordingAndTheLastStartAfterwards)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    MakeForm();
    TChannelIndicator& row = Row(0);
    const QDateTime start(QDate(2026, 3, 1), QTime(14, 32, 40));
    QDateTime now = start;
    // The clock is fixed at 14:32:40, so both the elapsed times and the later "посл." time are
    // known.
    row.clock = [&now] { return now; };
    Tick();
    EXPECT_TRUE(row.LabelTime->isHidden()) << "nothing before the first transmission";
    // While the time is hidden, the info keeps its full width of 95.
    EXPECT_EQ(row.LabelInfo->width(), 95);

    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    Tick();
    ASSERT_TRUE(Recorder(0).recording);
    struct Case {
        int seconds;
        const char* shown;
    };
    // Under an hour the time shows as m:ss, and from an hour on as h:mm:ss. For example, 3725 s =
    // 1 h 2 min 5 s, shown as "1:02:05".
    for (const Case c : {Case{0, "0:00"}, Case{9, "0:09"}, Case{65, "1:05"}, Case{3599, "59:59"},
                         Case{3725, "1:02:05"}, Case{36000, "10:00:00"}}) {
        now = start.addSecs(c.seconds);
        Tick();
        EXPECT_EQ(row.LabelTime->text(), QString::fromLatin1(c.shown)) << c.seconds;
    }
    EXPECT_FALSE(row.LabelTime->isHidden());
    EXPECT_LE(row.LabelInfo->geometry().right(), row.LabelTime->geometry().right()
                                                    - row.LabelTime->fontMetrics().horizontalAdvance(row.LabelTime->text()))
        << "the info gives the time its room";

    // Once recording stops, the label shows when the last recording began, "посл. 14:32", even
    // 40000 seconds later.
    QTest::mouseClick(row.ButtonRec, Qt::LeftButton);
    now = start.addSecs(40000);
    Tick();
    EXPECT_EQ(row.LabelTime->text(), QStringLiteral("посл. 14:32"));
}

TEST_F(ChannelIndicator, TwoDevicesLostInOneTickAreLoggedApartWithChannelsAndTime)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "Tower", "Radio A").recVox = true;
        AddChannel(conf, "Ground", "Radio A");
        // Tower and Ground share "Radio A" and Base uses "Radio B", so one lost device lists two
        // channels.
        AddChannel(conf, "Base", "Radio B");
    });
    MakeForm();
    Tick();
    TCaughtLog log;
    fake.failedStreams = {fake.HandleOf(0), fake.HandleOf(1)};
    fake.failStart = {0, 1};
    // Both streams fail in the same program tick, and neither restart succeeds.
    scope.program.Tick();

    // Each loss is logged once, in Russian, as its own line.
    EXPECT_EQ(log.Count("потеряно"), 2);
    EXPECT_EQ(log.Count("Device lost"), 0);
    EXPECT_EQ(log.Count("?"), 0) << "no line carries the other";
    const std::string a = "Устройство «Radio A» потеряно в hh:mm:ss (capture stream ended); каналы: Tower, Ground";
    const std::string b = "Устройство «Radio B» потеряно в hh:mm:ss (capture stream ended); каналы: Base";
    EXPECT_EQ(log.Count("«Radio A» потеряно"), 1);
    auto* box = qobject_cast<QMessageBox*>(ErrorBoxWidget());
    ASSERT_NE(box, nullptr);
    // One error box joins both messages with a newline, Radio A first. Each recorder and row
    // carries only its own device's message.
    EXPECT_EQ(WithoutTimes(box->text().toStdString()), a + "\n" + b);
    EXPECT_EQ(WithoutTimes(Recorder(1).deviceFault), a);
    EXPECT_EQ(WithoutTimes(HintLines(Row(2).ButtonRec)), b);

    // Back again: a line for each, and the rows keep the outage until their
    // channel next records.
    fake.failStart.clear();
    using namespace std::chrono;
    // A tick stamped a full retry interval later lets both devices come back, and each return is
    // logged on its own line.
    const int64_t retry =
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + TRecDevices::kRetryMs;
    Channels().Tick(retry);
    EXPECT_EQ(log.Count("Устройство «Radio A» снова доступно в "), 1);
    EXPECT_EQ(log.Count("Устройство «Radio B» снова доступно в "), 1);
    EXPECT_EQ(log.Count("Device restored"), 0);
    for (int i : {0, 1, 2}) {
        // Each row's hint records the outage from the time the device was lost to the time it came
        // back.
        EXPECT_EQ(WithoutTimes(HintLines(Row(i).LabelName)),
                  Recorder(i).conf->name + "\nУстройство отсутствовало hh:mm:ss–hh:mm:ss")
            << i;
    }
    // Loud ticks start a VOX recording on Tower, which removes its outage line. Ground has not
    // recorded yet, so it keeps its line.
    Tick(20000);
    Tick(20000);
    ASSERT_TRUE(Recorder(0).recording);
    EXPECT_EQ(HintLines(Row(0).LabelName), "Tower") << "the next transmission ends it";
    EXPECT_EQ(WithoutTimes(HintLines(Row(1).LabelName)), "Ground\nУстройство отсутствовало hh:mm:ss–hh:mm:ss");
}

TEST_F(ChannelIndicator, NewChannelOpensItsDialogAndAsksForADeviceWithoutAnErrorBox)
{
    // Settings are written with no channels, so the new channel is the first and is numbered 0.
    WriteSettings();
    TMainWindow& f = MakeForm();
    std::string shown;
    ModalAnswer answer([&](QWidget* w) {
        auto* dialog = qobject_cast<TFormChannelParams*>(w);
        ASSERT_NE(dialog, nullptr);
        shown = dialog->Channel().name;
        dialog->reject();
    });
    // The menu handler adds the channel and opens its dialog at once. The dialog is cancelled, yet
    // the channel stays.
    f.MenuAddChannelClick();
    EXPECT_EQ(answer.seen, 1);
    EXPECT_EQ(shown, "Новый канал 0");
    Tick();
    // A channel with no device chosen shows ERR with a hint that points to SET, and no error box
    // appears.
    EXPECT_EQ(Row(0).ButtonRec->text(), QStringLiteral("ERR"));
    EXPECT_EQ(Row(0).ButtonRec->toolTip(), QStringLiteral("Устройство не выбрано — откройте SET"));
    EXPECT_TRUE(ErrorBoxWidget() == nullptr || !ErrorBoxWidget()->isVisible());

    // Given a device that is missing, it says what an unknown device says.
    Recorder(0).conf->deviceName = "Radio Z";
    // Once a name is set that matches no device, the row shows the same hint as any missing
    // device.
    Tick();
    EXPECT_EQ(Row(0).ButtonRec->toolTip(), QString::fromUtf8(TChannelIndicator::kErrorHint));
}

TEST_F(ChannelIndicator, TabRunsThroughEveryRowsThresholdRecVoxAndSetTopToBottom)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
        AddChannel(conf, "three", "Radio A");
        AddChannel(conf, "four", "Radio B");
    });
    TMainWindow& f = MakeForm();
    f.show();
    QApplication::setActiveWindow(&f);
    QApplication::processEvents();
    Tick();
    // The order of the controls within one row, as the walk expects to meet them.
    const char* const controls[] = {"threshold", "REC", "VOX", "SET"};
    // Maps a row index and a control name to its widget. Any name other than threshold, REC or VOX
    // gives SET.
    const auto widget = [this](int index, const std::string& control) -> QWidget* {
        TChannelIndicator& row = Row(index);
        if (control == "threshold")
            return row.TrackBarLevel;
        if (control == "REC")
            return row.ButtonRec;
        return control == "VOX" ? static_cast<QWidget*>(row.ButtonVox) : row.ButtonSet;
    };
    // From the first row's threshold, one Tab a step, through the last
    // row's SET.
    const auto walk = [&] {
        // Focus is given with TabFocusReason, as a Tab press would give it.
        Row(0).TrackBarLevel->setFocus(Qt::TabFocusReason);
        const int rows = static_cast<int>(Channels().indicators.size());
        for (int index = 0; index < rows; ++index) {
            for (const char* control : controls) {
                SCOPED_TRACE(testing::Message() << "row " << index << " " << control);
                // Checks the focused widget before each Tab, so the first control out of order
                // names its row and control in the trace.
                ASSERT_EQ(QApplication::focusWidget(), widget(index, control));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
        }
    };
    {
        SCOPED_TRACE("four rows as made");
        walk();
    }
    // A deletion rebuilds the rows: the new ones keep the order, with three
    // channels.
    Recorder(1).deleteRequested = true;
    // The deletion rebuilds the rows. The old widgets are deleted before the walk, so they cannot
    // take part in the tab chain.
    Tick();
    ASSERT_EQ(Channels().indicators.size(), 3u);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    {
        SCOPED_TRACE("three rows rebuilt");
        walk();
    }
}

} // namespace
