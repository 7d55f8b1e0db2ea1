// The recordings window over a real SQLite call index and real WAV and MP3
// files: the filter, new calls coming in at the top, playing through Qt
// Multimedia into a private PulseAudio daemon's null sink, legal holds and
// the export zip.
#include "MainWindowFixture.h"

#include "index/CallIndex.h"
#include "index/FileHash.h"
#include "index/LocalTime.h"
#include "recall/CallExport.h"
#include "recall/RecallWindow.h"
#include "recording/Mp3Encoder.h"
#include "recording/WavFile.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QSignalSpy>
#include <QTableWidget>
#include <QLocale>
#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

extern char** environ;

namespace {

// Pi to double precision, used for the phase of the test tone.
constexpr double kPi = 3.14159265358979323846;

// `seconds` of a 440 Hz tone of `amplitude` at `rate` Hz.
std::vector<int16_t> Tone(uint32_t rate, double seconds, int amplitude)
{
    // The sample count is the rate times the length, truncated: 8000 Hz for 1.0 s gives 8000
    // samples.
    std::vector<int16_t> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * 440 * i / rate)));
    return samples;
}

// Writes a WAV file of 16-bit samples: the header from MakeWavHeader, then the samples as they lie
// in memory.
void WriteWav(const fs::path& path, uint32_t rate, const std::vector<int16_t>& samples)
{
    // The parent folder is made first, so a nested path such as rec/Север/a.wav can be written
    // under a fresh test folder.
    fs::create_directories(path.parent_path());
    // The header is told the data size in bytes, two per sample: 8000 samples give 16000 bytes.
    const std::vector<uint8_t> header = MakeWavHeader(rate, {}, samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// An MP3 as the recorder writes one: the encoder's ID3v2 tag, then frames.
void WriteMp3(const fs::path& path, uint32_t rate, const std::vector<int16_t>& samples)
{
    fs::create_directories(path.parent_path());
    TMp3EncoderConfig config;
    config.inSampleRate = static_cast<int32_t>(rate);
    config.outSampleRate = static_cast<int32_t>(rate);
    config.bitRate = 32;
    config.tags = TRecordingTags{"Юг", "", {}};
    // A failed ASSERT here only returns from this helper; the calling test goes on and fails later
    // on the missing or short file.
    const auto encoder = TMp3Encoder::Open(config);
    ASSERT_TRUE(encoder);
    std::ofstream out(path, std::ios::binary);
    // Writes one span of encoder output to the file as raw bytes.
    const auto put = [&](std::span<const uint8_t> bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // The tag goes first so the file starts as the recorder's own files do; the frames follow it.
    put(encoder->Id3v2Tag());
    std::span<const uint8_t> bytes;
    // Feeds the encoder in blocks of SamplesPerCall samples; the last block takes only what is
    // left, the smaller of the block size and the remaining count.
    for (std::size_t at = 0; at < samples.size(); at += encoder->SamplesPerCall()) {
        const std::size_t n = std::min<std::size_t>(encoder->SamplesPerCall(), samples.size() - at);
        // Encode points `bytes` at its output for this block, which is written out at once before
        // the next call.
        ASSERT_TRUE(encoder->Encode(std::span<const int16_t>(samples.data() + at, n), bytes));
        put(bytes);
    }
    // Flush hands over what the encoder still holds, so the end of the sound is not lost.
    ASSERT_TRUE(encoder->Flush(bytes));
    put(bytes);
}

// Root mean square of `seconds` of sound around `at` seconds.
double Rms(const TDecoded& sound, double at, double seconds = 0.2)
{
    // The window runs from half its length before `at` to half after; at 16000 Hz, 0.5 s and 0.2 s
    // long it covers roughly samples 6400 to 9600.
    const auto from = static_cast<std::size_t>((at - seconds / 2) * sound.rate);
    const auto to = static_cast<std::size_t>((at + seconds / 2) * sound.rate);
    double sum = 0;
    // The sum stops at the end of the samples, but the division below still uses the whole window,
    // so any part past the end counts as silence.
    for (std::size_t i = from; i < to && i < sound.samples.size(); ++i)
        sum += static_cast<double>(sound.samples[i]) * sound.samples[i];
    // A sine of amplitude A has an RMS of A/√2, which is what the export test compares against:
    // 3000 gives about 2121.
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Runs a command through the shell and returns its exit code, or -1 when it did not exit normally,
// for example when a signal ended it.
int Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PulseAudio daemon of the test's own with one null sink, which this
// process then plays into: the machine may have no sound card at all.
class TPrivatePulse {
public:
    // Every directory the daemon would read or write is placed under `root`, so it shares no
    // configuration or sockets with any other PulseAudio on the machine.
    explicit TPrivatePulse(const fs::path& root) : root_(root)
    {
        fs::create_directories(root_ / "home" / ".config" / "pulse");
        fs::create_directories(root_ / "run" / "pulse");
        // The runtime folders are made owner-only, as the XDG base directory rules ask of a
        // runtime directory.
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::permissions(root_ / "run" / "pulse", fs::perms::owner_all);
        // This environment goes to the child alone; HOME and the XDG and Pulse paths point into
        // `root`, and PATH is cut down to the system folders.
        std::vector<std::string> env = {"HOME=" + (root_ / "home").string(),
                                        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                        "XDG_CONFIG_HOME=" + (root_ / "home" / ".config").string(),
                                        "PULSE_RUNTIME_PATH=" + (root_ / "run" / "pulse").string(),
                                        "PATH=/usr/bin:/bin"};
        // With --daemonize=no the spawned process is the daemon itself, so its pid can be
        // signalled and waited for; an exit idle time of -1 keeps it running between plays, -n
        // skips the default script, anonymous auth lets this process connect without a cookie, and
        // the null sink "out" takes 44100 Hz stereo.
        std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                         "--use-pid-file=no", "--log-target=file:" + (root_ / "pulse.log").string(),
                                         "--load=module-native-protocol-unix auth-anonymous=1",
                                         "--load=module-null-sink sink_name=out rate=44100 channels=2"};
        // argv and envp point into the strings of `args` and `env`, which must live until the
        // spawn call; both end in a null pointer as posix_spawn requires.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // On a failed spawn pid_ goes back to 0, so the destructor signals nothing, and up_ stays
        // false.
        if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = 0;
            return;
        }
        // The daemon's socket is taken as the sign that it accepts clients; the wait is up to 100
        // × 100 ms, 10 s in all.
        const fs::path socket = root_ / "run" / "pulse" / "native";
        for (int i = 0; i < 100 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // If the socket never shows up, up_ stays false but pid_ is kept, so the destructor still
        // stops and reaps the process.
        if (!fs::exists(socket))
            return;
        ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
        // Up is set only after PULSE_SERVER points this process at the private socket, so audio
        // clients created later connect there.
        up_ = true;
    }
    // The variable is removed before the daemon goes, so no later audio client in this process
    // looks for the dead server.
    ~TPrivatePulse()
    {
        ::unsetenv("PULSE_SERVER");
        // SIGTERM stops the daemon and waitpid reaps it, leaving no zombie behind for the next
        // test.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // False when the daemon could not be spawned or its socket did not appear; the playing test
    // then skips.
    bool Up() const { return up_; }

private:
    fs::path root_;
    // 0 means there is no child process to stop.
    pid_t pid_ = 0;
    bool up_ = false;
};

// A fixture with two configured channels on two devices, station "here", and a call index the
// tests fill by hand before opening the window.
class RecallWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        WriteSettings([](TConf& conf) {
            AddChannel(conf, "Север", "Radio A");
            AddChannel(conf, "Юг", "Radio B");
            // Call writes its rows with station "here", so these are the rows the window counts as
            // its own.
            conf.storage.station = "here";
            // The test writes the rows itself: the program's own writer
            // would reconcile them with files the test never made.
            conf.storage.index = false;
        });
        // The index is opened and its schema migrated before any test inserts rows.
        index = OpenCallIndex("calls.db");
        index->Migrate();
    }

    // A call of station "here" at local time `local`; its file is written
    // when `sound` holds samples, and the row gets the file's size and hash.
    TCallRow Call(const std::string& channel, const std::string& local, double seconds, const std::string& path,
                  uint32_t rate = 8000, const std::vector<int16_t>& sound = {})
    {
        TCallRow row;
        row.station = "here";
        row.channel = channel;
        row.device = "Radio A";
        // value() throws if the local time does not parse, which ends the test with an error.
        row.startUtc = ParseLocalTime(local).value();
        // The end is rounded up to whole seconds: 0.8 s gives start + 1, and 12 s gives start +
        // 12.
        row.endUtc = row.startUtc + static_cast<std::int64_t>(std::ceil(seconds));
        row.seconds = seconds;
        row.peakDb = -3;
        // The format follows the path's extension, which also decides below how the sound is
        // written.
        row.format = path.ends_with(".mp3") ? "mp3" : "wav";
        row.sampleRate = static_cast<int>(rate);
        row.path = path;
        // Built from the local time, so calls made at different times get different recording ids.
        row.recordingId = "rec-" + local;
        row.part = 1;
        // With no sound, no file is written and size and sha256 stay unset, as for the export
        // test's "gone.wav", which stands for a call whose file is missing.
        if (!sound.empty()) {
            if (row.format == "mp3")
                WriteMp3(dir / path, rate, sound);
            else
                WriteWav(dir / path, rate, sound);
            row.size = static_cast<std::int64_t>(fs::file_size(dir / path));
            row.sha256 = Sha256OfFile((dir / path).string()).value();
        }
        // The id the index gives back is stored in the returned row.
        row.id = index->Insert(row);
        return row;
    }

    // Builds the main window, opens the recordings window through its menu action, and waits for
    // its first list of calls.
    TRecallWindow& OpenWindow()
    {
        MakeForm();
        form->MenuCalls->trigger();
        TRecallWindow* window = form->RecallWindow();
        EXPECT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        // The first answer was asked for when the window opened.
        QSignalSpy shown(window, &TRecallWindow::callsShown);
        EXPECT_TRUE(shown.wait(5000));
        return *window;
    }

    // Asks again and waits for the answer; the paths of the table, top first.
    static std::vector<std::string> Search(TRecallWindow& window)
    {
        // The spy is made before Refresh so the answer to this request is not missed.
        QSignalSpy shown(&window, &TRecallWindow::callsShown);
        window.Refresh();
        EXPECT_TRUE(shown.wait(5000));
        return PathsOf(window.Shown());
    }

    // Paths in the given order; Shown() is the table's order, newest first.
    static std::vector<std::string> PathsOf(const std::vector<TCallRow>& rows)
    {
        std::vector<std::string> paths;
        for (const TCallRow& row : rows)
            paths.push_back(row.path);
        return paths;
    }

    // Selects whole rows, column 0 to the last, for every row whose shown call has one of `paths`;
    // ClearAndSelect replaces any earlier selection.
    static void Select(TRecallWindow& window, const std::vector<std::string>& paths)
    {
        QTableWidget& table = *window.TableCalls;
        table.clearSelection();
        QItemSelection selection;
        // Row r of the table is matched with Shown()[r], so this depends on the table and Shown()
        // being in the same order.
        for (int r = 0; r < table.rowCount(); ++r)
            if (std::find(paths.begin(), paths.end(), window.Shown()[static_cast<std::size_t>(r)].path) != paths.end())
                selection.select(table.model()->index(r, 0), table.model()->index(r, TRecallWindow::ColCount - 1));
        table.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }

    // The index row of `path` as a fresh look finds it.
    TCallRow Stored(const std::string& path)
    {
        // The path is the search text; exactly one row is expected, and a default row is returned
        // when there is none so the test can go on.
        TCallQuery query;
        query.text = path;
        const std::vector<TCallRow> rows = index->Find(query);
        EXPECT_EQ(rows.size(), 1u) << path;
        return rows.empty() ? TCallRow() : rows.front();
    }

    // The test's own handle on the index, used both to insert calls and to read them back.
    std::unique_ptr<TCallIndex> index;
};

} // namespace

// The rows span two configured channels, one channel not in the settings, a call whose file is
// missing, and one call of another station.
TEST_F(RecallWindowTest, FiltersByChannelTimeLengthAndText)
{
    Call("Север", "2026-03-01 10:00:00", 12, "rec/Север/a.wav");
    Call("Юг", "2026-03-01 10:05:00", 3, "rec/Юг/b.mp3");
    Call("Север", "2026-03-01 10:10:00", 0.8, "rec/Север/c.wav");
    // "Запад" is not a configured channel, yet its call is listed as long as no channel is
    // checked.
    Call("Запад", "2026-03-01 09:00:00", 40, "rec/Запад/d.wav");
    const TCallRow gone = Call("Север", "2026-03-01 10:20:00", 5, "rec/Север/gone.wav");
    // Marked missing: it stays in the list, first as the newest, with a tooltip instead of being
    // dropped.
    index->MarkState("here", gone.path, TCallState::Missing, 1);
    // A copy for station "there", one minute later; it never appears, because the window lists
    // only station "here".
    TCallRow there = gone;
    there.station = "there";
    there.path = "rec/Север/there.wav";
    there.startUtc += 60;
    index->Insert(there);

    // Expected order newest first: gone at 10:20, c at 10:10, b at 10:05, a at 10:00, d at 09:00.
    TRecallWindow& window = OpenWindow();
    using Paths = std::vector<std::string>;
    // This station's calls, newest first; the missing one too, greyed.
    EXPECT_EQ(PathsOf(window.Shown()),
              (Paths{"rec/Север/gone.wav", "rec/Север/c.wav", "rec/Юг/b.mp3", "rec/Север/a.wav", "rec/Запад/d.wav"}));
    ASSERT_EQ(window.TableCalls->rowCount(), 5);
    EXPECT_EQ(window.TableCalls->item(0, TRecallWindow::ColFile)->toolTip(), QStringLiteral("Файла нет на диске"));
    EXPECT_TRUE(window.TableCalls->item(1, TRecallWindow::ColFile)->toolTip().isEmpty());
    EXPECT_EQ(window.TableCalls->item(1, TRecallWindow::ColChannel)->text(), QStringLiteral("Север"));
    EXPECT_EQ(window.TableCalls->item(1, TRecallWindow::ColFile)->text(), QStringLiteral("rec/Север/c.wav"));
    // Lengths are shown as minutes:seconds, 12 s as 0:12 and 40 s as 0:40.
    EXPECT_EQ(window.TableCalls->item(3, TRecallWindow::ColLength)->text(), QStringLiteral("0:12"));
    EXPECT_EQ(window.TableCalls->item(4, TRecallWindow::ColLength)->text(), QStringLiteral("0:40"));

    // The configured channels to choose from; two checked.
    ASSERT_EQ(window.ListChannels->count(), 2);
    // Checking Север alone leaves its three calls, the missing one among them.
    window.ListChannels->item(0)->setCheckState(Qt::Checked);
    EXPECT_EQ(Search(window), (Paths{"rec/Север/gone.wav", "rec/Север/c.wav", "rec/Север/a.wav"}));
    // With both channels checked, b comes back, while "Запад" stays out because it was never a
    // choice.
    window.ListChannels->item(1)->setCheckState(Qt::Checked);
    EXPECT_EQ(Search(window), (Paths{"rec/Север/gone.wav", "rec/Север/c.wav", "rec/Юг/b.mp3", "rec/Север/a.wav"}));

    // A 2.5 s minimum drops c, which is 0.8 s long.
    window.EditMinSeconds->setValue(2.5);
    EXPECT_EQ(Search(window), (Paths{"rec/Север/gone.wav", "rec/Юг/b.mp3", "rec/Север/a.wav"}));

    // From 10:01 to 10:15 leaves only b: a is earlier, and gone is later.
    window.EditFrom->setDateTime(QDateTime::fromSecsSinceEpoch(ParseLocalTime("2026-03-01 10:01").value()));
    window.CheckFrom->setChecked(true);
    window.EditTo->setDateTime(QDateTime::fromSecsSinceEpoch(ParseLocalTime("2026-03-01 10:15").value()));
    window.CheckTo->setChecked(true);
    EXPECT_EQ(Search(window), (Paths{"rec/Юг/b.mp3"}));

    // Text in any case, Cyrillic too; the filter above still holds.
    window.CheckFrom->setChecked(false);
    window.CheckTo->setChecked(false);
    window.EditText->setText(QStringLiteral("СЕВ"));
    EXPECT_EQ(Search(window), (Paths{"rec/Север/gone.wav", "rec/Север/a.wav"}));

    // A change of the filter asks again by itself.
    QSignalSpy shown(&window, &TRecallWindow::callsShown);
    // No Refresh here: changing the text alone must bring an answer within 5 s, and "b.mp3"
    // matches only that path.
    window.EditText->setText(QStringLiteral("b.mp3"));
    ASSERT_TRUE(shown.wait(5000));
    EXPECT_EQ(PathsOf(window.Shown()), (Paths{"rec/Юг/b.mp3"}));
}

TEST_F(RecallWindowTest, NewCallsComeInAtTheTopOnTheTick)
{
    Call("Север", "2026-03-01 10:00:00", 12, "rec/Север/a.wav");
    TRecallWindow& window = OpenWindow();
    // With the interval at 0, the Tick below is enough for the window to ask the index again.
    window.SetRefreshInterval(0);
    // a is selected while it is row 0; once b comes in above it, the selection has to follow a
    // down to row 1.
    Select(window, {"rec/Север/a.wav"});

    // Written by the recorder while the window is open.
    Call("Юг", "2026-03-01 10:05:00", 3, "rec/Юг/b.wav");
    QSignalSpy shown(&window, &TRecallWindow::callsShown);
    // The new row is already in the index; the Tick is what makes the window notice it.
    Tick();
    ASSERT_TRUE(shown.wait(5000));
    EXPECT_EQ(PathsOf(window.Shown()), (std::vector<std::string>{"rec/Юг/b.wav", "rec/Север/a.wav"}));
    // The selection stays with its call.
    EXPECT_EQ(PathsOf(window.Selected()), std::vector<std::string>{"rec/Север/a.wav"});
}

// Protection is stored in the index and shown as a lock icon in the table.
TEST_F(RecallWindowTest, ProtectsAndUnprotectsTheSelectedCalls)
{
    Call("Север", "2026-03-01 10:00:00", 12, "rec/Север/a.wav");
    Call("Юг", "2026-03-01 10:05:00", 3, "rec/Юг/b.mp3");
    Call("Север", "2026-03-01 10:10:00", 4, "rec/Север/c.wav");
    TRecallWindow& window = OpenWindow();
    // A row shows the lock when its ColLock item carries an icon.
    const auto lockShown = [&](int row) {
        return !window.TableCalls->item(row, TRecallWindow::ColLock)->icon().isNull();
    };

    Select(window, {"rec/Север/a.wav", "rec/Юг/b.mp3"});
    {
        // Both spies exist before the click, so neither answer is lost.
        QSignalSpy changed(&window, &TRecallWindow::protectionChanged);
        QSignalSpy shown(&window, &TRecallWindow::callsShown);
        window.ButtonProtect->click();
        ASSERT_TRUE(changed.wait(5000));
        // callsShown may already have come while waiting for protectionChanged, and wait only sees
        // later emissions, so the count is checked first.
        ASSERT_TRUE(shown.count() > 0 || shown.wait(5000));
    }
    EXPECT_TRUE(Stored("rec/Север/a.wav").isProtected);
    EXPECT_TRUE(Stored("rec/Юг/b.mp3").isProtected);
    EXPECT_FALSE(Stored("rec/Север/c.wav").isProtected);
    // Rows: c, b, a.
    EXPECT_FALSE(lockShown(0));
    EXPECT_TRUE(lockShown(1));
    EXPECT_TRUE(lockShown(2));

    // Only a is unprotected; b keeps its lock on row 1.
    Select(window, {"rec/Север/a.wav"});
    {
        QSignalSpy shown(&window, &TRecallWindow::callsShown);
        window.ButtonUnprotect->click();
        ASSERT_TRUE(shown.wait(5000));
    }
    EXPECT_FALSE(Stored("rec/Север/a.wav").isProtected);
    EXPECT_TRUE(Stored("rec/Юг/b.mp3").isProtected);
    EXPECT_TRUE(lockShown(1));
    EXPECT_FALSE(lockShown(2));
}

// Plays real files into the private null sink; without the daemon there is nothing to play into,
// so the test skips.
TEST_F(RecallWindowTest, PlaysACallToItsEndAndTheChosenOnesInOrder)
{
    TPrivatePulse pulse(dir / "pulse");
    if (!pulse.Up())
        GTEST_SKIP() << "no PulseAudio daemon could be started";
    // Three rates and both formats, so playing does not depend on one file shape.
    Call("Север", "2026-03-01 10:00:00", 1, "rec/Север/a.wav", 8000, Tone(8000, 1.0, 3000));
    Call("Юг", "2026-03-01 10:05:00", 0.7, "rec/Юг/b.mp3", 16000, Tone(16000, 0.7, 3000));
    Call("Север", "2026-03-01 10:10:00", 0.6, "rec/Север/c.wav", 11025, Tone(11025, 0.6, 3000));
    TRecallWindow& window = OpenWindow();

    // Enter on a row plays it; the position moves and the end is reported.
    QSignalSpy started(&window, &TRecallWindow::callStarted);
    QSignalSpy ended(&window, &TRecallWindow::callEnded);
    qint64 furthest = 0;
    QObject::connect(window.Player, &QMediaPlayer::positionChanged, [&](qint64 at) {
        furthest = std::max(furthest, at);
    });
    window.TableCalls->setFocus();
    // Rows are newest first, so row 2 is a, the oldest call.
    window.TableCalls->setCurrentCell(2, 0);
    QTest::keyClick(window.TableCalls, Qt::Key_Return);
    // callStarted is counted at once after the key, with no waiting, so it is emitted during the
    // key's handling.
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).toString(), QStringLiteral("rec/Север/a.wav"));
    // Up to 10 s is allowed for the second-long file to reach its end.
    ASSERT_TRUE(ended.wait(10000)) << "no end of media";
    EXPECT_EQ(ended.at(0).at(0).toString(), QStringLiteral("rec/Север/a.wav"));
    // The position must have passed 500 ms of the 1 s file, showing the sound really played.
    EXPECT_GT(furthest, 500);
    EXPECT_EQ(window.Player->mediaStatus(), QMediaPlayer::EndOfMedia);
    EXPECT_EQ(window.SliderPosition->maximum(), window.Player->duration());

    // The chosen calls one after another, oldest first, at double speed.
    started.clear();
    ended.clear();
    // The speed combo holds its rate as item data, and 2.0 chooses double speed.
    window.ComboSpeed->setCurrentIndex(window.ComboSpeed->findData(2.0));
    // Selected newest first, the calls must still play oldest first.
    Select(window, {"rec/Север/c.wav", "rec/Юг/b.mp3", "rec/Север/a.wav"});
    window.ButtonPlayInOrder->click();
    // Waits at most 30 × 500 ms, 15 s, for all three ends.
    for (int i = 0; i < 30 && ended.count() < 3; ++i)
        ended.wait(500);
    const QStringList order = {QStringLiteral("rec/Север/a.wav"), QStringLiteral("rec/Юг/b.mp3"),
                               QStringLiteral("rec/Север/c.wav")};
    ASSERT_EQ(started.count(), 3);
    ASSERT_EQ(ended.count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(started.at(i).at(0).toString(), order[i]);
        EXPECT_EQ(ended.at(i).at(0).toString(), order[i]);
    }
    // The chosen rate stays in force for every call of the run.
    EXPECT_DOUBLE_EQ(window.Player->playbackRate(), 2.0);

    // Previous is the older call, next the newer; none past the ends.
    started.clear();
    // After c, the last played, Previous goes to the older b.
    window.ButtonPrevious->click();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).toString(), QStringLiteral("rec/Юг/b.mp3"));
    // The first Next goes from b to c; the second finds nothing newer than c and starts nothing,
    // so the count stays 2.
    window.ButtonNext->click();
    window.ButtonNext->click();
    EXPECT_EQ(started.count(), 2);
    EXPECT_EQ(started.at(1).at(0).toString(), QStringLiteral("rec/Север/c.wav"));
    // The window and its player go before the sound server does.
    CloseForm();
}

