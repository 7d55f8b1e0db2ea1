// The main window's status bar: free space (red under the limit), today's
// recordings, the remote clients, the listener's state and the alarm button,
// each against the real object it reports on.
#include "MainWindowFixture.h"

#include "alarms/AlarmBook.h"
#include "alarms/FreeSpaceProbe.h"
#include "index/CallIndex.h"
#include "remote/TestClient.h"
#include "shell/AlarmStrip.h"
#include "shell/StatusBar.h"
#include "web/WebApi.h"

#include <QPushButton>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using StatusBar = MainWindowFixture;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kCode = "st4tusbar0remote0ctl1";

// A port nobody listens on just now.
uint16_t FreePort()
{
    // Binding to port 0 on loopback makes the kernel pick an unused port, which getsockname reads
    // back before the socket is closed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(StatusBar, FreeSpaceFollowsTheProbeAndTurnsRedUnderTheLimit)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "Records", "Radio A"); });
    TMainWindow& f = MakeForm();
    fs::create_directories(dir / "rec" / "Records");
    // Shared between the test and the probe's reading function, so each case can change the
    // reported free space.
    std::atomic<uint64_t> freeBytes{0};
    // The third argument supplies the free-byte figure in place of asking the file system, with a
    // 5 ms polling period.
    TFreeSpaceProbe probe([this] { return std::vector<std::string>{(dir / "rec" / "Records").string()}; }, 5ms,
                          [&](int) { return std::optional<uint64_t>(freeBytes.load()); });
    // The status bar reads this probe instead of the program's own.
    f.BarStatus->UseFreeSpaceProbe(&probe);

    struct Case {
        int32_t limitMB;
        uint64_t freeBytes;
        const char* text;
        bool red;
    };
    // 13207024435 bytes is 12.3 GiB; 1024 MiB and above is shown in ГБ and less in МБ, a 0 limit
    // acts as 1 GB, and 12.3 GB is red against a 20000 MB limit.
    const Case cases[] = {
        {0, 13207024435ull, "Свободно: Records 12,3 ГБ", false},
        {0, 1024 * kMiB, "Свободно: Records 1,0 ГБ", false},
        {0, 1023 * kMiB, "Свободно: Records 1023 МБ", true}, // no limit set: 1 GB
        {500, 600 * kMiB, "Свободно: Records 600 МБ", false},
        {500, 499 * kMiB, "Свободно: Records 499 МБ", true},
        {20000, 13207024435ull, "Свободно: Records 12,3 ГБ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config().alarms.freeMB = c.limitMB;
        freeBytes = c.freeBytes;
        // Waits until the probe has picked up the new figure, otherwise Refresh could show the
        // previous case.
        ASSERT_TRUE(remote_test::WaitFor([&] {
            const auto readings = probe.Readings();
            return readings.size() == 1 && readings[0].freeBytes == c.freeBytes;
        }));
        f.BarStatus->Refresh();
        ASSERT_EQ(f.BarStatus->LabelsFree.size(), 1u);
        const QLabel* label = f.BarStatus->LabelsFree[0];
        EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
        // Red is detected by the label having any style sheet at all.
        EXPECT_EQ(!label->styleSheet().isEmpty(), c.red) << label->styleSheet().toStdString();
        EXPECT_EQ(label->toolTip().toStdString(), (dir / "rec" / "Records").string());
    }
}

TEST_F(StatusBar, TheProgramsOwnProbeGivesOneLabelPerFileSystem)
{
    WriteSettings([](TConf& conf) {
        AddChannel(conf, "one", "Radio A");
        AddChannel(conf, "two", "Radio B");
    });
    fs::create_directories(dir / "rec" / "one");
    fs::create_directories(dir / "rec" / "two");
    TMainWindow& f = MakeForm();
    ASSERT_NE(scope.program.FreeSpace(), nullptr);
    // Both folders are on the test folder's file system.
    ASSERT_TRUE(remote_test::WaitFor([&] { return !scope.program.FreeSpace()->Readings().empty(); }));
    f.BarStatus->Refresh();
    // Both folders share one file system, so there is a single label, named after the first
    // folder.
    ASSERT_EQ(f.BarStatus->LabelsFree.size(), 1u);
    EXPECT_TRUE(f.BarStatus->LabelsFree[0]->text().startsWith(QStringLiteral("Свободно: one ")));
}

TEST_F(StatusBar, AFinishedRecordingCountsForToday)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    EXPECT_EQ(f.BarStatus->LabelToday->text(), QStringLiteral("Записей сегодня: 0"));

    // A recording counts only once it is finished and kept.
    Row(0).ButtonRec->click();
    Tick(20000);
    ASSERT_TRUE(Recorder(0).recording);
    f.BarStatus->Refresh();
    EXPECT_EQ(f.BarStatus->LabelToday->text(), QStringLiteral("Записей сегодня: 0")) << "started is not kept yet";
    Row(0).ButtonRec->click();
    Tick();
    ASSERT_FALSE(Recorder(0).recording);
    f.BarStatus->Refresh();
    EXPECT_EQ(f.BarStatus->LabelToday->text(), QStringLiteral("Записей сегодня: 1"));
}

