// Channel parameters dialog: what it shows, what OK stores and refuses, and
// deletion.
#include "MainWindowFixture.h"

#include "ChannelDialogControls.h"
#include "FocusWalk.h"

#include "dialogs/FormChannelParams.h"
#include "rows/ChannelDialog.h"

#include "ui/AppSetup.h"

#include <QCheckBox>
#include <QDate>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <mutex>
#include <optional>

namespace {

// The Russian default locale makes second labels use a comma, as in "0,5 сек.". TearDown drops the
// dialog before the base fixture tears down, and it restores the C locale so later tests do not
// inherit Russian formatting.
class ChannelParams : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    }
    void TearDown() override
    {
        // `controls` is built over `*dialog`, so it is dropped first and never outlives the
        // widgets it points into.
        CloseDialog();
        QLocale::setDefault(QLocale::c());
        MainWindowFixture::TearDown();
    }

    // A form with one channel "one" on Radio A; `edit` adjusts the record.
    void MakeChannel(const std::function<void(TConfChannel&)>& edit = {})
    {
        // The settings file is written before MakeForm reads it, and `edit` adjusts the freshly
        // added record before that write.
        WriteSettings([&](TConf& conf) {
            TConfChannel& channel = AddChannel(conf, "one", "Radio A");
            if (edit)
                edit(channel);
        });
        MakeForm();
    }

    // The first channel's dialog as its row's SET button makes it, shown.
    TChannelDialogControls& Open()
    {
        // This needs MakeForm to have run first, since Config(), Devices() and Recorder(0) come
        // from the form's program. emplace rebuilds the controls over the new dialog.
        dialog = MakeChannelDialog(Config(), &Devices(), Recorder(0));
        dialog->show();
        return controls.emplace(*dialog);
    }

    void CloseDialog()
    {
        controls.reset();
        dialog.reset();
    }

    std::unique_ptr<TFormChannelParams> dialog;
    std::optional<TChannelDialogControls> controls;
};

TEST_F(ChannelParams, NewChannelOpensWithItsDefaults)
{
    // InitNewChannel(0) gives the channel its defaults. Device 1 gets 22050 Hz, so choosing it
    // later shows a rate that differs from the other device's.
    WriteSettings([](TConf& conf) {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        conf.InitNewChannel(0);
        conf.devices[1]->sampleRate = 22050;
    });
    MakeForm();
    TChannelDialogControls& d = Open();

    EXPECT_EQ(d->windowTitle(), QStringLiteral("Параметры канала записи"));
    EXPECT_EQ(d.EditName->text(), QStringLiteral("Новый канал 0"));
    EXPECT_EQ(d.EditName->maxLength(), 16);
    EXPECT_EQ(d.ComboBoxStereoChan->currentText(), QStringLiteral("Лев"));
    ASSERT_EQ(d.ComboBoxDevice->count(), 2);
    EXPECT_EQ(d.ComboBoxDevice->itemText(1), QStringLiteral("Radio B"));
    // The default record selects no device, so the combo has no current item and the rate label
    // starts empty.
    EXPECT_EQ(d.ComboBoxDevice->currentIndex(), -1);
    EXPECT_TRUE(d.LabelSampleRate->text().isEmpty());
    EXPECT_EQ(d.LabelTimeOn->text(), QStringLiteral("0,5 сек."));
    EXPECT_EQ(d.LabelTimeOff->text(), QStringLiteral("15 сек."));
    EXPECT_EQ(d.LabelPreRec->text(), QStringLiteral("0,4 сек."));
    EXPECT_EQ(d.LabelMinDur->text(), QStringLiteral("1 сек."));
    // The TimeOn slider has 8 steps, and each step is a quarter second: 3 shows "0,75 сек." below,
    // and the default "0,5 сек." is 2 steps.
    EXPECT_EQ(d.TrackBarTimeOn->maximum(), 8);
    EXPECT_EQ(d.ComboBoxRecMode->currentText(), QStringLiteral("MP3"));
    EXPECT_EQ(d.ComboBoxBitRate->currentText(), QStringLiteral("24"));
    EXPECT_TRUE(d.ComboBoxBitRate->isEnabled());
    EXPECT_TRUE(d.CheckBoxAddDate->isChecked());
    EXPECT_TRUE(d.checkBoxRemoveSilence->isChecked());

    // Choosing a device shows its sample rate.
    d.ComboBoxDevice->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt sends only for user choices. It is emitted
    // here by hand so the dialog's handler runs and fills in the rate label.
    emit d.ComboBoxDevice->activated(1);
    EXPECT_EQ(d.LabelSampleRate->text(), QStringLiteral("22050 Гц"));
    // Moving a slider updates its label.
    d.TrackBarTimeOn->setValue(3);
    EXPECT_EQ(d.LabelTimeOn->text(), QStringLiteral("0,75 сек."));
}