// With no sound server to play into, a call asked for is refused with a
// word; the media backend left to it would write to a sink it never got and
// take the program down.
TEST_F(RecallWindowTest, WithoutAnOutputDeviceItSaysSoInsteadOfPlaying)
{
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-server").string()).c_str(), 1);
    // PULSE_SERVER names a socket that does not exist, so no output device should be found.
    Call("Север", "2026-03-01 10:00:00", 1, "rec/Север/a.wav", 8000, Tone(8000, 1.0, 3000));
    TRecallWindow& window = OpenWindow();
    // If Qt finds an output device anyway, the case cannot be reached, and the variable is removed
    // before skipping.
    if (!QMediaDevices::defaultAudioOutput().isNull()) {
        ::unsetenv("PULSE_SERVER");
        GTEST_SKIP() << "an output device is there all the same";
    }
    QSignalSpy started(&window, &TRecallWindow::callStarted);
    window.TableCalls->setFocus();
    window.TableCalls->setCurrentCell(0, 0);
    QTest::keyClick(window.TableCalls, Qt::Key_Return);
    // 300 ms lets any start that comes later through the event loop show up before the count is
    // checked.
    QTest::qWait(300);
    ::unsetenv("PULSE_SERVER");
    // No call starts, the status line names the lack of an output device, and the player stays
    // stopped.
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(window.LabelStatus->text(), QStringLiteral("Нет устройства для воспроизведения звука"));
    EXPECT_EQ(window.Player->playbackState(), QMediaPlayer::StoppedState);
}

