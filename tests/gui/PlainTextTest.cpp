// Texts from outside (the settings file, remote clients, file and device
// names) reach every label and message box as plain text: rich text there
// would let a client make the main thread load any file as an image.
#include "MainWindowFixture.h"

#include "dialogs/FormAbout.h"
#include "dialogs/FormChannelParams.h"
#include "rows/ChannelDialog.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormDeviceParams.h"
#include "dialogs/FormRemoteParams.h"
#include "dialogs/FormStorageParams.h"
#include "remote/RemoteSession.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// A file that only a rich-text renderer would open, and a watch that sees it
// being opened.
class Bait {
public:
    explicit Bait(const fs::path& folder) : file_(folder / "bait.png")
    {
        fs::create_directories(folder);
        std::ofstream(file_) << "not really an image";
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~Bait() { ::close(fd_); }
    std::string Img() const { return "<img src='" + file_.string() + "'>"; }
    bool Opened()
    {
        QApplication::processEvents();
        char buffer[4096];
        return ::read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    fs::path file_;
    int fd_ = -1;
};

class Client : public TRemoteSession {
public:
    explicit Client(TChannelControl& control) : TRemoteSession(control) { loggedIn = true; }
    void SendText(std::string_view text) override { sent += text; }
    void RequestStop() override {}
    bool StopRequested() const override { return false; }
    std::string Say(const std::string& line)
    {
        sent.clear();
        HandleLine(*this, line);
        return sent;
    }
    std::string sent;
};

using PlainText = MainWindowFixture;

TEST_F(PlainText, RemoteTextsOpenNoFileFromTheRowOrTheErrorBox)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    f.show();
    Bait bait(dir / "bait");
    ASSERT_FALSE(bait.Opened());

    Client client(scope.program);
    ASSERT_EQ(client.Say("set chan \"one\""), "OK\r\n");
    ASSERT_EQ(client.Say("set param \"" + (dir / "rec").string() + "\" \"\" \"" + bait.Img() + "\""), "OK\r\n");
    Tick();
    (void)f.grab();
    EXPECT_EQ(Row(0).LabelInfo->text().toStdString(), bait.Img());
    EXPECT_FALSE(bait.Opened()) << "the row's info label loaded the image";

    // A folder that cannot be made puts its name into the error box.
    ASSERT_EQ(client.Say("set path \"/dev/null/" + bait.Img() + "\""), "OK\r\n");
    ASSERT_EQ(client.Say("set rec \"1\""), "OK\r\n");
    Tick();
    Tick();
    QWidget* box = ErrorBoxWidget();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisible());
    EXPECT_NE(static_cast<QMessageBox*>(box)->text().indexOf(QString::fromStdString(bait.Img())), -1);
    (void)box->grab();
    EXPECT_FALSE(bait.Opened()) << "the error box loaded the image";
}

// Every label of the window, its rows and every dialog is plain text, so
// that none can be reached by a text that was not checked.
TEST_F(PlainText, EveryLabelOfEveryWindowIsPlainText)
{
    fake.deviceNames = {"<b>Radio A</b>", "Radio B"};
    WriteSettings([](TConf& conf) { AddChannel(conf, "<i>one</i>", "<b>Radio A</b>").info = "<u>info</u>"; });
    TMainWindow& f = MakeForm();
    Tick();
    ShowErrorBox(QStringLiteral("<b>error</b>"));

    std::vector<std::unique_ptr<QWidget>> dialogs;
    dialogs.push_back(std::make_unique<TFormAbout>(Config().version, &f));
    dialogs.push_back(MakeChannelDialog(Config(), &Devices(), Recorder(0), {}, &f));
    auto devices = std::make_unique<TFormConfDevices>(&Catalogue(), &f);
    auto workConf = std::make_unique<TConf>();
    workConf->LoadSettings();
    devices->workConf = workConf.get();
    dialogs.push_back(std::move(devices));
    dialogs.push_back(std::make_unique<TFormDeviceParams>(&f));
    dialogs.push_back(std::make_unique<TFormRemoteParams>(Config(), &f));
    dialogs.push_back(std::make_unique<TFormStorageParams>(Config(), &f));

    std::vector<QWidget*> windows{&f, ErrorBoxWidget()};
    for (const auto& dialog : dialogs) {
        dialog->show();
        windows.push_back(dialog.get());
    }
    QApplication::processEvents();
    int labels = 0;
    for (QWidget* window : windows) {
        for (QLabel* label : window->findChildren<QLabel*>()) {
            // Qt's own message box icon label shows a picture, not text.
            if (!label->pixmap().isNull())
                continue;
            ++labels;
            EXPECT_EQ(label->textFormat(), Qt::PlainText)
                << window->metaObject()->className() << ": \"" << label->text().toStdString() << "\"";
        }
    }
    EXPECT_GT(labels, 40);
    for (const auto& dialog : dialogs)
        dialog->hide();
}

} // namespace