// SecondsText follows the current default locale's decimal separator and writes the shortest form,
// so 25 shows with no fraction and 0.1 keeps one digit. Each case sets the default locale, and
// TearDown puts the C locale back.
TEST_F(ChannelParams, SecondsUseTheLocaleSeparatorAndTheShortestForm)
{
    struct Case {
        QLocale locale;
        double seconds;
        const char* text;
    };
    for (const Case& c : {Case{QLocale(QLocale::Russian), 0.5, "0,5 сек."}, Case{QLocale(QLocale::Russian), 25, "25 сек."},
                          Case{QLocale::c(), 0.75, "0.75 сек."}, Case{QLocale::c(), 0.1, "0.1 сек."},
                          Case{QLocale(QLocale::German), 9.9, "9,9 сек."}}) {
        QLocale::setDefault(c.locale);
        EXPECT_EQ(TFormChannelParams::SecondsText(c.seconds), QString::fromUtf8(c.text));
    }
}

TEST_F(ChannelParams, OkWithNothingChangedFinishesTheRecordingAndSavesTheSliderValues)
{
    // The stored values are off the slider grid. timeOn 12 lies past the slider's maximum of 8 and
    // comes back as 8. preRecTime 450 shows as step 4 and is stored as 400. So OK rewrites them
    // even though nothing was touched, and the settings text changes.
    MakeChannel([](TConfChannel& c) {
        c.preRecTime = 450;
        c.timeOn = 12;
        c.timeOff = 7;
        c.info = "tower 2";
        c.recVox = true;
    });
    // Rec followed by a Tick starts a manual recording, so the test can see OK end it and rebind
    // the recorder.
    Row(0).ButtonRec->click();
    Tick();
    ASSERT_TRUE(Recorder(0).recording);
    TChannelDialogControls& d = Open();
    EXPECT_EQ(d.TrackBarPreRec->value(), 4);
    EXPECT_EQ(d.TrackBarTimeOn->value(), 8);
    const std::string before = SettingsText();

    d.ButtonOk->click();

    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
    EXPECT_FALSE(Recorder(0).recording);
    EXPECT_FALSE(Recorder(0).manualRec);
    // recVox is true in the record, so after OK rebinds the channel, VOX is on again while the
    // manual recording is off.
    EXPECT_TRUE(Recorder(0).voxEnabled) << "bound again, VOX as configured";
    EXPECT_TRUE(Recorder(0).deviceReady);
    // The recording that OK finished leaves exactly one .wav file under "rec".
    const std::vector<std::string> files = FilesUnder("rec");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".wav");

    const TConfChannel& c = *Config().ChannelAt(0);
    // The "tower 2" info comes back as a single space after OK, in memory and in the saved file
    // alike.
    EXPECT_EQ(c.info, " ");
    EXPECT_EQ(c.preRecTime, 400u);
    EXPECT_EQ(c.timeOn, 8);
    EXPECT_EQ(c.timeOff, 7);
    EXPECT_EQ(c.deviceName, "Radio A");
    EXPECT_NE(SettingsText(), before);
    auto saved = LoadSaved();
    EXPECT_EQ(saved->ChannelAt(0)->preRecTime, 400u);
    EXPECT_EQ(saved->ChannelAt(0)->info, " ");
}

