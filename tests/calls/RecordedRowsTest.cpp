// Recordings made through the fake capture layer and the whole program get
// their rows: WAV, MP3, a recording rotated into several files, one deleted
// as too short; and after a recorder was killed in mid-recording, the next
// start finds the files without rows and gives them theirs.
#include "CallsFixture.h"

#include "support/OneChannelSettings.h"
#include "support/ProgramScope.h"

#include "recording/RecChannel.h"
#include "recording/RecordingFile.h"
#include "recording/RecordingNames.h"
#include "recording/WavFile.h"
#include "storage/Storage.h"

#include <QCoreApplication>

#include <csignal>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Sample rate given to both devices in the settings and used for every expected length. A channel
// records one side as 16-bit samples, so one second of a file is kRate samples, or 2 * kRate
// bytes.
constexpr int32_t kRate = 11025;

// Runs once per index engine. Each run gets a fresh program scope with a fake capture layer
// listing two devices, and a test index made for that engine in the scope's folder. An engine that
// cannot be made skips the run with the index's reason.
class RecordedRows : public ::testing::TestWithParam<TIndexEngine> {
protected:
    void SetUp() override
    {
        // The scope is optional so that it can be built here and reset in TearDown. The program
        // therefore ends before the index and target members are destroyed.
        scope.emplace("calls", TProgramScope::TCapture::Fake);
        scope->fake.deviceNames = {"Radio A", "Radio B"};
        // An empty target means the index could not be made.
        target = index.Make(GetParam(), Dir());
        if (target.empty())
            GTEST_SKIP() << index.whyNot;
    }
    void TearDown() override { scope.reset(); }

    TProgram& P() { return scope->program; }
    fs::path Dir() const { return scope->folder.Path(); }

    // Appends a channel, sets it up through InitNewChannel, then sets its recording fields: its
    // path under rec/, no minimum length and no pre-recording. The reference is returned so that
    // callers can change one more field, as the tests do with minDuration and addDate.
    TConfChannel& AddChannel(TConf& conf, const std::string& name, const std::string& device, uint8_t side,
                             uint8_t recMode)
    {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        // InitNewChannel gets the index of the channel just pushed, so the push must come first.
        conf.InitNewChannel(static_cast<int>(conf.channels.size()) - 1);
        TConfChannel& channel = *conf.channels.back();
        channel.name = name;
        channel.deviceName = device;
        channel.stereoChan = side;
        channel.path = "rec/" + name;
        channel.recMode = recMode;
        channel.mp3BitRate = 24;
        channel.minDuration = 0;
        channel.preRecTime = 0;
        channel.info = "Канал " + name;
        return channel;
    }

    // settings.ini with both radios, this test's index and station "north",
    // and the channels `edit` adds.
    void WriteSettings(const std::function<void(TConf&)>& edit)
    {
        // Settings start from whatever LoadSettings finds. The program reads the saved file when
        // it starts, so this must run before P().Start().
        TConf conf;
        conf.LoadSettings();
        conf.remoteEnabled = false;
        for (const char* name : {"Radio A", "Radio B"}) {
            auto device = std::make_unique<TConfDevice>();
            device->name = name;
            device->sampleRate = kRate;
            conf.devices.push_back(std::move(device));
        }
        // Only the Postgres engine is pointed at through indexUrl; for Sqlite the URL stays as
        // loaded.
        if (GetParam() == TIndexEngine::Postgres)
            conf.storage.indexUrl = target;
        conf.storage.station = "north";
        edit(conf);
        conf.SaveSettings();
    }

    std::optional<TProgramScope> scope;
    TTestIndex index;
    std::string target;
};