TEST_F(RecallWindowTest, ExportsFilesRowsAndOneMergedWav)
{
    // Three rates and both formats; given out of time order.
    Call("Юг", "2026-03-01 10:05:00", 1, "rec/Юг/b.mp3", 16000, Tone(16000, 1.0, 12000));
    // The calls were made out of time order, but the merged WAV must follow their times.
    Call("Север", "2026-03-01 10:00:00", 1, "rec/Север/a.wav", 8000, Tone(8000, 1.0, 3000));
    Call("Север", "2026-03-01 10:10:00", 0.5, "rec/Север/c.wav", 11025, Tone(11025, 0.5, 6000));
    // No file is written for "gone", so it has no hash and must be reported rather than packed.
    Call("Север", "2026-03-01 10:20:00", 2, "rec/Север/gone.wav");
    TRecallWindow& window = OpenWindow();
    Select(window, {"rec/Север/a.wav", "rec/Юг/b.mp3", "rec/Север/c.wav", "rec/Север/gone.wav"});

    QSignalSpy exported(&window, &TRecallWindow::exported);
    const fs::path zip = dir / "out" / "incident.zip";
    fs::create_directories(zip.parent_path());
    // The export runs on its own, and its end is signalled through `exported`, whose first
    // argument is the error text.
    window.ExportTo(QString::fromStdString(zip.string()));
    ASSERT_TRUE(exported.wait(20000));
    // An empty error text means the export succeeded.
    ASSERT_EQ(exported.at(0).at(0).toString(), QString());
    EXPECT_TRUE(window.LabelStatus->text().contains(QStringLiteral("rec/Север/gone.wav"))) << window.LabelStatus->text().toStdString();
    // The merged WAV is built in a ".part" file first, which must be gone after success.
    EXPECT_FALSE(fs::exists(zip.string() + ".merged.wav.part"));

    // unzip -t checks the archive as an independent reader; the path is single-quoted for the
    // shell.
    ASSERT_EQ(Shell("unzip -tq '" + zip.string() + "' >/dev/null"), 0) << "unzip does not accept the archive";
    const fs::path out = dir / "out" / "x";
    ASSERT_EQ(Shell("unzip -q '" + zip.string() + "' -d '" + out.string() + "'"), 0);
    // Each packed file must match the hash the index holds for it byte for byte.
    for (const std::string path : {"rec/Север/a.wav", "rec/Юг/b.mp3", "rec/Север/c.wav"}) {
        const std::optional<std::string> hash = Sha256OfFile((out / path).string());
        ASSERT_TRUE(hash) << path;
        EXPECT_EQ(*hash, Stored(path).sha256) << path;
    }
    EXPECT_FALSE(fs::exists(out / "rec/Север/gone.wav"));
    // calls.csv lists all four rows, the missing one included; hashes are looked for only where
    // the index has one.
    const std::string csv = ReadText(out / "calls.csv");
    for (const std::string path : {"rec/Север/a.wav", "rec/Юг/b.mp3", "rec/Север/c.wav", "rec/Север/gone.wav"}) {
        EXPECT_NE(csv.find(path), std::string::npos) << path;
        if (!Stored(path).sha256.empty()) {
            EXPECT_NE(csv.find(Stored(path).sha256), std::string::npos) << path;
        }
    }

    // a (1 s), a second of silence, b (1 s and the decoder's delay), a
    // second of silence, c (0.5 s): at the highest of the rates.
    const TDecoded merged = DecodeAudioFile((out / "merged.wav").string());
    // The merged rate is the highest of 8000, 16000 and 11025.
    EXPECT_EQ(merged.rate, 16000u);
    const double seconds = static_cast<double>(merged.samples.size()) / merged.rate;
    // 1 + 1 + 1 + 1 + 0.5 = 4.5 s, with 0.15 s of slack for the MP3 decoder's delay.
    EXPECT_NEAR(seconds, 1 + 1 + 1 + 1 + 0.5, 0.15);
    // a has amplitude 3000, so its RMS is about 2121.
    EXPECT_NEAR(Rms(merged, 0.5), 3000 / std::sqrt(2.0), 150);
    // The window from 1.05 s to 1.95 s lies wholly inside the first gap, which must be exact
    // silence.
    EXPECT_EQ(Rms(merged, 1.5, 0.9), 0);
    // b has amplitude 12000, about 8485 RMS; the wider margin allows for MP3 loss.
    EXPECT_NEAR(Rms(merged, 2.5), 12000 / std::sqrt(2.0), 1500);
    // The 0.6 s before c's last 0.7 s is the second gap; up to 50 allows for b's decoder tail.
    EXPECT_LT(Rms(merged, seconds - 1.0, 0.6), 50);
    // c has amplitude 6000, so its RMS is about 4243, in its last half second.
    EXPECT_NEAR(Rms(merged, seconds - 0.25), 6000 / std::sqrt(2.0), 300);
}

