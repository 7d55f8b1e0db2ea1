// Main window: start-up order and its failures, the empty-configuration
// label, adding a channel, bounds kept at close and saved at the end, and
// the error box.
#include "MainWindowFixture.h"

#include "capture/RecDevInfoList.h"
#include "shell/CaptureCheck.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormRemoteParams.h"
#include "channels/ChannelsObjects.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The version check ends the process with the application object still
// alive, so fontconfig's caches are never given back; that is not ours.
extern "C" const char* __lsan_default_suppressions()
{
    // The returned string tells LeakSanitizer to ignore any leak whose stack passes through
    // libfontconfig.so.
    return "leak:libfontconfig.so\n";
}
#endif

namespace {

using MainWindow = MainWindowFixture;

TEST_F(MainWindow, StartUpBuildsEveryObjectAndTheLabelFollowsTheChannels)
{
    WriteSettings([](TConf& conf) {
        conf.left = 310;
        conf.top = 120;
        conf.width = 640;
        conf.height = 300;
    });
    TMainWindow& f = MakeForm();

    // Each pointer is checked before the fixture's accessors use it, because those accessors
    // dereference the program's pointers unchecked.
    ASSERT_NE(scope.program.Catalogue(), nullptr);
    EXPECT_EQ(Catalogue().Count(), 2);
    ASSERT_NE(scope.program.Devices(), nullptr);
    EXPECT_EQ(Devices().Count(), 2);
    // A nonzero handle for the second device shows that start-up opened every configured device,
    // not only the first.
    EXPECT_NE(fake.HandleOf(1), 0u) << "configured devices are opened and started";
    ASSERT_NE(scope.program.Channels(), nullptr);
    EXPECT_EQ(f.pos(), QPoint(310, 120));
    EXPECT_EQ(f.size(), QSize(640, 300));
    EXPECT_EQ(f.windowTitle(), QStringLiteral("Kestrova - Многоканальная запись звука"));
    EXPECT_EQ(f.minimumSize(), QSize(470, 182));
    EXPECT_EQ(Heartbeat().interval(), 90);

    // No channel: the label shows and the panel is 3 px high.
    EXPECT_FALSE(f.LabelNoRecChans->isHidden());
    EXPECT_EQ(f.LabelNoRecChans->text(), QStringLiteral("Не настроены каналы"));
    EXPECT_EQ(f.PanelChannels->height(), 3);

    {
        // The new channel's dialog opens at once; closed unchanged here.
        ModalAnswer answer([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
        f.MenuAddChannelClick();
        EXPECT_EQ(answer.seen, 1);
    }

    EXPECT_TRUE(f.LabelNoRecChans->isHidden());
    EXPECT_TRUE(Heartbeat().isActive());
    ASSERT_EQ(Channels().indicators.size(), 1u);
    // The panel is 3 px high with no channel, 35 with one and 67 with two (3 + 32 per row), as the
    // next test checks.
    EXPECT_EQ(f.PanelChannels->height(), 35);
    // The file already holds the new channel, even though its dialog was rejected.
    auto saved = LoadSaved();
    ASSERT_EQ(saved->channels.size(), 1u);
    EXPECT_EQ(saved->ChannelAt(0)->name, "Новый канал 0");

    // The new channel names no device: its row is in the error state.
    Tick();
    EXPECT_EQ(Row(0).ButtonRec->text(), QStringLiteral("ERR"));
    EXPECT_EQ(Row(0).LabelName->text(), QStringLiteral("Новый канал 0"));
}

TEST_F(MainWindow, ChannelsFromTheFileHideTheLabelAndSizeThePanel)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    EXPECT_TRUE(f.LabelNoRecChans->isHidden());
    EXPECT_EQ(f.PanelChannels->height(), 67);
    EXPECT_EQ(Row(1).TrackBarLevel->y(), 32 + 5);

    // A deletion inside a tick leaves no channel: the label comes back.
    Recorder(0).deleteRequested = true;
    Tick();
    Recorder(0).deleteRequested = true;
    Tick();
    EXPECT_TRUE(Config().channels.empty());
    EXPECT_FALSE(f.LabelNoRecChans->isHidden());
    EXPECT_EQ(f.PanelChannels->height(), 3);
}

// close() only copies the bounds into the configuration; CloseForm's shut-down writes them to the
// file, clears all four program objects and releases the capture devices.
TEST_F(MainWindow, CloseKeepsTheBoundsAndTheEndSavesThem)
{
    WriteSettings();
    TMainWindow& f = MakeForm();
    f.show();
    f.move(150, 90);
    f.resize(700, 260);
    const std::string before = SettingsText();

    f.close();

    EXPECT_EQ(Config().left, 150);
    EXPECT_EQ(Config().top, 90);
    EXPECT_EQ(Config().width, 700);
    EXPECT_EQ(Config().height, 260);
    EXPECT_EQ(SettingsText(), before) << "closing saves nothing by itself";

    CloseForm();

    // After CloseForm the fixture's accessors such as Config() must not be used, because they
    // would dereference these null pointers.
    EXPECT_EQ(scope.program.Configuration(), nullptr);
    EXPECT_EQ(scope.program.Channels(), nullptr);
    EXPECT_EQ(scope.program.Devices(), nullptr);
    EXPECT_EQ(scope.program.Catalogue(), nullptr);
    EXPECT_EQ(fake.calls.back(), "RecordFree") << "devices are released at the end";
    EXPECT_EQ(fake.CountCalls("Stop"), 1);
    auto saved = LoadSaved();
    EXPECT_EQ(saved->left, 150);
    EXPECT_EQ(saved->top, 90);
    EXPECT_EQ(saved->width, 700);
    EXPECT_EQ(saved->height, 260);
}

TEST_F(MainWindow, ShutDownFinishesOpenRecordings)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    MakeForm();
    Row(0).ButtonRec->click();
    // Tick(20000) feeds a left peak of 20000 to every opened device, which the channel turns into
    // an open recording.
    Tick(20000);
    ASSERT_TRUE(Recorder(0).recording);
    CloseForm();
    const std::vector<std::string> files = FilesUnder("rec");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".wav");
}

