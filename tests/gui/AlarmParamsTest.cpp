// Alarm dialog: reached from the settings menu, shows the [alarms] keys
// (their defaults on a fresh settings file), stores and saves them on OK or
// Enter, refuses bad numbers with a message and changes nothing then, and
// leaves everything alone on Cancel.
#include "MainWindowFixture.h"

#include "dialogs/FormAlarmParams.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

namespace {

// Every test starts from a settings file that holds one channel and no [alarms] values, so the
// dialog first shows the defaults.
class AlarmParams : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
        MakeForm();
    }
    void TearDown() override
    {
        // The dialog has the form as its parent, so it is destroyed first, while the form is still
        // alive.
        dialog.reset();
        MainWindowFixture::TearDown();
    }

    TFormAlarmParams& Open()
    {
        // Each call replaces the previous dialog, so a reference returned by an earlier Open must
        // not be used after the next one. The dialog is given the live configuration.
        dialog = std::make_unique<TFormAlarmParams>(Config(), form.get());
        dialog->show();
        return *dialog;
    }

    std::unique_ptr<TFormAlarmParams> dialog;
};

TEST_F(AlarmParams, TheSettingsMenuOpensIt)
{
    const QList<QAction*> items = form->MenuSettings->actions();
    const qsizetype at = items.indexOf(form->MenuAlarms);
    ASSERT_GE(at, 0);
    EXPECT_EQ(form->MenuAlarms->text(), QStringLiteral("Сигнализация"));
    // The alarms item must come directly after the remote item in the settings menu.
    EXPECT_EQ(items.at(at - 1), form->MenuRemote);
    QString title;
    // The handler records the title of the modal window the menu opens and rejects it. seen must
    // be exactly 1, so the menu opens a single dialog.
    ModalAnswer answer([&](QWidget* w) {
        title = w->windowTitle();
        static_cast<QDialog*>(w)->reject();
    });
    form->MenuAlarms->trigger();
    EXPECT_EQ(answer.seen, 1);
    EXPECT_EQ(title, QStringLiteral("Сигнализация"));
}

TEST_F(AlarmParams, ShowsTheDefaultsAndEnterStoresAndSavesTheEdits)
{
    TFormAlarmParams& d = Open();
    EXPECT_FALSE(d.CheckBoxEnable->isChecked());
    EXPECT_EQ(d.EditDeviceLost->text(), QStringLiteral("30"));
    EXPECT_EQ(d.EditFreeMB->text(), QStringLiteral("0"));
    // The four per-kind boxes default to checked but stay disabled until the master enable box is
    // checked.
    for (QCheckBox* kind : {d.CheckBoxOverrun, d.CheckBoxRetention, d.CheckBoxWriteError, d.CheckBoxIndex}) {
        EXPECT_TRUE(kind->isChecked()) << kind->text().toStdString();
        EXPECT_FALSE(kind->isEnabled()) << "off while the alarms of devices and storage are";
    }
    EXPECT_FALSE(d.EditDeviceLost->isEnabled());
    EXPECT_TRUE(d.EditOnAlarm->text().isEmpty());
    EXPECT_TRUE(d.EditOnAlarm->isEnabled()) << "the command serves the channels' alarms as well";

    d.CheckBoxEnable->setChecked(true);
    EXPECT_TRUE(d.EditDeviceLost->isEnabled());
    EXPECT_TRUE(d.CheckBoxIndex->isEnabled());
    // The spaces around the number are trimmed: the value is stored as 120 and shown again as
    // "120".
    d.EditDeviceLost->setText(QStringLiteral(" 120 "));
    d.EditFreeMB->setText(QStringLiteral("2048"));
    d.CheckBoxOverrun->setChecked(false);
    d.CheckBoxIndex->setChecked(false);
    d.EditOnAlarm->setText(QStringLiteral("/usr/local/bin/page --on-call"));
    d.EditOnAlarm->setFocus();
    // Enter in the command field accepts the dialog in the same way OK does.
    QTest::keyClick(d.EditOnAlarm, Qt::Key_Return);

    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.isVisible());
    const std::unique_ptr<TConf> saved = LoadSaved();
    // Both the live configuration and a fresh load from disk must hold every edit, so accepting
    // both stores and saves. The two unchecked kinds keep their default true.
    for (const TConf* conf : {static_cast<const TConf*>(&Config()), static_cast<const TConf*>(saved.get())}) {
        EXPECT_TRUE(conf->alarms.enable);
        EXPECT_EQ(conf->alarms.deviceLostSeconds, 120);
        EXPECT_EQ(conf->alarms.freeMB, 2048);
        EXPECT_FALSE(conf->alarms.overrunAlarm);
        EXPECT_TRUE(conf->alarms.retentionAlarm);
        EXPECT_TRUE(conf->alarms.writeErrorAlarm);
        EXPECT_FALSE(conf->alarms.indexAlarm);
        EXPECT_EQ(conf->alarms.onAlarm, "/usr/local/bin/page --on-call");
    }
    const std::string text = SettingsText();
    EXPECT_NE(text.find("[alarms]"), std::string::npos);
    EXPECT_NE(text.find("deviceLostSeconds=120"), std::string::npos);

    // Opened again, it shows what it stored.
    TFormAlarmParams& again = Open();
    EXPECT_TRUE(again.CheckBoxEnable->isChecked());
    EXPECT_EQ(again.EditDeviceLost->text(), QStringLiteral("120"));
    EXPECT_FALSE(again.CheckBoxOverrun->isChecked());
    EXPECT_EQ(again.EditOnAlarm->text(), QStringLiteral("/usr/local/bin/page --on-call"));
}