TEST_F(RecallWindowTest, AnExportThatCannotBeWrittenSaysWhy)
{
    Call("Север", "2026-03-01 10:00:00", 1, "rec/Север/a.wav", 8000, Tone(8000, 1.0, 3000));
    TRecallWindow& window = OpenWindow();
    Select(window, {"rec/Север/a.wav"});
    QSignalSpy exported(&window, &TRecallWindow::exported);
    // The folder does not exist, so the zip cannot be created.
    window.ExportTo(QString::fromStdString((dir / "no such folder" / "x.zip").string()));
    ASSERT_TRUE(exported.wait(10000));
    // The error text names the folder that was not there.
    EXPECT_TRUE(exported.at(0).at(0).toString().contains(QStringLiteral("no such folder")));
    EXPECT_TRUE(window.LabelStatus->text().startsWith(QStringLiteral("Экспорт не удался: не удалось создать ")))
        << window.LabelStatus->text().toStdString();
    // After a failure the export button is usable again.
    EXPECT_TRUE(window.ButtonExport->isEnabled());
}

TEST_F(RecallWindowTest, NumbersShowADecimalCommaWhateverTheSystemLocale)
{
    Call("Север", "2026-03-01 10:00:00", 12, "rec/Север/a.wav");
    // The C locale writes a decimal point, so the commas below come from the window itself and not
    // from the system.
    QLocale::setDefault(QLocale::c()); // a system that writes a decimal point
    TRecallWindow& window = OpenWindow();
    window.EditMinSeconds->setValue(2.5);
    // The spin box shows 2.5 as "2,5" followed by its unit.
    EXPECT_EQ(window.EditMinSeconds->text(), QStringLiteral("2,5 с"));
    // Typed with a comma, taken as the number.
    EXPECT_DOUBLE_EQ(window.EditMinSeconds->valueFromText(QStringLiteral("0,7")), 0.7);

    // A minimum of 0 lets the 12 s call through again.
    window.EditMinSeconds->setValue(0);
    ASSERT_EQ(Search(window).size(), 1u);
    // The peak of -3 is written with one decimal after a comma.
    EXPECT_EQ(window.TableCalls->item(0, TRecallWindow::ColPeak)->text(), QStringLiteral("-3,0"));
    QStringList speeds;
    for (int i = 0; i < window.ComboSpeed->count(); ++i)
        speeds << window.ComboSpeed->itemText(i);
    // The six speeds from half to double speed, all with commas.
    EXPECT_EQ(speeds.join(u' ').toStdString(), "0,5× 0,75× 1× 1,25× 1,5× 2×");
}

