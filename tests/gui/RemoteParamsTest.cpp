// Remote-control parameters dialog: what it shows, how OK takes the fields
// over (with its messages), that it always saves once, and that Cancel
// leaves everything alone.
#include "config/Conf.h"
#include "dialogs/FormRemoteParams.h"
#include "platform/IniFile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const QString kPortError = QStringLiteral("Ошибочное значение номера порта");
const QString kClientsError = QStringLiteral("Ошибочное значение кол-ва клиентов");

// Answers every message box that opens while it is alive with OK, and keeps
// what each said and whether the settings file existed at that moment.
class MessageBoxAnswerer {
public:
    // Boxes shown modally run their own event loop, in which this timer keeps firing, so the click
    // that opens a box returns only after the box has been answered here; the answerer must
    // therefore exist before that click.
    explicit MessageBoxAnswerer(QString settingsPath) : settingsPath_(std::move(settingsPath))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Right after OK is clicked, the same box can still be the active modal widget on the
            // next tick, so it is skipped to avoid recording it twice; the QPointer turns null
            // once the box is deleted, so a new box at the same address is not mistaken for the
            // old one.
            if (!box || box == answered_)
                return;
            answered_ = box;
            texts.push_back(box->text());
            critical.push_back(box->icon() == QMessageBox::Critical);
            // Whether the settings file already existed when the box appeared; tests compare this
            // to show that messages come before the save.
            savedBefore.push_back(QFileInfo::exists(settingsPath_));
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            // Each box the dialog shows must offer an OK button to be answered.
            ASSERT_NE(ok, nullptr);
            ok->click();
        });
        // Polls every 5 ms until the answerer is destroyed.
        timer_.start(5);
    }
    // The three vectors run in parallel, with one entry per box in the order the boxes appeared.
    std::vector<QString> texts;
    std::vector<bool> critical;
    std::vector<bool> savedBefore;

private:
    QString settingsPath_;
    QPointer<QMessageBox> answered_; // a later box may reuse the address
    // As the last member, the timer is destroyed first, so the lambda that captures this stops
    // before the other members go.
    QTimer timer_;
};

// Each test runs with a fresh temporary folder as the working directory, so the settings file the
// dialog saves ends up at SettingsPath and cannot leak between tests.
class RemoteParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        oldCwd_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        // These baseline values (enabled, port 5000, 10 clients, a 21-character code) are what the
        // tests compare against when a field is expected to stay unchanged.
        conf_ = std::make_unique<TConf>();
        conf_->remoteEnabled = true;
        conf_->port = 5000;
        conf_->maxConn = 10;
        conf_->accessCode = "k3y0fexactly21chars00";
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the working directory
        // leaves the temporary folder before that folder is removed.
        QDir::setCurrent(oldCwd_);
    }

    TConf& Config() { return *conf_; }

    QString SettingsPath() const { return dir_.path() + "/settings.ini"; }

    // Reads back the file the dialog wrote; EXPECT rather than ASSERT lets the test go on and
    // check the values even if loading failed.
    std::unique_ptr<TIniFile> SavedFile() const
    {
        auto ini = std::make_unique<TIniFile>();
        EXPECT_TRUE(QFileInfo::exists(SettingsPath()));
        EXPECT_TRUE(ini->LoadFromFile(SettingsPath().toStdString()));
        return ini;
    }

    // Fills the fields, presses OK, and returns the messages it showed.
    std::vector<QString> PressOk(const QString& port, const QString& clients, bool enabled = true)
    {
        // Each call builds a new dialog on the live configuration, so earlier cases leave their
        // saved values in Config.
        TFormRemoteParams form(Config());
        form.show();
        form.CheckBoxEna->setChecked(enabled);
        form.EditPort->setText(port);
        form.EditMaxConn->setText(clients);
        // Created after the fields are filled, so only boxes raised by OK are recorded.
        MessageBoxAnswerer answerer(SettingsPath());
        form.ButtonOk->click();
        // OK accepts the dialog even when a field is rejected.
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_FALSE(form.isVisible());
        // Every box shown must carry the critical icon, so the count of non-critical boxes has to
        // be zero.
        EXPECT_EQ(std::count(answerer.critical.begin(), answerer.critical.end(), false), 0);
        return answerer.texts;
    }