TEST_P(RecordedRows, EveryFileOfWavMp3AndRotatedRecordingsHasItsRowAndTheTooShortOneIsMarked)
{
    WriteSettings([&](TConf& conf) {
        // Channel one is a WAV on side 0 of Radio A and two is an MP3 (recMode 1) on side 1. Three
        // is a WAV on Radio B that is rotated below, and four is a WAV whose minimum (50, i.e. 5
        // s) is longer than the whole recording.
        AddChannel(conf, "one", "Radio A", 0, 0);
        AddChannel(conf, "two", "Radio A", 1, 1);
        AddChannel(conf, "three", "Radio B", 0, 0);
        AddChannel(conf, "four", "Radio B", 1, 0).minDuration = 50; // 5 s
    });
    P().Start();
    auto& recorders = P().Channels()->recChannels;
    ASSERT_EQ(recorders.size(), 4u);
    // One second of sound per file: the recording goes on in the next.
    recorders[2]->File().SetWavMaxFileBytes(kWavHeaderBytes + 2 * kRate);
    for (auto& recorder : recorders)
        recorder->manualRec = true;
    // 3000 stereo frames with both sides equal, a square wave flipping between +9000 and -9000
    // every 25 frames. Its peak is about -11 dB, which clears the -20 dB check below.
    std::vector<int16_t> frames(2 * 3000);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<int16_t>((i / 2) % 50 < 25 ? 9000 : -9000);
    // 12 blocks of 3000 frames per device is 36000 frames, about 3.27 s at 11025 Hz. That is more
    // than three one-second files for channel three, and less than the 5 s that channel four
    // needs.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(scope->fake.Fire(scope->fake.HandleOf(0), frames.data(), 3000));
        ASSERT_TRUE(scope->fake.Fire(scope->fake.HandleOf(1), frames.data(), 3000));
        P().Channels()->Tick();
    }
    // Every recorder must have started by now; stopping each one ends its current file.
    for (auto& recorder : recorders) {
        ASSERT_TRUE(recorder->recording);
        recorder->manualRec = false;
        recorder->StopRecording();
    }
    // Rows are written on the index writer's side, so they are read only after it reports
    // everything written, waiting up to 20 s.
    ASSERT_NE(P().Storage()->IndexWriter(), nullptr);
    ASSERT_TRUE(P().Storage()->IndexWriter()->WaitWritten(20s));

    // kept holds the paths of kept rows, in the order RowsOf returns them. byChannel groups rows
    // of any state, holding pointers into rows, which is const and never resized.
    const std::vector<TCallRow> rows = RowsOf(target, "north");
    std::vector<std::string> kept;
    std::map<std::string, std::vector<const TCallRow*>> byChannel;
    for (const TCallRow& row : rows) {
        byChannel[row.channel].push_back(&row);
        if (row.state == TCallState::Kept)
            kept.push_back(row.path);
    }
    // Both vectors must match element for element, so both the paths and their order must agree.
    EXPECT_EQ(kept, RecordingsUnder(Dir() / "rec", Dir())) << "one row for every file on disk, by its relative path";

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    for (const TCallRow& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.station, "north");
        // The expected offset is the local UTC offset in minutes; tm_gmtoff is in seconds, so +3 h
        // gives 180.
        EXPECT_EQ(row.startOffsetMin, local.tm_gmtoff / 60);
        EXPECT_LE(row.startUtc, row.endUtc);
        EXPECT_FALSE(row.recordingId.empty());
        // A row that is not kept has no file left, so hash, size and peak are checked only on kept
        // rows.
        if (row.state != TCallState::Kept)
            continue;
        EXPECT_EQ(row.sha256, Sha256Sum(Dir() / row.path));
        EXPECT_EQ(row.size, static_cast<std::int64_t>(fs::file_size(Dir() / row.path)));
        EXPECT_GT(row.peakDb, -20);
    }

    ASSERT_EQ(byChannel["one"].size(), 1u);
    const TCallRow& wav = *byChannel["one"][0];
    EXPECT_EQ(wav.format, "wav");
    EXPECT_EQ(wav.device, "Radio A");
    EXPECT_EQ(wav.info, "Канал one");
    EXPECT_EQ(wav.side, 0);
    EXPECT_EQ(wav.bitRate, 0);
    EXPECT_EQ(wav.sampleRate, kRate);
    // Example: a file of kWavHeaderBytes + 22050 bytes holds 11025 samples, which is 1.0 s.
    EXPECT_DOUBLE_EQ(wav.seconds, static_cast<double>(wav.size - kWavHeaderBytes) / 2 / kRate)
        << "the length comes from the samples written";

    ASSERT_EQ(byChannel["two"].size(), 1u);
    const TCallRow& mp3 = *byChannel["two"][0];
    EXPECT_EQ(mp3.format, "mp3");
    EXPECT_EQ(mp3.side, 1);
    EXPECT_EQ(mp3.bitRate, 24);
    EXPECT_GT(mp3.sampleRate, 0);
    // Both sides of Radio A got the same blocks, so the lengths agree within 0.01 s. They are
    // still two recordings with two ids.
    EXPECT_NEAR(mp3.seconds, wav.seconds, 0.01) << "both sides recorded the same stretch";
    EXPECT_NE(mp3.recordingId, wav.recordingId);

    // A copy of the pointers, so that it can be sorted by part number without touching byChannel.
    std::vector<const TCallRow*> parts = byChannel["three"];
    ASSERT_GE(parts.size(), 3u) << "a recording of more than 3 s in files of 1 s";
    std::sort(parts.begin(), parts.end(), [](const TCallRow* a, const TCallRow* b) { return a->part < b->part; });
    double total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i]->part, static_cast<int>(i + 1));
        EXPECT_EQ(parts[i]->recordingId, parts[0]->recordingId) << "the parts share the recording's id";
        EXPECT_EQ(parts[i]->state, TCallState::Kept);
        if (i > 0) {
            // Files rotate every second, so each part starts one whole second after the one
            // before.
            EXPECT_EQ(parts[i]->startUtc, parts[i - 1]->startUtc + 1);
        }
        total += parts[i]->seconds;
    }
    // Radio B got the same blocks as Radio A, so the parts add up to channel one's single file.
    EXPECT_NEAR(total, wav.seconds, 0.01);

    ASSERT_EQ(byChannel["four"].size(), 1u);
    const TCallRow& tooShort = *byChannel["four"][0];
    // The recording was shorter than channel four's minimum. Its file is gone, but the row keeps
    // the path under the channel folder and a deletion time, and has no hash.
    EXPECT_EQ(tooShort.state, TCallState::DeletedShort);
    EXPECT_FALSE(fs::exists(Dir() / tooShort.path));
    EXPECT_TRUE(tooShort.path.starts_with("rec/four/")) << tooShort.path;
    EXPECT_GT(tooShort.deletedAt, 0);
    EXPECT_TRUE(tooShort.sha256.empty());
}