TEST_F(ChannelParams, OkStoresEveryEdit)
{
    // Every control is changed, then the test checks the live record, the reloaded file, and that
    // recorder 0 moved to device 1.
    MakeChannel();
    TChannelDialogControls& d = Open();
    d.EditName->setText(QStringLiteral("Башня"));
    d.ComboBoxStereoChan->setCurrentIndex(1);
    d.ComboBoxDevice->setCurrentIndex(1);
    d.EditPath->setText(QStringLiteral("/srv/rec"));
    d.EditPrefix->setText(QStringLiteral("p_"));
    d.EditSuffix->setText(QStringLiteral("_s"));
    d.CheckBoxAddDate->setChecked(false);
    d.TrackBarTimeOff->setValue(100);
    d.TrackBarMinDur->setValue(30);
    d.checkBoxRemoveSilence->setChecked(false);
    d.ComboBoxBitRate->setCurrentIndex(d.ComboBoxBitRate->findText("128"));
    // WAV greys the bit rate out; the chosen rate stays and is stored.
    d.ComboBoxRecMode->setCurrentIndex(0);
    // Emitting activated runs the mode handler, which greys out the bit-rate combo and its label.
    // The 128 chosen before stays in the combo, and OK stores it with WAV.
    emit d.ComboBoxRecMode->activated(0);
    EXPECT_FALSE(d.ComboBoxBitRate->isEnabled());
    EXPECT_FALSE(d.LabelMp3BitRate->isEnabled());
    EXPECT_EQ(d.ComboBoxBitRate->currentText(), QStringLiteral("128"));

    d.ButtonOk->click();

    const TConfChannel& c = *Config().ChannelAt(0);
    EXPECT_EQ(c.name, "Башня");
    EXPECT_EQ(c.stereoChan, 1);
    EXPECT_EQ(c.deviceName, "Radio B");
    EXPECT_EQ(c.path, "/srv/rec");
    EXPECT_EQ(c.prefix, "p_");
    EXPECT_EQ(c.suffix, "_s");
    EXPECT_FALSE(c.addDate);
    EXPECT_EQ(c.timeOff, 100);
    EXPECT_EQ(c.minDuration, 30u);
    EXPECT_FALSE(c.removeSilence);
    EXPECT_EQ(c.recMode, 0);
    EXPECT_EQ(c.mp3BitRate, 128);
    EXPECT_EQ(LoadSaved()->ChannelAt(0)->name, "Башня");
    EXPECT_EQ(Recorder(0).device, Devices().ItemAt(1)) << "bound to the new device";
}

TEST_F(ChannelParams, FileLengthAndTagsAreShownAndStored)
{
    MakeChannel([](TConfChannel& c) {
        c.maxFileMinutes = 30;
        c.tags = true;
    });
    TChannelDialogControls& d = Open();
    EXPECT_EQ(d.EditMaxFileMinutes->text(), QStringLiteral("30"));
    EXPECT_TRUE(d.CheckBoxTags->isChecked());
    // The blanks around the 0 are trimmed, and 0 is stored as the file length.
    d.EditMaxFileMinutes->setText(QStringLiteral(" 0 "));
    d.CheckBoxTags->setChecked(false);
    d.ButtonOk->click();
    EXPECT_FALSE(d->isVisible());
    const std::unique_ptr<TConf> saved = LoadSaved();
    EXPECT_EQ(saved->ChannelAt(0)->maxFileMinutes, 0u);
    EXPECT_FALSE(saved->ChannelAt(0)->tags);
}

TEST_F(ChannelParams, AlarmLimitsAreShownStoredAndKeptWithinTheirRanges)
{
    MakeChannel([](TConfChannel& c) {
        c.silenceAlarmMinutes = 120;
        c.deadAlarmMinutes = 15;
    });
    TChannelDialogControls& d = Open();
    EXPECT_EQ(d.SpinBoxSilenceAlarm->value(), 120);
    EXPECT_EQ(d.SpinBoxOpenAlarm->value(), 0);
    EXPECT_EQ(d.SpinBoxDeadAlarm->value(), 15);
    struct Range {
        QSpinBox* spin;
        int maximum;
    };
    // Each spin box runs from 0 to its maximum: 10080 for silence, 1440 for the other two.
    for (const Range r : {Range{d.SpinBoxSilenceAlarm, 10080}, Range{d.SpinBoxOpenAlarm, 1440},
                          Range{d.SpinBoxDeadAlarm, 1440}}) {
        SCOPED_TRACE(r.spin->objectName().toStdString());
        EXPECT_EQ(r.spin->minimum(), 0);
        EXPECT_EQ(r.spin->maximum(), r.maximum);
        // Typed past the limit, the field does not take the digit.
        r.spin->setFocus();
        // Selecting all makes the typed text replace the old value. Typing "14409" puts 1440 in,
        // and the final 9 would go past the maximum, so it is not taken.
        r.spin->selectAll();
        QTest::keyClicks(r.spin, QString::number(r.maximum) + QStringLiteral("9"));
        EXPECT_EQ(r.spin->value(), r.maximum);
    }
    d.SpinBoxSilenceAlarm->setValue(0);
    d.SpinBoxOpenAlarm->setValue(90);
    d.SpinBoxDeadAlarm->setValue(1440);
    // A recording is started while the dialog is open, to show that OK accepts even during one.
    Row(0).ButtonRec->click();
    Tick();
    ASSERT_TRUE(Recorder(0).recording);
    d->activateWindow();
    d.SpinBoxDeadAlarm->setFocus();
    // Return in the spin box reaches the dialog's default button, which is the same path as
    // clicking OK.
    QTest::keyClick(d.SpinBoxDeadAlarm, Qt::Key_Return);

    EXPECT_EQ(d->result(), QDialog::Accepted);
    const std::unique_ptr<TConf> saved = LoadSaved();
    // The live configuration and the file read back from disk must agree.
    for (const TConfChannel* c : {Config().ChannelAt(0), saved->ChannelAt(0)}) {
        EXPECT_EQ(c->silenceAlarmMinutes, 0);
        EXPECT_EQ(c->openAlarmMinutes, 90);
        EXPECT_EQ(c->deadAlarmMinutes, 1440);
    }
}