private:
    QTemporaryDir dir_;
    QString oldCwd_;
    std::unique_ptr<TConf> conf_;
};

TEST_F(RemoteParamsTest, ShowsTheSettingsTheConnectionCountAndTheAccessCode)
{
    Config().remoteEnabled = false;
    Config().port = 6001;
    Config().maxConn = 7;
    TFormRemoteParams form(Config());
    form.connectionsNow = 3;
    form.show();

    EXPECT_FALSE(form.CheckBoxEna->isChecked());
    EXPECT_EQ(form.EditPort->text(), QStringLiteral("6001"));
    EXPECT_EQ(form.EditMaxConn->text(), QStringLiteral("7"));
    EXPECT_EQ(form.EditRemConnNow->text(), QStringLiteral("3"));
    EXPECT_TRUE(form.EditRemConnNow->isReadOnly());
    EXPECT_EQ(form.EditAccessCode->text(), QStringLiteral("k3y0fexactly21chars00"));
    EXPECT_TRUE(form.EditAccessCode->isReadOnly());
}

TEST_F(RemoteParamsTest, PortFieldCases)
{
    struct Case {
        const char* text;
        uint16_t port;  // after OK, starting from 5000
        bool message;
    };
    // Parseable but out-of-range text (65536, 0, -1, $FFFFFFFF, which is -1) keeps 5000 with no
    // message, while unparseable text (letters, empty, a trailing space, too big for 32 bits)
    // keeps 5000 and shows the port message; $1389 and 0x138A are 5001 and 5002 in hex.
    const Case cases[] = {
        {"65535", 65535, false}, {"1", 1, false},       {"  6000", 6000, false}, {"+6001", 6001, false},
        {"$1389", 5001, false},  {"0x138A", 5002, false}, {"65536", 5000, false}, {"0", 5000, false},
        {"-1", 5000, false},     {"$FFFFFFFF", 5000, false}, {"abc", 5000, true}, {"", 5000, true},
        {"80 ", 5000, true},     {"99999999999", 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Reset each time, since a previous case may have changed the port.
        Config().port = 5000;
        const std::vector<QString> messages = PressOk(QString::fromUtf8(c.text), QStringLiteral("10"));
        EXPECT_EQ(Config().port.load(), c.port);
        // The file is saved in every case, including those that leave the port unchanged.
        EXPECT_EQ(SavedFile()->ReadInteger("remoteCtl", "port", -1), c.port);
        EXPECT_EQ(messages, c.message ? std::vector<QString>{kPortError} : std::vector<QString>{});
    }
}

TEST_F(RemoteParamsTest, ClientLimitCases)
{
    struct Case {
        const char* text;
        int32_t maxConn; // after OK, starting from 10
        bool message;
    };
    // Values from 1 to 999 are taken; 1000, 0 and -5 are dropped without a message, and only
    // unparseable text gives the clients message.
    const Case cases[] = {
        {"999", 999, false}, {"1", 1, false},  {"1000", 10, false},
        {"0", 10, false},    {"-5", 10, false}, {"ten", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config().maxConn = 10;
        const std::vector<QString> messages = PressOk(QStringLiteral("5000"), QString::fromUtf8(c.text));
        EXPECT_EQ(Config().maxConn.load(), c.maxConn);
        EXPECT_EQ(SavedFile()->ReadInteger("remoteCtl", "maxConn", -1), c.maxConn);
        EXPECT_EQ(messages, c.message ? std::vector<QString>{kClientsError} : std::vector<QString>{});
    }
}

TEST_F(RemoteParamsTest, BothFieldsWrongGiveBothMessagesThenOneSave)
{
    TFormRemoteParams form(Config());
    form.show();
    form.CheckBoxEna->setChecked(false);
    form.EditPort->setText(QStringLiteral("port"));
    form.EditMaxConn->setText(QStringLiteral("many"));
    MessageBoxAnswerer answerer(SettingsPath());
    form.ButtonOk->click();

    // The port is checked before the clients field, and each failure gets its own box.
    EXPECT_EQ(answerer.texts, (std::vector<QString>{kPortError, kClientsError}));
    // Both messages come before the save.
    EXPECT_EQ(answerer.savedBefore, (std::vector<bool>{false, false}));
    EXPECT_EQ(form.result(), QDialog::Accepted);
    // The checkbox is still taken over even though both numeric fields were rejected.
    EXPECT_FALSE(Config().remoteEnabled.load());
    EXPECT_EQ(Config().port.load(), 5000);
    EXPECT_EQ(Config().maxConn.load(), 10);
    const auto saved = SavedFile();
    EXPECT_FALSE(saved->ReadBool("remoteCtl", "enable", true));
    EXPECT_EQ(saved->ReadInteger("remoteCtl", "port", -1), 5000);
    EXPECT_EQ(saved->ReadInteger("remoteCtl", "maxConn", -1), 10);
}

TEST_F(RemoteParamsTest, FailedSaveIsReportedAndTheDialogStillCloses)
{
    // A folder where the settings file belongs cannot be written over.
    ASSERT_TRUE(QDir().mkdir(SettingsPath()));
    TFormRemoteParams form(Config());
    form.show();
    form.EditPort->setText(QStringLiteral("6000"));
    MessageBoxAnswerer answerer(SettingsPath());
    // The only box is the write failure, since 6000 is a valid port.
    form.ButtonOk->click();

    ASSERT_EQ(answerer.texts.size(), 1u);
    EXPECT_TRUE(answerer.texts[0].startsWith(QStringLiteral("Unable to write to "))) << answerer.texts[0].toStdString();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    // The port stays changed in memory even though writing the file failed.
    EXPECT_EQ(Config().port.load(), 6000);
    // The lock was let go on the way out.
    std::unique_lock<std::recursive_mutex> lock(*Config().confLock, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

TEST_F(RemoteParamsTest, CancelAndCloseBoxChangeAndSaveNothing)
{
    // Both the Cancel button and closing the window must reject the dialog.
    for (bool viaCloseBox : {false, true}) {
        SCOPED_TRACE(viaCloseBox ? "close box" : "Cancel");
        TFormRemoteParams form(Config());
        form.show();
        form.CheckBoxEna->setChecked(false);
        form.EditPort->setText(QStringLiteral("6000"));
        // An invalid clients value shows that no validation runs on rejection, because no message
        // appears.
        form.EditMaxConn->setText(QStringLiteral("abc"));
        MessageBoxAnswerer answerer(SettingsPath());
        if (viaCloseBox)
            form.close();
        else
            form.ButtonCancel->click();

        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_TRUE(answerer.texts.empty());
        EXPECT_TRUE(Config().remoteEnabled.load());
        EXPECT_EQ(Config().port.load(), 5000);
        EXPECT_EQ(Config().maxConn.load(), 10);
        // Rejecting writes no settings file at all.
        EXPECT_FALSE(QFileInfo::exists(SettingsPath()));
    }
}

TEST_F(RemoteParamsTest, ShortCodeIsWarnedOfAndANewOneIsMadeAndSavedWithOk)
{
    const QString warning = QStringLiteral("Короткий код легко подобрать: нужно от 16 знаков!");
    // A 16-character code is not warned about but a 15-character one is, so the threshold is 16
    // characters or more; the last case leaves Config holding "1234" for the checks below.
    for (const auto& [code, warned] : {std::pair<std::string, bool>{"k3y0fexactly21chars00", false},
                                       {"sixteen0chars000", false},
                                       {"fifteen0chars00", true},
                                       {"1234", true}}) {
        SCOPED_TRACE(code);
        Config().accessCode = code;
        TFormRemoteParams form(Config());
        form.show();
        // Only the visibility depends on the code; the text and the red colour are set in every
        // case.
        EXPECT_EQ(form.LabelCodeWarn->isVisible(), warned);
        EXPECT_EQ(form.LabelCodeWarn->text(), warning);
        EXPECT_EQ(form.LabelCodeWarn->palette().color(QPalette::WindowText), QColor(Qt::red));
    }

    // A new code goes into the field and the warning goes; the configuration
    // keeps the old one until OK.
    TFormRemoteParams form(Config());
    form.show();
    // The dialog opens on "1234" from the loop, so the warning is showing until a 21-character
    // code replaces it.
    form.ButtonNewCode->click();
    const QString made = form.EditAccessCode->text();
    EXPECT_EQ(made.size(), 21);
    EXPECT_NE(made, QStringLiteral("1234"));
    EXPECT_FALSE(form.LabelCodeWarn->isVisible());
    EXPECT_EQ(Config().accessCode, "1234");
    // Each press makes a new code, so a second press differs from the first.
    form.ButtonNewCode->click();
    EXPECT_NE(form.EditAccessCode->text(), made);
    const QString kept = form.EditAccessCode->text();
    // OK commits whatever the field holds, which here is the second generated code.
    form.ButtonOk->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(Config().accessCode, kept.toStdString());
    EXPECT_EQ(SavedFile()->ReadString("remoteCtl", "accessCode", ""), kept.toStdString());

    // Cancel drops a new code.
    TFormRemoteParams again(Config());
    again.show();
    // A code generated and then cancelled must not reach Config.
    again.ButtonNewCode->click();
    again.ButtonCancel->click();
    EXPECT_EQ(Config().accessCode, kept.toStdString());
}

TEST_F(RemoteParamsTest, ClientsFolderIsShownAndSavedWithOk)
{
    {
        // The block destroys the first dialog before the settings are read back.
        TFormRemoteParams form(Config());
        form.show();
        EXPECT_EQ(form.EditPathRoot->text(), QString());
        form.EditPathRoot->setText(QStringLiteral("Records"));
        form.ButtonOk->click();
    }
    EXPECT_EQ(Config().pathRoot, "Records");
    EXPECT_EQ(SavedFile()->ReadString("remoteCtl", "pathRoot", ""), "Records");

    TConf loaded;
    // LoadSettings reads the file the dialog wrote in the working directory, proving the value
    // survives a full save and load.
    loaded.LoadSettings();
    EXPECT_EQ(loaded.pathRoot, "Records");

    TFormRemoteParams form(Config());
    form.show();
    EXPECT_EQ(form.EditPathRoot->text(), QStringLiteral("Records"));
    form.EditPathRoot->clear(); // back to any folder
    form.ButtonOk->click();
    EXPECT_EQ(Config().pathRoot, "");
    // The "(none)" default proves the key is written with an empty value rather than left out.
    EXPECT_EQ(SavedFile()->ReadString("remoteCtl", "pathRoot", "(none)"), "");
}

// Leading spaces (not tabs) and one sign are allowed, followed by decimal or $/0x hex digits; hex
// wraps to 32 bits ($FFFFFFFF gives -1, $80000000 gives INT32_MIN), decimal must fit int32, and
// any trailing character rejects the text.
TEST(RemoteParamsTextToInt, FollowsTheUsualIntegerRule)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"0042", true, 42},
        {"   17", true, 17},
        {"+17", true, 17},
        {"-17", true, -17},
        {"$ff", true, 255},
        {"$FF", true, 255},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"-$10", true, -16},
        {"$FFFFFFFF", true, -1},
        {"$80000000", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"$100000000", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"12a", false, 0},
        {"1 2", false, 0},
        {"12 ", false, 0},
        {"\t12", false, 0},
        {"- 1", false, 0},
        {"1e3", false, 0},
        {"１２", false, 0}, // full-width digits are not digits here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The value is only checked when parsing succeeds; what happens to it on failure is left
        // untested.
        int32_t value = 12345;
        EXPECT_EQ(TFormRemoteParams::TextToInt(QString::fromUtf8(c.text), value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

} // namespace
