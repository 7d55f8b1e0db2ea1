// Storage dialog: reached from the settings menu, shows the [storage] keys,
// stores and saves them on OK, refuses bad numbers with a message and
// changes nothing then, and leaves everything alone on Cancel.
#include "MainWindowFixture.h"

#include "dialogs/FormStorageParams.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>

namespace {

// Each test starts from a settings file with one channel and known [storage] values: 30 days, 500
// MB, call log off but with a folder, and "notify". Every later check can then tell a stored value
// from an untouched one. The main form is built on that file.
class StorageParams : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // The file is written before MakeForm. The tests then expect Config() to hold these
        // values, for example keepDays 30.
        WriteSettings([](TConf& conf) {
            AddChannel(conf, "one", "Radio A");
            conf.storage.keepDays = 30;
            conf.storage.minFreeMB = 500;
            // With the log off but a folder set, the dialog must show "/srv/log" in a disabled
            // field rather than drop it.
            conf.storage.callLog = false;
            conf.storage.callLogPath = "/srv/log";
            conf.storage.onFinished = "notify";
        });
        MakeForm();
    }
    void TearDown() override
    {
        // The dialog has the main form as its Qt parent, and Qt parents delete their children. It
        // is released here, before the base tear-down, so it is never deleted both by the form and
        // by the unique_ptr.
        dialog.reset();
        MainWindowFixture::TearDown();
    }

    // Each call replaces the previous dialog, deleting it, so the bad-numbers loop gets a fresh
    // dialog over the current Config() for every case. show() rather than exec() keeps the test in
    // control, so it can edit fields and click buttons.
    TFormStorageParams& Open()
    {
        dialog = std::make_unique<TFormStorageParams>(Config(), form.get());
        dialog->show();
        return *dialog;
    }

    std::unique_ptr<TFormStorageParams> dialog;
};

TEST_F(StorageParams, TheSettingsMenuOpensItAfterItsOtherItems)
{
    const QList<QAction*> items = form->MenuSettings->actions();
    ASSERT_FALSE(items.isEmpty());
    // The storage item has to be the last action of the settings menu.
    EXPECT_EQ(items.back(), form->MenuStorage);
    EXPECT_EQ(form->MenuStorage->text(), QStringLiteral("Хранение записей"));
    QString title;
    // The menu opens the dialog modally, so trigger() only returns once the dialog is closed. The
    // callback records the title and rejects the dialog. seen counts the modal dialogs it
    // answered, which must be exactly one.
    ModalAnswer answer([&](QWidget* w) {
        title = w->windowTitle();
        static_cast<QDialog*>(w)->reject();
    });
    form->MenuStorage->trigger();
    EXPECT_EQ(answer.seen, 1);
    EXPECT_EQ(title, QStringLiteral("Хранение записей"));
}

TEST_F(StorageParams, ShowsTheKeysAndOkStoresAndSavesThem)
{
    TFormStorageParams& d = Open();
    EXPECT_EQ(d.EditKeepDays->text(), QStringLiteral("30"));
    EXPECT_EQ(d.EditMinFree->text(), QStringLiteral("500"));
    EXPECT_FALSE(d.CheckBoxCallLog->isChecked());
    EXPECT_FALSE(d.EditCallLogPath->isEnabled()) << "no folder without a log";
    EXPECT_EQ(d.EditCallLogPath->text(), QStringLiteral("/srv/log"));
    EXPECT_EQ(d.EditOnFinished->text(), QStringLiteral("notify"));

    // These are edge inputs that must be accepted: 0 days is the lower bound, " 2048 " with spaces
    // is stored as 2048, and an empty folder with the log on is stored as an empty string.
    d.EditKeepDays->setText(QStringLiteral("0"));
    d.EditMinFree->setText(QStringLiteral(" 2048 "));
    d.CheckBoxCallLog->setChecked(true);
    EXPECT_TRUE(d.EditCallLogPath->isEnabled());
    d.EditCallLogPath->clear();
    d.EditOnFinished->setText(QStringLiteral("/usr/local/bin/sent --now"));
    d.ButtonOk->click();

    EXPECT_EQ(d.result(), QDialog::Accepted);
    const std::unique_ptr<TConf> saved = LoadSaved();
    // The same values must be in the live configuration and in the file as read back by LoadSaved.
    for (const TConf* conf : {static_cast<const TConf*>(&Config()), static_cast<const TConf*>(saved.get())}) {
        EXPECT_EQ(conf->storage.keepDays, 0);
        EXPECT_EQ(conf->storage.minFreeMB, 2048);
        EXPECT_TRUE(conf->storage.callLog);
        EXPECT_EQ(conf->storage.callLogPath, "");
        EXPECT_EQ(conf->storage.onFinished, "/usr/local/bin/sent --now");
    }
}

TEST_F(StorageParams, BadNumbersAreRefusedAndChangeNothing)
{
    const QString daysError = QStringLiteral("Срок хранения записей — целое число дней от 0 до 36500");
    const QString spaceError = QStringLiteral("Свободное место — целое число мегабайт от 0 до 1073741824");
    struct Case {
        const char* days;
        const char* space;
        const QString& message;
    };
    // Only one field is wrong in each case: days with space "0", or space with days "1". The cases
    // cover empty text, below 0, one past the upper bound, trailing letters, non-numbers, and a
    // value past the 32-bit integer range.
    const Case cases[] = {
        {"", "0", daysError},      {"-1", "0", daysError},       {"36501", "0", daysError},
        {"7d", "0", daysError},    {"1", "x", spaceError},       {"1", "1073741825", spaceError},
        {"1", "99999999999", spaceError},
    };
    // This is taken once, before the loop, so any write by any case would also show up in every
    // case after it.
    const std::string before = SettingsText();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.days) + " / " + c.space);
        TFormStorageParams& d = Open();
        d.EditKeepDays->setText(QString::fromUtf8(c.days));
        d.EditMinFree->setText(QString::fromUtf8(c.space));
        // Ticking the log box lets the test confirm that callLog stayed false, so nothing from the
        // refused form was stored, not only the numbers.
        d.CheckBoxCallLog->setChecked(true);
        // This presses Ok on the message box the refusal shows and keeps its text for the
        // comparison.
        MessageBoxAnswer answer(QMessageBox::Ok);
        d.ButtonOk->click();
        EXPECT_EQ(answer.text, c.message);
        EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
        EXPECT_EQ(Config().storage.keepDays, 30);
        EXPECT_FALSE(Config().storage.callLog);
        EXPECT_EQ(SettingsText(), before);
    }
}

TEST_F(StorageParams, CancelChangesAndSavesNothing)
{
    const std::string before = SettingsText();
    TFormStorageParams& d = Open();
    d.EditKeepDays->setText(QStringLiteral("1"));
    d.ButtonCancel->click();
    EXPECT_EQ(Config().storage.keepDays, 30);
    EXPECT_EQ(SettingsText(), before);
}

} // namespace