TEST_F(StatusBar, TheHeartbeatRefreshesItAtMostOnceASecond)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    // This refresh starts the one-second window, so the heartbeat in the Tick calls below must not
    // refresh again yet.
    f.BarStatus->Refresh();
    Row(0).ButtonRec->click();
    Tick(20000);
    Row(0).ButtonRec->click();
    Tick();
    ASSERT_FALSE(Recorder(0).recording);
    EXPECT_EQ(f.BarStatus->LabelToday->text(), QStringLiteral("Записей сегодня: 0")) << "within the second";
    // Once the second has passed, the next Tick refreshes the label on its own, without an
    // explicit Refresh.
    std::this_thread::sleep_for(1100ms);
    Tick();
    EXPECT_EQ(f.BarStatus->LabelToday->text(), QStringLiteral("Записей сегодня: 1"));
}

TEST_F(StatusBar, TodaysCountStartsFromTheCallIndex)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // A value of -1 lets mktime decide daylight saving for local midnight.
    local.tm_isdst = -1;
    const std::int64_t midnight = std::mktime(&local);
    {
        const std::unique_ptr<TCallIndex> index = OpenCallIndex((dir / "calls.db").string());
        index->Migrate();
        struct Row {
            const char* station;
            const char* path;
            std::int64_t start;
            TCallState state;
        };
        // Only a and b count: c was deleted as short, d starts an hour before midnight, and the
        // last row belongs to another station.
        const Row rows[] = {
            {"desk", "rec/one/a.wav", midnight, TCallState::Kept},
            {"desk", "rec/one/b.wav", midnight, TCallState::Kept},
            {"desk", "rec/one/c.wav", midnight, TCallState::DeletedShort},
            {"desk", "rec/one/d.wav", midnight - 3600, TCallState::Kept}, // yesterday
            {"other", "rec/one/a.wav", midnight, TCallState::Kept},       // another recorder's
        };
        for (const Row& r : rows) {
            TCallRow row;
            row.station = r.station;
            row.channel = "one";
            row.path = r.path;
            row.startUtc = r.start;
            row.endUtc = r.start + 5;
            row.format = "wav";
            row.state = r.state;
            index->Insert(row);
        }
    }
    // Today's kept files are on the disk: the index's reconciliation, which
    // may run before the count is read, leaves their rows as they are.
    fs::create_directories(dir / "rec" / "one");
    for (const char* name : {"a.wav", "b.wav"})
        std::ofstream(dir / "rec" / "one" / name) << "RIFF";
    WriteSettings([](TConf& conf) {
        // Matches the rows' station, so only this recorder's rows are counted.
        conf.storage.station = "desk";
        AddChannel(conf, "one", "Radio A");
    });
    TMainWindow& f = MakeForm();
    // The count may be filled in after the window opens, so Refresh is repeated until it shows 2.
    EXPECT_TRUE(remote_test::WaitFor([&] {
        f.BarStatus->Refresh();
        return f.BarStatus->LabelToday->text() == QStringLiteral("Записей сегодня: 2");
    })) << f.BarStatus->LabelToday->text().toStdString();
}

TEST_F(StatusBar, RemoteClientsAndTheListenerFollowReality)
{
    const uint16_t freePort = FreePort();
    WriteSettings([&](TConf& conf) {
        conf.remoteEnabled = true;
        conf.port = freePort;
        conf.accessCode = kCode;
        conf.maxConn = 5;
    });
    TMainWindow& f = MakeForm();
    ASSERT_NE(Listener(), nullptr);
    ASSERT_TRUE(Listener()->Active());
    const uint16_t port = Listener()->BoundPort();
    // The listener binds exactly the configured port.
    ASSERT_EQ(port, freePort);
    f.BarStatus->Refresh();
    EXPECT_EQ(f.BarStatus->LabelClients->text(), QStringLiteral("Клиенты: 0"));
    // With no address configured, the label shows all addresses.
    EXPECT_EQ(f.BarStatus->LabelRemote->text(),
              QStringLiteral("Удалённое управление: порт %1, все адреса").arg(port));

    {
        remote_test::Client client(port);
        ASSERT_TRUE(client.connected);
        // The access code is followed by a carriage return; the four bytes "OK\r\n" confirm the
        // login.
        client.Send(std::string(kCode) + "\r");
        ASSERT_EQ(client.Read(4), "OK\r\n");
        EXPECT_TRUE(remote_test::WaitFor([&] {
            f.BarStatus->Refresh();
            return f.BarStatus->LabelClients->text() == QStringLiteral("Клиенты: 1");
        })) << f.BarStatus->LabelClients->text().toStdString();
    }
    // Leaving the block destroys the client, and the count falls back to 0 once the disconnect is
    // seen.
    EXPECT_TRUE(remote_test::WaitFor([&] {
        f.BarStatus->Refresh();
        return f.BarStatus->LabelClients->text() == QStringLiteral("Клиенты: 0");
    })) << f.BarStatus->LabelClients->text().toStdString();

    Listener()->SetActive(false);
    f.BarStatus->Refresh();
    // When the listener is inactive, the label shows it as switched off instead of a port.
    EXPECT_EQ(f.BarStatus->LabelRemote->text(), QStringLiteral("Удалённое управление: выключено"));
}