TEST_F(RecallWindowTest, OpensOnceAndClosesWithTheMainWindow)
{
    TRecallWindow& window = OpenWindow();
    // With no calls, the list is empty and the status gives a count of 0.
    EXPECT_TRUE(window.Shown().empty());
    EXPECT_EQ(window.LabelStatus->text(), QStringLiteral("Записей: 0"));
    // Opening again reuses the window: the same pointer, and one child window only.
    form->MenuCalls->trigger();
    EXPECT_EQ(form->RecallWindow(), &window);
    EXPECT_EQ(form->findChildren<TRecallWindow*>().size(), 1);
    // Closing the main window hides the recordings window too.
    form->close();
    EXPECT_FALSE(window.isVisible());
}

TEST(CallExportTest, ZipNamesStayInsideTheFolderTheyAreUnpackedIn)
{
    // Each case pairs a stored path with the name it must get in the zip.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"rec/Север/a.wav", "rec/Север/a.wav"},
        {"/srv/rec/one/a.wav", "srv/rec/one/a.wav"},
        {"../../etc/x.wav", "etc/x.wav"},
        {"rec/./one/../a.wav", "rec/one/a.wav"},
        {"//twice/a.wav", "twice/a.wav"},
    };
    // As the cases show, leading slashes are dropped and "." and ".." parts are removed rather
    // than resolved, so "rec/./one/../a.wav" keeps "one" and gives "rec/one/a.wav".
    for (const auto& c : cases)
        EXPECT_EQ(ZipEntryName(c.path), c.name) << c.path;
}