TEST_F(ChannelParams, FolderLineShowsWhereTodaysFilesGoAndIgnoresRenaming)
{
    MakeChannel([](TConfChannel& c) { c.path = "rec/one"; });
    TChannelDialogControls& d = Open();
    // The folder line ends in today's date in the yyyy_MM_dd form. So the expected text is
    // computed while the test runs, from the channel's path resolved under the test directory.
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd"));
    const QString expected = QString::fromStdString((dir / "rec" / "one").string()) + QLatin1Char('/') + today;
    EXPECT_EQ(d.EditFolder->text(), expected);
    EXPECT_TRUE(d.EditFolder->isReadOnly());
    d.EditName->setText(QStringLiteral("renamed"));
    EXPECT_EQ(d.EditFolder->text(), expected) << "a channel keeps its folder when renamed";
    // The ".." is folded away, so the folder shown is /srv/rec plus the date. An empty path then
    // shows an empty folder line.
    d.EditPath->setText(QStringLiteral("/srv/x/../rec"));
    EXPECT_EQ(d.EditFolder->text(), QStringLiteral("/srv/rec/") + today);
    d.EditPath->clear();
    EXPECT_TRUE(d.EditFolder->text().isEmpty());
}

TEST_F(ChannelParams, OkRefusesBadValuesAndChangesNothing)
{
    struct Case {
        const char* what;
        std::function<void(TChannelDialogControls&)> edit;
        const char* message;
    };
    // Every edit here must draw one critical box with its exact message and leave everything as it
    // was. That means the dialog stays open, the recording goes on, and the configuration and
    // settings file do not change.
    const std::vector<Case> cases = {
        {"name", [](TChannelDialogControls& d) { d.EditName->clear(); }, "Название канала не может быть пустым"},
        {"path", [](TChannelDialogControls& d) { d.EditPath->clear(); }, "Путь к файлам не может быть пустым"},
        {"rate", [](TChannelDialogControls&) {}, "Не выбран битрейт MP3"},
        {"mp3rate",
         [](TChannelDialogControls& d) {
             d.ComboBoxRecMode->setCurrentIndex(1);
             d.ComboBoxBitRate->setCurrentIndex(d.ComboBoxBitRate->findText("144"));
         },
         "Битрейт MP3 144 кбит/с невозможен при частоте 44100 Гц"},
        {"prefix", [](TChannelDialogControls& d) { d.EditPrefix->setText("../x"); },
         "Префикс имени файла не может содержать символ \"/\""},
        {"suffix", [](TChannelDialogControls& d) { d.EditSuffix->setText("a/b"); },
         "Суффикс имени файла не может содержать символ \"/\""},
        {"minutes", [](TChannelDialogControls& d) { d.EditMaxFileMinutes->setText("1441"); },
         "Длина файла — целое число минут от 0 до 1440"},
        {"minutes text", [](TChannelDialogControls& d) { d.EditMaxFileMinutes->setText("-5"); },
         "Длина файла — целое число минут от 0 до 1440"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In the "rate" case the record holds a bit rate of 100. The case makes no edit of its
        // own, and OK refuses with the no-bit-rate message.
        const bool badRate = std::string(c.what) == "rate";
        MakeChannel([&](TConfChannel& ch) { ch.mp3BitRate = badRate ? 100 : 24; });
        Row(0).ButtonRec->click();
        Tick();
        ASSERT_TRUE(Recorder(0).recording);
        // The dialog offers the devices at their rates as it opens.
        if (std::string(c.what) == "mp3rate")
            scope.program.Devices()->ItemAt(0)->sampleRate = 44100; // as a hand-edited settings file may have it
        TChannelDialogControls& d = Open();
        c.edit(d);
        // A valid slider change rides along with each bad edit, to show that a refusal stores
        // nothing at all, not even the valid part.
        d.TrackBarTimeOff->setValue(99);
        const std::string before = SettingsText();

        // MessageBoxAnswer answers the next message box with Ok and records its text, its icon and
        // how many boxes it saw.
        MessageBoxAnswer answer(QMessageBox::Ok);
        d.ButtonOk->click();

        EXPECT_EQ(answer.seen, 1);
        EXPECT_EQ(answer.text, QString::fromUtf8(c.message));
        EXPECT_EQ(answer.icon, QMessageBox::Critical);
        EXPECT_TRUE(d->isVisible()) << "the dialog stays open";
        EXPECT_TRUE(Recorder(0).recording);
        EXPECT_TRUE(Recorder(0).manualRec);
        EXPECT_NE(Config().ChannelAt(0)->timeOff, 99);
        EXPECT_EQ(Config().ChannelAt(0)->name, "one");
        EXPECT_EQ(SettingsText(), before);
        // Each case builds its own channel, form and files, so all four are removed before the
        // next iteration.
        CloseDialog();
        CloseForm();
        fs::remove_all(dir / "rec");
        fs::remove(dir / "settings.ini");
    }
}

TEST_F(ChannelParams, FailedSaveOnOkGoesToTheErrorBoxAndTheDialogStaysOpen)
{
    MakeChannel();
    TChannelDialogControls& d = Open();
    // A folder where the settings file belongs cannot be written over.
    fs::remove(dir / "settings.ini");
    fs::create_directory(dir / "settings.ini");
    d.EditName->setText(QStringLiteral("renamed"));

    // The error text is also written to stderr, and the test checks that the same text appears
    // there as in the error box.
    testing::internal::CaptureStderr();
    d.ButtonOk->click();
    const std::string err = testing::internal::GetCapturedStderr();

    auto* box = qobject_cast<QMessageBox*>(ErrorBoxWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Unable to write to "))) << box->text().toStdString();
    EXPECT_NE(err.find(box->text().toStdString()), std::string::npos);
    EXPECT_TRUE(d->isVisible()) << "OK did not get as far as closing";
    std::unique_lock<std::recursive_mutex> lock(*scope.program.Configuration()->confLock, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the lock was let go on the way out";
}

TEST_F(ChannelParams, CancelChangesNothing)
{
    // Cancel must leave the name, the settings file and the running recording untouched, even
    // after edits.
    MakeChannel();
    Row(0).ButtonRec->click();
    Tick();
    TChannelDialogControls& d = Open();
    d.EditName->setText(QStringLiteral("other"));
    d.TrackBarTimeOff->setValue(3);
    const std::string before = SettingsText();
    d.ButtonCancel->click();
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(scope.program.Configuration()->ChannelAt(0)->name, "one");
    EXPECT_EQ(SettingsText(), before);
    EXPECT_TRUE(Recorder(0).recording);
}

TEST_F(ChannelParams, DeleteAsksWithTheStoredNameAndClosesEitherWay)
{
    // Both answers close the dialog as Accepted. Only Yes asks recorder 0 to delete the channel,
    // and the channel itself stays in the configuration for now.
    for (const auto button : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(button);
        MakeChannel();
        TChannelDialogControls& d = Open();
        d.EditName->setText(QStringLiteral("edited"));
        MessageBoxAnswer answer(button);
        d.ButtonDel->click();
        // The question uses the stored name "one", not the "edited" text typed into the name
        // field.
        EXPECT_EQ(answer.text, QStringLiteral("Удалить канал \"one\""));
        EXPECT_EQ(answer.icon, QMessageBox::Question);
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(Recorder(0).deleteRequested, button == QMessageBox::Yes);
        EXPECT_EQ(scope.program.Configuration()->ChannelAt(0)->name, "one");
        CloseDialog();
        CloseForm();
        fs::remove(dir / "settings.ini");
    }
}

// With Qt's own Russian translations installed, the question box's Yes and No buttons show Russian
// captions. The captions are read with their '&' accelerator marks removed, and then No is
// clicked.
TEST_F(ChannelParams, DeleteQuestionAnswersInRussianWithQtsTranslations)
{
    const std::unique_ptr<QTranslator> russian = InstallQtTranslations();
    ASSERT_NE(russian, nullptr) << "qtbase_ru.qm in " << QtTranslationsFolder().toStdString();
    MakeChannel();
    TChannelDialogControls& d = Open();
    QStringList captions;
    ModalAnswer answer([&](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        for (QAbstractButton* button : box->buttons())
            captions << button->text().remove(QLatin1Char('&'));
        box->button(QMessageBox::No)->click();
    }, [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; });
    d.ButtonDel->click();
    captions.sort();
    EXPECT_EQ(captions, QStringList({QStringLiteral("Да"), QStringLiteral("Нет")}));
    EXPECT_FALSE(Recorder(0).deleteRequested);
}

TEST_F(ChannelParams, DeleteAnsweredYesRemovesTheChannelAtTheNextTick)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    // The dialog comes from the row's SET button; its Delete button is
    // pressed, and the question answered, from timers.
    MessageBoxAnswer yes(QMessageBox::Yes);
    // The dialog runs modally once SET is clicked. pressDelete queues the click on Delete with a
    // zero timer, so the click runs inside that modal loop, and `yes` answers the question that
    // follows.
    ModalAnswer pressDelete([](QWidget* w) { QTimer::singleShot(0, TChannelDialogControls(*static_cast<TFormChannelParams*>(w)).ButtonDel, &QPushButton::click); },
                            [](QWidget* w) { return qobject_cast<TFormChannelParams*>(w) != nullptr; });
    QTest::mouseClick(Row(0).ButtonSet, Qt::LeftButton);
    EXPECT_EQ(yes.seen, 1);
    // The request is only recorded by the click. The channel list keeps both channels until the
    // next Tick.
    ASSERT_EQ(Channels().recChannels.size(), 2u) << "nothing goes before the tick";
    EXPECT_TRUE(Recorder(0).deleteRequested);

    // The Tick carries out the deletion. "two" is left, the indicators and the panel shrink to a
    // single row, and the saved file holds one channel.
    Tick();

    ASSERT_EQ(Config().channels.size(), 1u);
    EXPECT_EQ(Config().ChannelAt(0)->name, "two");
    EXPECT_EQ(Channels().indicators.size(), 1u);
    EXPECT_EQ(f.PanelChannels->height(), 35);
    EXPECT_EQ(LoadSaved()->channels.size(), 1u);
}

TEST_F(ChannelParams, TabRunsDownTheFormWithDeleteLast)
{
    // In MP3 mode the bit-rate combo is enabled, so it takes part in the Tab chain.
    MakeChannel([](TConfChannel& c) { c.recMode = 1; }); // MP3: the bit rate is a stop too
    TChannelDialogControls& d = Open();
    d->activateWindow();
    // The dialog must be the active window before key clicks can move focus inside it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d.form));
    const QStringList expected = {
        "EditName",           "ComboBoxDevice",      "ComboBoxStereoChan", "TrackBarTimeOn",   "TrackBarTimeOff",
        "TrackBarPreRec",     "TrackBarMinDur",      "checkBoxRemoveSilence", "ComboBoxRecMode", "ComboBoxBitRate",
        "EditPath",           "EditPrefix",          "CheckBoxAddDate",    "EditSuffix",       "CheckBoxTags",
        "EditMaxFileMinutes", "SpinBoxSilenceAlarm", "SpinBoxOpenAlarm",   "SpinBoxDeadAlarm", "ButtonOk",
        "ButtonCancel",       "ButtonDel",
        "EditName"}; // and round again
    // The form opens on its first field; Tab walks on from there.
    QStringList seen{FocusedControl(d.form)};
    for (qsizetype i = 1; i < expected.size(); ++i) {
        // Each Tab is sent to whichever widget holds focus now, so the walk follows the dialog's
        // own tab order.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << FocusedControl(d.form);
    }
    EXPECT_EQ(seen.join(u' ').toStdString(), expected.join(u' ').toStdString());
    // Back-Tab from the first field reaches the delete button at once.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(FocusedControl(d.form).toStdString(), "ButtonDel");
}

} // namespace