TEST_F(StatusBar, WebUsersShowWhileTheWebServerRuns)
{
    const uint16_t webPort = FreePort();
    WriteSettings([&](TConf& conf) {
        conf.web.enable = true;
        conf.web.port = webPort;
    });
    TMainWindow& f = MakeForm();
    ASSERT_NE(scope.program.WebServer(), nullptr);
    f.BarStatus->Refresh();
    // The web part appears only while a web server exists.
    EXPECT_EQ(f.BarStatus->LabelClients->text(), QStringLiteral("Клиенты: 0, веб: 0"));

    TWebApi& web = *scope.program.WebApi();
    // Creating a session counts as a web user at the next Refresh, and dropping it removes that
    // user again.
    const TSession session = web.sessions.Create("dispatcher", TRole::Operator, "127.0.0.1", web.now());
    f.BarStatus->Refresh();
    EXPECT_EQ(f.BarStatus->LabelClients->text(), QStringLiteral("Клиенты: 0, веб: 1"));
    web.sessions.Drop(session.token);
    f.BarStatus->Refresh();
    EXPECT_EQ(f.BarStatus->LabelClients->text(), QStringLiteral("Клиенты: 0, веб: 0"));
}

TEST(StatusBarTexts, ListenerAndClients)
{
    // An empty address reads as all addresses, and an inactive listener ignores both port and
    // address.
    EXPECT_EQ(TStatusBar::RemoteText(true, 5000, ""), QStringLiteral("Удалённое управление: порт 5000, все адреса"));
    EXPECT_EQ(TStatusBar::RemoteText(true, 5000, "127.0.0.1"),
              QStringLiteral("Удалённое управление: порт 5000, 127.0.0.1"));
    EXPECT_EQ(TStatusBar::RemoteText(false, 5000, "127.0.0.1"), QStringLiteral("Удалённое управление: выключено"));
    // With no web count, the web part is left out.
    EXPECT_EQ(TStatusBar::ClientsText(2, std::nullopt), QStringLiteral("Клиенты: 2"));
    EXPECT_EQ(TStatusBar::ClientsText(0, 3), QStringLiteral("Клиенты: 0, веб: 3"));
}

TEST_F(StatusBar, AlarmButtonCountsTheActiveAlarmsAndOpensTheStrip)
{
    WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
    TMainWindow& f = MakeForm();
    // The window must be shown, since a child such as the strip can only report itself visible
    // while its parent is.
    f.show();
    TAlarmBook& book = *scope.program.Alarms();
    f.BarStatus->Refresh();
    EXPECT_TRUE(f.BarStatus->ButtonAlarms->isHidden()) << "no alarm, no button";

    // Two alarms with different kinds and keys are counted separately.
    book.Raise(TAlarm{TAlarmKind::Dead, "one", "Нет сигнала", std::time(nullptr), false});
    book.Raise(TAlarm{TAlarmKind::LowSpace, "/rec", "Свободно меньше 500 МБ", std::time(nullptr), false});
    f.BarStatus->Refresh();
    EXPECT_FALSE(f.BarStatus->ButtonAlarms->isHidden());
    EXPECT_EQ(f.BarStatus->ButtonAlarms->text(), QStringLiteral("Тревоги: 2"));

    // Hidden first, so that the click is what shows the strip.
    f.StripAlarms->hide();
    f.BarStatus->ButtonAlarms->click();
    EXPECT_TRUE(f.StripAlarms->isVisible());
    EXPECT_EQ(f.StripAlarms->Lines().size(), 2u);

    // Clear picks the alarm by kind and key, leaving the other one active.
    book.Clear(TAlarmKind::Dead, "one");
    f.BarStatus->Refresh();
    EXPECT_EQ(f.BarStatus->ButtonAlarms->text(), QStringLiteral("Тревоги: 1"));
    book.Clear(TAlarmKind::LowSpace, "/rec");
    f.BarStatus->Refresh();
    EXPECT_TRUE(f.BarStatus->ButtonAlarms->isHidden());
}

} // namespace