// The WAV files an export may meet: the recorder's own (tagged or not, and
// left with stale sizes by a crash) and other PCM shapes.
TEST(CallExportTest, DecodesTheWavFilesItMeets)
{
    // Two bytes, low first; a negative value gives its two's-complement bytes, so -200 becomes
    // 0x38 0xFF.
    const auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
    // The low 16 bits come first, then the high 16 bits.
    const auto le32 = [&](uint32_t v) { return le16(static_cast<int>(v & 0xFFFF)) + le16(static_cast<int>(v >> 16)); };
    // A RIFF size of 0, a 16-byte PCM fmt chunk at 8000 Hz, optional `extra` chunks, then a data
    // chunk whose stated size need not match the bytes that follow.
    const auto wav = [&](int channels, int bits, uint32_t dataSize, const std::string& extra, const std::string& data) {
        // Bytes per frame: 2 for 16-bit mono, 4 for 16-bit stereo.
        const int align = channels * bits / 8;
        return "RIFF" + le32(0) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(channels) + le32(8000) +
               le32(8000u * static_cast<uint32_t>(align)) + le16(align) + le16(bits) + extra + "data" + le32(dataSize) +
               data;
    };
    // Three 16-bit mono samples: 100, -200 and 300.
    const std::string mono = le16(100) + le16(-200) + le16(300);
    struct TCase {
        const char* name;
        std::string bytes;
        std::vector<int16_t> samples;
    };
    // The decoder skips the LIST chunk, reads to the file's end when the size is 0, drops the odd
    // byte of a cut file, averages stereo pairs ((100 + 300) / 2 = 200, (-50 - 150) / 2 = -100),
    // and maps unsigned 8-bit b to (b - 128) × 256, so 0xC0 gives 16384.
    const std::vector<TCase> cases = {
        {"plain", wav(1, 16, 6, "", mono), {100, -200, 300}},
        {"tagged", wav(1, 16, 6, "LIST" + le32(4) + "INFO", mono), {100, -200, 300}},
        {"sizes never written", wav(1, 16, 0, "", mono), {100, -200, 300}},
        {"cut short", wav(1, 16, 1000, "", mono + "\x01"), {100, -200, 300}},
        {"stereo", wav(2, 16, 8, "", le16(100) + le16(300) + le16(-50) + le16(-150)), {200, -100}},
        {"8-bit", wav(1, 8, 3, "", std::string{'\x80', '\xC0', '\x00'}), {0, 16384, -32768}},
    };
    TWorkFolder folder("export");
    for (const TCase& c : cases) {
        // Every case rewrites the same file from the start.
        std::ofstream("x.wav", std::ios::binary | std::ios::trunc) << c.bytes;
        const TDecoded decoded = DecodeAudioFile("x.wav");
        EXPECT_EQ(decoded.rate, 8000u) << c.name;
        EXPECT_EQ(decoded.samples, c.samples) << c.name;
    }
    // A RIFF file whose form type is not WAVE must be refused with TExportError.
    std::ofstream("x.wav", std::ios::binary | std::ios::trunc) << "RIFF....AVI LIST";
    EXPECT_THROW(DecodeAudioFile("x.wav"), TExportError);
}