// Presses `button` of the close question and tells what the question was.
struct CloseAnswer {
    // The text, default and escape buttons, and button labels are all read before the click,
    // because the box goes away once a button is pressed.
    explicit CloseAnswer(QMessageBox::StandardButton press)
        : modal([this, press](QWidget* w) {
              auto* box = static_cast<QMessageBox*>(w);
              text = box->text();
              // Both flags true mean that Enter and Escape on the question both answer No.
              defaultNo = box->defaultButton() == box->button(QMessageBox::No);
              escapeNo = box->escapeButton() == box->button(QMessageBox::No);
              buttons = box->button(QMessageBox::Yes)->text() + '/' + box->button(QMessageBox::No)->text();
              box->button(press)->click();
          },
                [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; })
    {
    }
    ModalAnswer modal;
    QString text;
    QString buttons;
    bool defaultNo = false;
    bool escapeNo = false;
};

TEST_F(MainWindow, ClosingWhileAChannelRecordsAsksAndNoKeepsItRecording)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    f.show();
    Row(0).ButtonRec->click();
    Tick(20000);
    ASSERT_TRUE(Recorder(0).recording);
    {
        CloseAnswer no(QMessageBox::No);
        // close() runs the question inside its own event loop, and the answer presses No from its
        // timer; the refusal makes close() return false.
        EXPECT_FALSE(f.close());
        EXPECT_EQ(no.modal.seen, 1);
        EXPECT_EQ(no.text, QStringLiteral("Идёт запись (1 канал). Закрыть программу и остановить запись?"));
        EXPECT_EQ(no.buttons, QStringLiteral("Да/Нет"));
        EXPECT_TRUE(no.defaultNo);
        EXPECT_TRUE(no.escapeNo);
    }
    EXPECT_TRUE(f.isVisible());
    Tick(20000);
    EXPECT_TRUE(Recorder(0).recording) << "the channel records on";
    // Still one file: refusing to close neither ended nor split the recording.
    EXPECT_EQ(FilesUnder("rec").size(), 1u);

    CloseAnswer yes(QMessageBox::Yes);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(yes.modal.seen, 1);
    EXPECT_FALSE(f.isVisible());
}

TEST_F(MainWindow, ClosingAsksOnlyWhileAChannelRecordsOrWaitsWithVox)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    struct Case {
        const char* what;
        bool voxOne, voxTwo;
        int questions;
    };
    const Case cases[] = {
        {"nothing on", false, false, 0},
        {"VOX on one channel, silent", true, false, 1},
        {"VOX on both", true, true, 1},
    };
    // The cases run on the same window, one after another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Shown again each time, because the previous case's close hid the window.
        f.show();
        // The button is clicked only where the state differs from the table, so each case starts
        // from its own values whatever the last one left.
        if (Recorder(0).voxEnabled != c.voxOne)
            Row(0).ButtonVox->click();
        if (Recorder(1).voxEnabled != c.voxTwo)
            Row(1).ButtonVox->click();
        Tick();
        ASSERT_FALSE(Recorder(0).recording);
        CloseAnswer yes(QMessageBox::Yes);
        EXPECT_TRUE(f.close());
        EXPECT_EQ(yes.modal.seen, c.questions);
        EXPECT_FALSE(f.isVisible());
        // With VOX on both channels, the question counts both, even though neither records.
        if (c.voxTwo) {
            EXPECT_EQ(yes.text, QStringLiteral("Идёт запись (2 канала). Закрыть программу и остановить запись?"));
        }
    }
}