// What a recorder killed while it records leaves behind: finished files
// that never got their rows, and the open file under its temporary name.
// The next start completes the leftover and reconciles: every file gets a
// row with its hash, its start from its name and its length from the file;
// a row whose file is gone becomes missing.
TEST_P(RecordedRows, AfterAKillInMidRecordingTheNextStartGivesEveryFileItsRow)
{
    WriteSettings([&](TConf& conf) { AddChannel(conf, "one", "Radio A", 0, 0).addDate = false; });
    const std::time_t today = std::time(nullptr);
    std::tm day{};
    ::localtime_r(&today, &day);
    // Today's date at h:m:00 local time. tm_isdst = -1 lets mktime choose daylight time, and the
    // tm it normalises is returned; its time_t result is dropped here.
    const auto at = [&](int h, int m) {
        std::tm t = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = 0;
        t.tm_isdst = -1;
        std::mktime(&t);
        return t;
    };
    // Today's day folder under channel one, where every file of this test is expected.
    const std::string folder = "rec/one/" + DayFolderName(day) + "/";
    {
        // The rows of an earlier run: one of a file that is gone since.
        auto idx = OpenMigrated(target);
        TCallRow gone;
        gone.station = "north";
        gone.channel = "one";
        gone.path = folder + "095500.wav";
        gone.format = "wav";
        idx->Insert(gone);
    }

    // Flushing stdio before fork keeps buffered output from being written twice, once by the child
    // and once by the parent.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes files through TRecordingFile alone, with no program running. Each Write
    // gives 2 * kRate samples, which is 2 s.
    if (child == 0) {
        TConfChannel conf;
        conf.name = "one";
        conf.path = "rec/one";
        TRecordingFile file;
        std::vector<int16_t> sound(2 * kRate);
        for (size_t i = 0; i < sound.size(); ++i)
            sound[i] = static_cast<int16_t>(i % 40 < 20 ? 7000 : -7000);
        // The chain stops at the first failing step. The first file starts at 10:00 as a WAV.
        bool ok = file.Start(conf, kRate, at(10, 0)).Ok() && file.Write(sound, true).Ok() && file.Finish().Ok();
        // recMode 1 makes the 10:05 file an MP3 at 32 kbit, which rows[2] is checked for below.
        conf.recMode = 1;
        conf.mp3BitRate = 32;
        ok = ok && file.Start(conf, kRate, at(10, 5)).Ok() && file.Write(sound, true).Ok() && file.Finish().Ok();
        conf.recMode = 0;
        ok = ok && file.Start(conf, kRate, at(10, 10)).Ok();
        for (int second = 0; ok && second < 3; ++second)
            ok = file.Write(sound, true).Ok();
        // Exit code 1 marks a failed write. The parent requires death by SIGKILL, so any failure
        // shows as a wrong status. _exit skips the test framework's exit handlers in the child.
        if (!ok)
            ::_exit(1);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The temporary name is the final name with .tmp appended.
    ASSERT_TRUE(fs::exists(Dir() / (folder + "101000.wav.tmp")));

    P().Start();
    // Start must not wait for reconciling; the heartbeat is already running while the writer
    // works.
    EXPECT_TRUE(P().Heartbeat().isActive()) << "recording is under way while the index is reconciled";
    ASSERT_TRUE(P().Storage()->IndexWriter()->WaitReconciled(30s));

    const std::vector<TCallRow> rows = RowsOf(target, "north");
    // Four rows: the gone one first, then the three files in time order, as RowsOf returns them.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].path, folder + "095500.wav");
    EXPECT_EQ(rows[0].state, TCallState::Missing);
    EXPECT_GT(rows[0].deletedAt, 0);

    const struct {
        const char* name;
        int minute;
        const char* format;
        double seconds;
    } expected[] = {{"100000.wav", 0, "wav", 2.0}, {"100500.mp3", 5, "mp3", 2.0}, {"101000.wav", 10, "wav", 6.0}};
    for (size_t i = 0; i < 3; ++i) {
        const TCallRow& row = rows[i + 1];
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.path, folder + expected[i].name);
        EXPECT_EQ(row.state, TCallState::Kept);
        EXPECT_EQ(row.channel, "one");
        EXPECT_EQ(row.device, "Radio A");
        EXPECT_EQ(row.info, "Канал one") << "a file found on disk takes its channel's info";
        EXPECT_EQ(row.format, expected[i].format);
        std::tm start = at(10, expected[i].minute);
        // mktime of the local 10:mm:00 gives the epoch value that the row's UTC start must hold.
        EXPECT_EQ(row.startUtc, std::mktime(&start)) << "the start comes from the name";
        // An MP3's frames hold the encoder's padding as well.
        EXPECT_NEAR(row.seconds, expected[i].seconds, row.format == "mp3" ? 0.25 : 1e-9);
        EXPECT_EQ(row.sha256, Sha256Sum(Dir() / row.path));
        EXPECT_EQ(row.size, static_cast<std::int64_t>(fs::file_size(Dir() / row.path)));
        EXPECT_GT(row.sampleRate, 0);
    }
    // rows[2] is 100500.mp3, written at 32 kbit by the child.
    EXPECT_EQ(rows[2].bitRate, 32);
}