TEST_F(AlarmParams, BadNumbersAreRefusedAndChangeNothing)
{
    const QString secondsError = QStringLiteral("Недоступность устройства — целое число секунд от 1 до 86400");
    const QString spaceError = QStringLiteral("Свободное место — целое число мегабайт от 0 до 1073741824");
    struct Case {
        const char* seconds;
        const char* space;
        const QString& message;
    };
    // Each row breaks one field and keeps the other valid, so the message names the faulty field.
    // The seconds value must be an integer from 1 to 86400 and the space value from 0 to
    // 1073741824. Empty, negative or suffixed text such as "30s" is refused.
    const Case cases[] = {
        {"0", "0", secondsError},   {"86401", "0", secondsError}, {"", "0", secondsError},
        {"-5", "0", secondsError},  {"30s", "0", secondsError},   {"30", "-1", spaceError},
        {"30", "1073741825", spaceError}, {"30", "", spaceError},
    };
    // A single snapshot is taken here, and after every refused case the file must still match it
    // byte for byte.
    const std::string before = SettingsText();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.seconds) + " / " + c.space);
        TFormAlarmParams& d = Open();
        d.CheckBoxEnable->setChecked(true);
        d.EditDeviceLost->setText(QString::fromUtf8(c.seconds));
        d.EditFreeMB->setText(QString::fromUtf8(c.space));
        MessageBoxAnswer answer(QMessageBox::Ok);
        d.ButtonOk->click();
        EXPECT_EQ(answer.text, c.message);
        EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
        // Enable was checked in the dialog, but a refused OK must not copy that into the
        // configuration.
        EXPECT_FALSE(Config().alarms.enable);
        EXPECT_EQ(SettingsText(), before);
    }
    // The edges of the ranges pass.
    TFormAlarmParams& d = Open();
    // Both upper limits are accepted and saved, even with the enable box left unchecked.
    d.EditDeviceLost->setText(QStringLiteral("86400"));
    d.EditFreeMB->setText(QStringLiteral("1073741824"));
    d.ButtonOk->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(LoadSaved()->alarms.deviceLostSeconds, 86400);
    EXPECT_EQ(LoadSaved()->alarms.freeMB, 1073741824);
}

TEST_F(AlarmParams, CancelChangesAndSavesNothing)
{
    const std::string before = SettingsText();
    TFormAlarmParams& d = Open();
    d.CheckBoxEnable->setChecked(true);
    d.EditOnAlarm->setText(QStringLiteral("x"));
    d.ButtonCancel->click();
    // Cancel leaves the live configuration at its defaults and the file exactly as it was.
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(Config().alarms.enable);
    EXPECT_TRUE(Config().alarms.onAlarm.empty());
    EXPECT_EQ(SettingsText(), before);
}

} // namespace