// What the signal pipe runs.
TEST_F(MainWindow, TheSignalPathClosesWithoutAsking)
{
    // CloseEverything must close a recording window without the question, yet it still stores the
    // bounds, as at 140.
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    f.show();
    f.move(140, 80);
    Row(0).ButtonRec->click();
    Tick(20000);
    ASSERT_TRUE(Recorder(0).recording);
    CloseAnswer any(QMessageBox::No);

    CloseEverything(&f);

    // Lets any queued close work run, so that a question opened late would still be counted in
    // seen.
    QApplication::processEvents();
    EXPECT_EQ(any.modal.seen, 0);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(Config().left, 140) << "the bounds are kept as on any close";
}

// The operator asked to close and the service manager stops the program
// before anybody answered.
TEST_F(MainWindow, ASignalWhileTheCloseQuestionIsOpenClosesAllTheSame)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    f.show();
    Row(0).ButtonVox->click();
    Tick();
    // While the close question is open, this answer calls CloseEverything instead of pressing a
    // button; the nested close must end both the question and the window.
    ModalAnswer signal([&f](QWidget*) { CloseEverything(&f); },
                       [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; });

    EXPECT_TRUE(f.close());

    EXPECT_EQ(signal.seen, 1);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Counts ending in 1, except those ending in 11, take one form; counts ending in 2 to 4, except 12
// to 14, take a second; all others take a third. The table covers each rule and its exceptions.
TEST(CloseQuestion, CountsTheChannelsInRussian)
{
    const std::pair<int, const char*> cases[] = {
        {1, "1 канал"},    {2, "2 канала"},    {4, "4 канала"},    {5, "5 каналов"},    {10, "10 каналов"},
        {11, "11 каналов"}, {12, "12 каналов"}, {14, "14 каналов"}, {21, "21 канал"},    {22, "22 канала"},
        {25, "25 каналов"}, {101, "101 канал"}, {111, "111 каналов"}, {112, "112 каналов"},
    };
    for (const auto& [count, words] : cases)
        EXPECT_EQ(TMainWindow::CloseQuestion(count),
                  QStringLiteral("Идёт запись (%1). Закрыть программу и остановить запись?").arg(QString::fromUtf8(words)));
}

// The version check ends the process before anything exists; run it in a
// child so that this process lives on. The child works in this test's folder.
TEST_F(MainWindow, WrongCaptureVersionEndsStartUpWithTheMessage)
{
    // The threadsafe style re-runs the program for the child, and the child's fixture makes a
    // folder of its own; the variable gives the child this test's folder to work in.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("KESTROVA_GUI_TEST_PARENT_DIR", dir.c_str(), 1);
    struct Case {
        uint32_t version;
        bool starts;
    };
    // Cases marked starts must pass the version check; they build and close the form here and
    // remove the settings.ini that start-up wrote.
    for (const Case c : {Case{0x02030000, false}, Case{0x02050000, false}, Case{0x01040000, false},
                         Case{0x0204FFFF, true}, Case{0x02040102, true}}) {
        SCOPED_TRACE(c.version);
        fake.version = c.version;
        if (c.starts) {
            MakeForm();
            EXPECT_NE(scope.program.Configuration(), nullptr);
            CloseForm();
            fs::remove(dir / "settings.ini");
            continue;
        }
        // In the child, a failed check prints whether any program object exists and exits with 0;
        // the matcher requires the version message and "none". A passed check goes on to start-up
        // and exits with 3, which fails the expectation.
        EXPECT_EXIT(
            {
                fs::path own = dir;
                fs::current_path(getenv("KESTROVA_GUI_TEST_PARENT_DIR"));
                fs::remove_all(own);
                MessageBoxAnswer answer(QMessageBox::Ok);
                if (!CaptureLibraryFits()) {
                    const TProgram& p = scope.program;
                    std::fprintf(stderr, "objects at exit: %s\n",
                                 (p.Configuration() || p.Catalogue() || p.Devices() || p.Channels()) ? "some"
                                                                                                      : "none");
                    std::exit(0);
                }
                MakeForm();
                std::fprintf(stderr, "start-up went on\n");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "Некорректная версия bass\\.dll.*objects at exit: none");
    }
    // The starting cases removed their files, so any settings.ini now would have come from a
    // refused start-up.
    EXPECT_FALSE(fs::exists(dir / "settings.ini")) << "nothing is saved";
}

// Listens on a free port, so that the window's listener cannot have it.
class PortHolder {
public:
    // Binding to port 0 lets the system pick a free port; getsockname reads it back, and listening
    // keeps it taken until the destructor closes the socket.
    PortHolder()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 1);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~PortHolder() { close(fd_); }
    uint16_t port = 0;

private:
    int fd_ = -1;
};