// An index that cannot be reached at all: the program records as ever, the
// user is shown the outage through the program's error path, and the row
// waits in the journal for the next run.
TEST(UnreachableIndex, RecordingGoesOnTheUserIsToldAndTheRowWaitsInTheJournal)
{
    TProgramScope scope("calls", TProgramScope::TCapture::Fake);
    scope.fake.deviceNames = {"Radio A"};
    const fs::path dir = scope.folder.Path();
    WriteOneChannelSettings("rec/one", [&](TConf& conf) {
        // The host is a socket path in the test folder where no server listens, so every
        // connection fails.
        conf.storage.indexUrl = "postgresql:///calls?host=" + (dir / "no-server").string();
    });
    std::vector<std::string> shown;
    // Every message the program reports is collected here.
    scope.program.reportError = [&](const std::string& message) { shown.push_back(message); };
    scope.program.Start();

    TRecChannel& recorder = *scope.program.Channels()->recChannels.at(0);
    recorder.manualRec = true;
    std::vector<int16_t> frames(2 * 3000, 8000);
    // Four blocks of a constant 8000 on both sides, enough for one recording of one file.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(scope.fake.Fire(scope.fake.HandleOf(0), frames.data(), 3000));
        scope.program.Channels()->Tick();
    }
    ASSERT_TRUE(recorder.recording);
    recorder.manualRec = false;
    recorder.StopRecording();
    const std::vector<std::string> files = RecordingsUnder(dir / "rec", dir);
    ASSERT_EQ(files.size(), 1u);

    // Told on the writer's thread, shown on this one.
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return !shown.empty();
    }));
    // Exactly one message, even though the index stayed unreachable throughout.
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with("Call index unavailable")) << shown[0];

    // The journal is read only after Free.
    scope.program.Free();
    std::ifstream journal(dir / "calls-waiting.journal");
    std::string line, rest;
    ASSERT_TRUE(std::getline(journal, line));
    // The journal's only line holds the file's relative path between tabs.
    EXPECT_NE(line.find("\t" + files[0] + "\t"), std::string::npos) << line;
    EXPECT_FALSE(std::getline(journal, rest));
}

// Runs every RecordedRows test on SQLite and on Postgres, naming each run through EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, RecordedRows, ::testing::Values(TIndexEngine::Sqlite, TIndexEngine::Postgres),
                         EngineName);

} // namespace
