// The channel records are shared by the window (dialog OKs, row clicks, the
// tick) and the remote handlers. This drives all of them at once; built with
// ThreadSanitizer (scripts/check-sanitizers.sh thread) it fails on any access
// to a record that the Configuration lock does not cover.
#include "gui/MainWindowFixture.h"

#include "dialogs/FormChannelParams.h"
#include "rows/ChannelDialog.h"
#include "gui/ChannelDialogControls.h"
#include "remote/RemoteSession.h"

#include <QLineEdit>

#include <atomic>
#include <thread>

namespace {

// A remote session that counts reply characters instead of sending them. loggedIn is set in the
// constructor, so commands run as for a logged-in client.
class Client : public TRemoteSession {
public:
    explicit Client(TChannelControl& control) : TRemoteSession(control) { loggedIn = true; }
    void SendText(std::string_view text) override { replies += text.size(); }
    void RequestStop() override {}
    bool StopRequested() const override { return false; }
    size_t replies = 0;
};

using ChannelRecordRace = MainWindowFixture;

TEST_F(ChannelRecordRace, DialogOksRowClicksAndRemoteCommandsAtOnce)
{
    const std::vector<std::string> names{"one", "two", "three"};
    // Channel index 1 gets "Radio B" and the others "Radio A", and stereoChan alternates 0, 1, 0
    // by index.
    WriteSettings([&](TConf& conf) {
        for (size_t i = 0; i < names.size(); ++i)
            AddChannel(conf, names[i], i == 1 ? "Radio B" : "Radio A").stereoChan = static_cast<uint8_t>(i % 2);
    });
    TMainWindow& f = MakeForm();
    (void)f;

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::atomic<size_t> replies{0};
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            // Each thread owns its Client, so its counter needs no lock; only the summed total is
            // atomic.
            Client client(scope.program);
            const std::string path = (dir / "rec" / ("remote" + std::to_string(c))).string();
            for (int n = 0; !stop; ++n) {
                // Offsetting by c makes the threads pick different channels at the same step: at n
                // = 0, thread 0 takes "one", thread 1 "two" and thread 2 "three".
                const std::string& name = names[static_cast<size_t>(n + c) % names.size()];
                HandleLine(client, "set chan \"" + name + "\"");
                // Each thread sets prefix "p<n>" here and "q" below, so any prefix found at the
                // end must be one of these whole values.
                HandleLine(client, "set param2 \"" + path + "\" \"p" + std::to_string(n) + "\" \"s\" \"info " +
                                       std::to_string(n) + "\"");
                HandleLine(client, "set vox \"" + std::to_string(n % 2) + "\"");
                HandleLine(client, "set rec \"" + std::to_string((n / 2) % 2) + "\"");
                HandleLine(client, "get chan list");
                HandleLine(client, "set prefix \"q\"");
            }
            replies += client.replies;
        });
    }

    // Meanwhile the main thread works on the window: each round it ticks, clicks one row's VOX and
    // record buttons, moves its level and presses OK in that row's channel dialog.
    for (int round = 0; round < 60; ++round) {
        const size_t i = static_cast<size_t>(round) % names.size();
        // Round 0 passes 16000 for both arguments, round 3 only for the first and round 4 only for
        // the second.
        Tick(round % 3 == 0 ? 16000 : 0, round % 4 == 0 ? 16000 : 0);
        Row(static_cast<int>(i)).ButtonVox->click();
        Row(static_cast<int>(i)).ButtonRec->click();
        Row(static_cast<int>(i)).TrackBarLevel->setValue(-10 - round % 20);
        const std::unique_ptr<TFormChannelParams> form =
            MakeChannelDialog(*scope.program.Configuration(), scope.program.Devices(), Recorder(static_cast<int>(i)));
        form->show();
        const TChannelDialogControls dialog(*form);
        dialog.EditPath->setText(QString::fromStdString((dir / "rec" / "dialog").string()));
        // The dialog keeps each channel's own name, so the name check at the end holds whatever
        // order the writers ran in.
        dialog.EditName->setText(QString::fromStdString(names[i]));
        dialog.ButtonOk->click();
        // A hidden dialog shows that OK went through in this round while the remote threads were
        // writing.
        EXPECT_FALSE(dialog->isVisible()) << "round " << round;
    }
    stop = true;
    for (std::thread& client : clients)
        client.join();
    // A final tick runs after the clients are joined, with no remote writer left.
    Tick();

    EXPECT_GT(replies.load(), 0u);
    // Nothing was torn: every record is one that a writer made whole.
    for (size_t i = 0; i < names.size(); ++i) {
        const TConfChannel& record = *Config().ChannelAt(static_cast<int>(i));
        EXPECT_EQ(record.name, names[i]);
        // A torn write would leave a mix; whole values are "q", a "p..." prefix from param2, or
        // empty.
        EXPECT_TRUE(record.prefix == "q" || record.prefix.rfind("p", 0) == 0 || record.prefix.empty()) << record.prefix;
    }
}

} // namespace