TEST_F(MainWindow, ListenerThatCannotOpenIsReportedAndTheProgramRunsOn)
{
    PortHolder holder;
    // A port of 0 means no port was read back.
    ASSERT_NE(holder.port, 0);
    WriteSettings([&](TConf& conf) {
        conf.remoteEnabled = true;
        conf.port = holder.port;
        AddChannel(conf, "one", "Radio A");
    });
    testing::internal::CaptureStderr();
    TMainWindow& f = MakeForm();
    const std::string err = testing::internal::GetCapturedStderr();

    // The port conflict shows a critical box that names the port and is echoed to stderr; the
    // listener object exists but is inactive.
    auto* box = qobject_cast<QMessageBox*>(ErrorBoxWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_TRUE(box->text().contains(QString::number(holder.port))) << box->text().toStdString();
    EXPECT_NE(err.find(box->text().toStdString()), std::string::npos) << "errors shown also go to stderr";
    // Every step before the listener ran.
    ASSERT_NE(scope.program.Channels(), nullptr);
    EXPECT_EQ(Channels().recChannels.size(), 1u);
    EXPECT_TRUE(f.LabelNoRecChans->isHidden());
    ASSERT_NE(Listener(), nullptr);
    EXPECT_FALSE(Listener()->Active());
}

TEST_F(MainWindow, ListenerOpensWhenRemoteControlIsOn)
{
    uint16_t freePort = 0;
    {
        // The probe is closed at the end of this block, freeing its port for the window's
        // listener.
        PortHolder probe;
        freePort = probe.port;
    }
    WriteSettings([&](TConf& conf) {
        conf.remoteEnabled = true;
        conf.port = freePort;
    });
    MakeForm();
    ASSERT_NE(Listener(), nullptr);
    EXPECT_TRUE(Listener()->Active());
    EXPECT_EQ(Listener()->BoundPort(), freePort);
    EXPECT_EQ(ErrorBoxWidget(), nullptr);
}

TEST_F(MainWindow, WithoutDevicesTheDevicesDialogOpensOnceWhenTheWindowIsFirstShown)
{
    WriteSettings([](TConf& conf) { conf.devices.clear(); });
    TMainWindow& f = MakeForm();
    // The filter picks only the devices dialog, so no other modal window is cancelled by mistake.
    ModalAnswer cancel([](QWidget* w) { static_cast<QDialog*>(w)->reject(); },
                       [](QWidget* w) { return qobject_cast<TFormConfDevices*>(w) != nullptr; });
    f.show();
    // The wait lets the show-time work and the answer's 5 ms poll run.
    QTest::qWait(50);
    EXPECT_EQ(cancel.seen, 1);
    EXPECT_TRUE(Config().devices.empty()) << "cancelled: nothing changes";
    EXPECT_TRUE(Heartbeat().isActive());
    f.hide();
    f.show();
    QTest::qWait(50);
    EXPECT_EQ(cancel.seen, 1) << "only at the first showing";
}

TEST_F(MainWindow, ConfirmedDevicesDialogReopensTheDevicesAndRebuildsTheChannels)
{
    WriteSettings([](TConf& conf) {
        conf.devices.pop_back(); // only Radio A
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    TMainWindow& f = MakeForm();
    ASSERT_EQ(Devices().Count(), 1);
    Row(0).ButtonRec->click();
    Tick();
    ASSERT_TRUE(Recorder(0).recording);
    // saveCountdown is set above 0; inside the dialog it must read 0.
    Config().saveCountdown = 150; // a pending deferred save is dropped
    TConf* seenWork = nullptr;
    size_t workDevices = 0;
    int countdownWhileOpen = -1;
    // Inside the dialog the answer records what it sees, adds Radio B at 22050 to the dialog's
    // copy, and confirms with OK.
    ModalAnswer confirm([&](QWidget* w) {
        auto* dialog = static_cast<TFormConfDevices*>(w);
        countdownWhileOpen = Config().saveCountdown;
        seenWork = dialog->workConf;
        workDevices = dialog->workConf->devices.size();
        auto device = std::make_unique<TConfDevice>();
        device->name = "Radio B";
        device->sampleRate = 22050;
        dialog->workConf->devices.push_back(std::move(device));
        dialog->ButtonOk->click();
    });
    ASSERT_EQ(Devices().Count(), 1);
    // Cleared, so the counts below cover only the dialog's rebuild: one release and two inits, one
    // for each device in the new set.
    fake.ClearCalls();

    f.MenuDevicesClick();

    EXPECT_EQ(confirm.seen, 1);
    EXPECT_NE(seenWork, scope.program.Configuration()) << "the dialog edits a copy";
    EXPECT_EQ(workDevices, 1u) << "the copy is read from the file saved just before";
    EXPECT_EQ(countdownWhileOpen, 0);
    EXPECT_TRUE(Heartbeat().isActive());
    // Files finished, devices released and opened again, channels rebuilt.
    const std::vector<std::string> files = FilesUnder("rec");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".wav");
    // A new capture set (the allocator may well give it the old one's
    // address, so it is told by what it holds and by the calls made).
    ASSERT_EQ(Devices().Count(), 2);
    EXPECT_EQ(Devices().ItemAt(1)->sampleRate, 22050);
    EXPECT_EQ(fake.CountCalls("RecordFree"), 1);
    EXPECT_EQ(fake.CountCalls("RecordInit"), 2);
    ASSERT_EQ(Channels().recChannels.size(), 2u);
    // manualRec is false again, because the rebuilt channels start anew.
    EXPECT_FALSE(Recorder(0).manualRec);
    EXPECT_TRUE(Recorder(1).deviceReady) << "the channel on the new device works now";
    EXPECT_EQ(LoadSaved()->devices.size(), 2u);
}

TEST_F(MainWindow, RemoteDialogConfirmedSwitchesTheListener)
{
    uint16_t freePort = 0;
    {
        PortHolder probe;
        freePort = probe.port;
    }
    WriteSettings([&](TConf& conf) { conf.port = freePort; });
    TMainWindow& f = MakeForm();
    ASSERT_NE(Listener(), nullptr);
    EXPECT_FALSE(Listener()->Active());
    // The same dialog is used twice, switching the listener on and then off again on the same free
    // port.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        ModalAnswer ok([on](QWidget* w) {
            auto* dialog = static_cast<TFormRemoteParams*>(w);
            dialog->CheckBoxEna->setChecked(on);
            dialog->ButtonOk->click();
        });
        f.MenuRemoteClick();
        EXPECT_EQ(ok.seen, 1);
        EXPECT_EQ(Listener()->Active(), on);
        if (on) {
            EXPECT_EQ(Listener()->BoundPort(), freePort);
        }
    }
}

TEST_F(MainWindow, AnErrorRepeatedEveryTickKeepsOneBox)
{
    // The channel's folder cannot be made: a file stands where it would go.
    std::ofstream(dir / "blocker") << "x";
    // The path runs through a regular file, so making the channel's folder fails on every tick.
    WriteSettings([&](TConf& conf) { AddChannel(conf, "one", "Radio A").path = (dir / "blocker" / "sub").string(); });
    MakeForm();
    Row(0).ButtonRec->click();
    for (int i = 0; i < 6; ++i)
        Tick(20000);

    int boxes = 0;
    // Every visible message box among the top-level widgets is counted, not only ErrorBoxWidget,
    // so a second box would not go unnoticed.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible())
            ++boxes;
    EXPECT_EQ(boxes, 1);
    auto* box = qobject_cast<QMessageBox*>(ErrorBoxWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isModal()) << "the main window stays usable";
    EXPECT_FALSE(box->text().isEmpty());
    // The failure ends its tick but not the timer's work on later ticks.
    EXPECT_TRUE(Recorder(0).manualRec);
}

TEST_F(MainWindow, AnErrorDuringATickOverAModalDialogIsReachable)
{
    WriteSettings();
    MakeForm();
    QWidget* boxParent = nullptr;
    ModalAnswer answer([&](QWidget* dialog) {
        ShowErrorBox(QStringLiteral("disk full"));
        boxParent = ErrorBoxWidget()->parentWidget();
        static_cast<QDialog*>(dialog)->reject();
    }, [](QWidget* w) { return qobject_cast<QMessageBox*>(w) == nullptr; });
    form->MenuAboutClick();
    EXPECT_EQ(answer.seen, 1);
    // The box shown over the About dialog must have a parent, because a box outside the modal
    // dialog could not take input.
    EXPECT_NE(boxParent, nullptr) << "a box under a modal dialog must belong to it to take input";
}

} // namespace
