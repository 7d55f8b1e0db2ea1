// Recording files: WAV bytes, MP3 frames, names, folders, short recordings,
// name clashes and the channel's way back from file errors.
#include "RecorderFixture.h"
#include "support/FileModes.h"

#include "platform/EventLog.h"
#include "recording/EncodeThread.h"
#include "recording/Mp3Encoder.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

namespace {

using Files = RecorderFixture;

// Runs the action and returns the text of any std::runtime_error it throws, or the marker "(no
// error)" when it returns normally; other exception types pass through. The tests compare this
// text with exact messages, so one string covers both "failed with this" and "did not fail".
std::string Message(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// A 440 Hz tone of `count` samples at `rate` Hz.
std::vector<int16_t> Tone(uint32_t count, int32_t rate)
{
    // Amplitude 8000 stays well inside int16_t, and each value is rounded to the nearest integer;
    // passing count equal to rate gives exactly one second of tone.
    std::vector<int16_t> v(count);
    for (uint32_t i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * i / rate)));
    return v;
}

// With the fixture's conf (no date, prefix "ch1_", WAV) the file goes to FinalWav, first under its
// ".tmp" name.
TEST_F(Files, WavOf10000SamplesAt22050Hz)
{
    const std::vector<int16_t> tone = Tone(10000, 22050);
    TRecordingFile file;
    ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
    const std::vector<uint8_t> opened = ReadBytes(file.TmpFileName());
    // Right after Start the file is only the 44-byte header, whose RIFF size (36) and data size
    // (0) describe an empty recording.
    ASSERT_EQ(opened.size(), 44u);
    EXPECT_EQ(LE32(opened, 4), 36u);
    EXPECT_EQ(LE32(opened, 40), 0u);

    const std::span<const int16_t> samples(tone);
    // Two writes of 4000 and 6000 samples, so the result shows that appended data follows on
    // without a gap.
    ASSERT_TRUE(file.Write(samples.first(4000), true).Ok());
    ASSERT_TRUE(file.Write(samples.subspan(4000), true).Ok());
    // The expected 3 is the sum of each write's whole tenths: 4000 samples are 0.18 s, giving 1,
    // and 6000 are 0.27 s, giving 2. Taken together, 10000 samples (0.45 s) would give 4.
    EXPECT_EQ(file.DurationTenths(), 1u + 2u);
    ASSERT_TRUE(file.Finish().Ok());
    EXPECT_FALSE(fs::exists(FinalWav().string() + ".tmp"));

    const std::vector<uint8_t> bytes = ReadBytes(FinalWav());
    // 20044 = 44 header bytes + 10000 samples × 2 bytes.
    ASSERT_EQ(bytes.size(), 20044u);
    const uint8_t header[44] = {'R', 'I', 'F', 'F', 0x44, 0x4E, 0, 0,   // 20036
                                'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', //
                                16, 0, 0, 0, 1, 0, 1, 0,                // PCM, mono
                                0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0,     // 22050, 44100
                                2, 0, 16, 0, 'd', 'a', 't', 'a',        //
                                0x20, 0x4E, 0, 0};                      // 20000
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), std::vector<uint8_t>(header, header + 44));
    EXPECT_EQ(ReadWavSamples(FinalWav()), tone);
}

TEST_F(Files, NamesFromPrefixDateTimeAndSuffix)
{
    // Each case sets the four name fields and a start time. The expected path is appended to
    // conf.path: a YYYY_MM_DD day folder, then prefix, an optional YYYYMMDD- date, HHMMSS, suffix,
    // and .wav, or .mp3 for recMode 1.
    const struct {
        bool addDate;
        uint8_t recMode;
        std::string prefix, suffix;
        std::tm when;
        std::string expected; // below conf.path
    } cases[] = {
        {true, 0, "ch1_", "_a", PinnedTime(), "/2024_03_05/ch1_20240305-143005_a.wav"},
        {false, 0, "ch1_", "_a", PinnedTime(), "/2024_03_05/ch1_143005_a.wav"},
        {true, 1, "", "", PinnedTime(), "/2024_03_05/20240305-143005.mp3"},
        {true, 0, "x", "", [] { std::tm t{}; t.tm_year = 125; t.tm_mon = 0; t.tm_mday = 2; t.tm_hour = 9; t.tm_min = 5; t.tm_sec = 3; return t; }(),
         "/2025_01_02/x20250102-090503.wav"},
    };
    // One file object serves every case; each Finish renames the ".tmp" file to its final name
    // before the next Start.
    TRecordingFile file;
    for (const auto& c : cases) {
        conf.addDate = c.addDate;
        conf.recMode = c.recMode;
        conf.prefix = c.prefix;
        conf.suffix = c.suffix;
        ASSERT_TRUE(file.Start(conf, 22050, c.when).Ok());
        const std::string final = conf.path + c.expected;
        EXPECT_EQ(file.FileName(), final);
        EXPECT_EQ(file.TmpFileName(), final + ".tmp");
        EXPECT_TRUE(fs::exists(final + ".tmp"));
        EXPECT_FALSE(fs::exists(final));
        ASSERT_TRUE(file.Finish().Ok());
        EXPECT_TRUE(fs::exists(final)) << final;
        EXPECT_FALSE(fs::exists(final + ".tmp"));
    }

    // The separator goes in even after a path that ends in one.
    conf.path += "/";
    // The settings left over from the last case apply here: prefix "x" and addDate true.
    ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
    EXPECT_EQ(file.FileName(), conf.path + "/2024_03_05/x20240305-143005.wav");
    // conf.path now ends in "rec/", so "rec//" begins four characters before its end, which shows
    // the doubled separator is kept as is.
    EXPECT_EQ(file.FileName().find("rec//2024_03_05/"), conf.path.size() - 4);
    ASSERT_TRUE(file.Finish().Ok());
}

TEST_F(Files, RecordingGoesIntoPathWhenTheDateFolderCannotBeMade)
{
    // A regular file takes the day folder's name, so that folder cannot be made, while conf.path
    // itself exists.
    fs::create_directories(conf.path);
    std::ofstream(DayFolder()) << "in the way";
    Start();
    Steps(2, kLoud);
    rec->StopRecording();
    // The recording falls back to conf.path with the usual name and no day folder.
    EXPECT_EQ(rec->fileName, conf.path + "/ch1_143005.wav");
    EXPECT_EQ(ReadWavSamples(rec->fileName), Blocks(0, 2));
}

TEST_F(Files, RecordingShorterThanMinDurationLeavesNoFile)
{
    const struct {
        uint8_t recMode;
        uint32_t minDuration;
        bool kept;
    } cases[] = {{0, 5, false}, {0, 4, true}, {1, 5, false}, {1, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "recMode " << int(c.recMode) << " minDuration " << c.minDuration);
        // TearDown then SetUp gives each case a fresh temporary folder, capture set and recorder.
        TearDown();
        SetUp();
        conf.recMode = c.recMode;
        conf.minDuration = c.minDuration;
        Start();
        Steps(2, kLoud); // 2 tenths each
        rec->StopRecording();
        EXPECT_EQ(rec->File().DurationTenths(), 4u);
        EXPECT_EQ(FilesUnder(conf.path).size(), c.kept ? 1u : 0u);
    }
}

// The pinned clock gives every recording the same second, so later recordings take "-2", then
// "-3", after the base name.
TEST_F(Files, SecondRecordingInTheSameSecondTakesTheNextFreeName)
{
    const std::string base = DayFolder() / "ch1_143005";
    Start();
    for (const std::string name : {".wav", "-2.wav", "-3.wav"}) {
        Steps(2, kLoud);
        EXPECT_EQ(rec->File().TmpFileName(), base + name + ".tmp");
        rec->StopRecording();
    }
    EXPECT_EQ(FilesUnder(DayFolder()), (std::vector<std::string>{"ch1_143005-2.wav", "ch1_143005-3.wav", "ch1_143005.wav"}));
    EXPECT_EQ(ReadWavSamples(base + ".wav"), Blocks(0, 2));
    EXPECT_EQ(ReadWavSamples(base + "-2.wav"), Blocks(2, 4));
    EXPECT_EQ(ReadWavSamples(base + "-3.wav"), Blocks(4, 6));
}

TEST_F(Files, NameTakenWhileRecordingIsNotReplaced)
{
    Start();
    Steps(2, kLoud);
    ASSERT_EQ(rec->File().TmpFileName(), FinalWav().string() + ".tmp");
    // A 14-byte file appears under the final name while the recording is still under ".tmp".
    std::ofstream(FinalWav()) << "someone else's";
    rec->StopRecording();
    // The stranger's file is left at its 14 bytes, and the recording is renamed to the next free
    // name instead.
    EXPECT_EQ(ReadBytes(FinalWav()).size(), 14u);
    EXPECT_EQ(rec->fileName, DayFolder() / "ch1_143005-2.wav");
    EXPECT_EQ(ReadWavSamples(rec->fileName), Blocks(0, 2));
}

TEST_F(Files, ALeftOverTemporaryFileIsNotOverwritten)
{
    // A 9-byte ".tmp" file already exists under the name the first recording would use.
    fs::create_directories(DayFolder());
    const std::string stale = FinalWav().string() + ".tmp";
    std::ofstream(stale) << "kept data";
    Start();
    Steps(2, kLoud);
    // The clash is seen when the file is started, so even the temporary name skips to "-2".
    EXPECT_EQ(rec->File().TmpFileName(), DayFolder() / "ch1_143005-2.wav.tmp");
    rec->StopRecording();
    EXPECT_EQ(ReadBytes(stale).size(), 9u);
    EXPECT_EQ(ReadWavSamples(DayFolder() / "ch1_143005-2.wav"), Blocks(0, 2));
}

TEST_F(Files, FailedRenameKeepsNoStateAndTheChannelRecordsAgain)
{
    Start();
    Steps(2, kLoud);
    const std::string tmp = rec->File().TmpFileName();
    // Without the temporary file the rename at stop has to fail.
    fs::remove(tmp); // the rename can only fail
    EXPECT_EQ(Message([&] { rec->StopRecording(); }),
              "Error: RenameFile(\"" + tmp + "\", \"" + FinalWav().string() + "\")");
    // After the failure the channel holds no recording, so a second stop has nothing to do.
    EXPECT_FALSE(rec->recording);
    EXPECT_NO_THROW(rec->StopRecording()) << "nothing left to finish";

    Steps(2, kLoud);
    EXPECT_TRUE(rec->recording);
    rec->StopRecording();
    // The next recording may use the base name again, because the failed one never took it; it
    // holds only the blocks of the third and fourth steps.
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(2, 4));
}

TEST_F(Files, UnwritableFolderIsReportedOnceAndRetriedUntilItCanBeWritten)
{
    // Root ignores permissions, so a regular file stands where the folder
    // should be.
    conf.path = (dir / "blocked").string();
    // A regular file at conf.path makes every folder creation beneath it fail, whatever the user's
    // rights.
    std::ofstream(conf.path) << "not a folder";
    Start();
    EXPECT_EQ(Message([&] { Step(kLoud); }), "Cannot create file " + conf.path + "/ch1_143005.wav.tmp");
    EXPECT_FALSE(rec->recording);
    // A WAV creation failure leaves VOX on, so the channel tries again later.
    EXPECT_TRUE(rec->voxEnabled);
    EXPECT_EQ(rec->readPos, kBlock) << "the block is consumed";
    // Retried every kRetryHoldBlocks blocks, failing the same way unreported.
    for (uint32_t i = 0; i < 3 * TVoxSwitch::kRetryHoldBlocks; ++i)
        ASSERT_EQ(Message([&] { Step(kLoud); }), "(no error)") << "block " << i;
    EXPECT_FALSE(rec->recording);

    fs::remove(conf.path);
    uint32_t waited = 0;
    // Once the blocker is gone the recording must begin within one hold period plus a step.
    while (!rec->recording && waited <= TVoxSwitch::kRetryHoldBlocks) {
        Step(kLoud);
        ++waited;
    }
    EXPECT_TRUE(rec->recording);
    // readPos / kBlock is the number of steps done so far, so subtracting one gives the index of
    // the step that started the recording.
    const size_t first = rec->readPos / kBlock - 1;
    Steps(2, kLoud);
    rec->StopRecording();
    EXPECT_EQ(FilesUnder(conf.path), std::vector<std::string>{"2024_03_05/ch1_143005.wav"});
    // The file holds the starting block and the two steps after it, under the normal name in a
    // newly made day folder.
    EXPECT_EQ(ReadWavSamples(FinalWav()), Blocks(first, first + 3));
}

TEST_F(Files, Mp3FileThatCannotBeCreatedSwitchesTheChannelOff)
{
    conf.recMode = 1;
    conf.path = (dir / "blocked").string();
    std::ofstream(conf.path) << "not a folder";
    Start();
    // MP3 creation fails with a different message from WAV.
    EXPECT_EQ(Message([&] { Step(kLoud); }), "Error: FileCreate(\"" + conf.path + "/ch1_143005.mp3.tmp\")");
    EXPECT_FALSE(rec->recording);
    // Unlike the WAV case, this failure turns VOX off, so no retry happens until it is turned back
    // on by hand.
    EXPECT_FALSE(rec->voxEnabled);
    Steps(3, kLoud);
    EXPECT_FALSE(rec->recording) << "switched off";

    fs::remove(conf.path);
    rec->voxEnabled = true;
    Steps(3, kLoud);
    EXPECT_TRUE(rec->recording);
    rec->StopRecording();
    EXPECT_EQ(FilesUnder(conf.path), std::vector<std::string>{"2024_03_05/ch1_143005.mp3"});
}

TEST_F(Files, PrefixOrSuffixThatWouldLeaveTheFolderIsRefused)
{
    Start();
    // A relative climb and an embedded NUL, the latter built with an explicit length of 3, are
    // each tried first as prefix, then as suffix.
    for (const std::string& bad : {std::string("../../x"), std::string("a\0b", 3)}) {
        conf.prefix = bad;
        EXPECT_EQ(Message([&] { Step(kLoud); }), "Error: bad file name prefix/suffix");
        EXPECT_FALSE(rec->recording);
        conf.prefix = "ch1_";
        conf.suffix = bad;
        EXPECT_EQ(Message([&] { Step(kLoud); }), "Error: bad file name prefix/suffix");
        conf.suffix = "";
    }
    // A refused name creates nothing, not even conf.path.
    EXPECT_FALSE(fs::exists(conf.path));
    EXPECT_EQ(FilesUnder(dir), std::vector<std::string>{});
}

// Write failures of the MP3 file: a file size limit makes write() fail
// with EFBIG once the file reaches it.
class FileSizeLimit {
public:
    // Keeps the previous limit and SIGXFSZ handler for the destructor. Ignoring SIGXFSZ makes a
    // write past the limit fail with an error instead of ending the process. Only the soft limit
    // changes.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // Restores the limit before the handler, so no write can meet the lowered limit while
        // SIGXFSZ has its default action again.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(Files, Mp3BitRateTheOutputRateCannotCarryIsRecordedWithANotice)
{
    // 144 kbit/s is an MPEG-2 rate; 44100 Hz goes out as MPEG-1, which has
    // none, and libmp3lame takes 128. At 22050 Hz it is written as asked.
    struct Case {
        int32_t deviceRate;
        uint16_t bitRate;
        int writtenRate;
        const char* notice;
    } cases[] = {
        {44100, 144, 128, "Warning: MP3 at 144 kbit/s is not possible at 44100 Hz; written at 128 kbit/s"},
        {22050, 144, 144, ""},
        {44100, 128, 128, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitRate);
        // The static mapping is checked on its own first, then through a real file.
        EXPECT_EQ(TMp3Encoder::WrittenBitRate(c.bitRate, c.deviceRate), c.writtenRate);
        conf.recMode = 1;
        conf.mp3BitRate = c.bitRate;
        TRecordingFile file;
        // An impossible bit rate still records, with a warning in Notice instead of an error.
        ASSERT_TRUE(file.Start(conf, c.deviceRate, PinnedTime()).Ok()) << "the transmission is recorded";
        EXPECT_EQ(file.Notice(), c.notice);
        ASSERT_TRUE(file.Write(Tone(c.deviceRate, c.deviceRate), true).Ok());
        ASSERT_TRUE(file.Finish().Ok());
        FrameHeader h{};
        // Only the first frame's header is parsed, and its bit rate must be the written one.
        ASSERT_TRUE(ParseFrame(ReadBytes(file.FileName()), 0, h));
        EXPECT_EQ(h.bitRate, c.writtenRate);
        fs::remove(file.FileName());
    }

    // The recorder hands the notice on with the tick that starts the file.
    device->sampleRate = 44100;
    conf.recMode = 1;
    conf.mp3BitRate = 144;
    Start();
    rec->Tick(); // nothing due yet
    Append(std::vector<int16_t>(11100, 16000));
    rec->Tick();
    ASSERT_TRUE(rec->recording);
    EXPECT_EQ(rec->notice, cases[0].notice);
}

TEST_F(Files, EachRecordingIsLoggedWhenItStartsAndEnds)
{
    std::vector<std::string> log;
    // The sink keeps only the text after the first ": ", so the expected lines start at the event
    // name.
    SetEventLogSink([&](TLogLevel, const std::string& line) { log.push_back(line.substr(line.find(": ") + 2)); });
    conf.name = "Tower";
    // timeOff 2 lets two quiet blocks pass before the third one ends the recording.
    conf.timeOff = 2;
    Start();
    Steps(8, kLoud); // 8 blocks of 250 ms
    Steps(3, kQuiet); // the hang time: two quiet blocks, then the end
    EXPECT_FALSE(rec->recording);
    // 11 blocks of 5512 samples at 22050 Hz: 2.7497 s.
    const std::vector<std::string> expected{
        "Recording started: channel \"Tower\", " + FinalWav().string(),
        "Recording finished: channel \"Tower\", " + FinalWav().string() + ", 2.7 s",
    };
    EXPECT_EQ(log, expected);

    log.clear();
    conf.minDuration = 100;
    // A new second gives the next recording a new base name instead of "-2".
    rec->clock = [] {
        std::tm tm = PinnedTime();
        tm.tm_sec = 6;
        return tm;
    };
    // Two blocks are 11024 samples, 0.4999 s, which is logged as 0.5 s. The 100-tenth minimum is
    // 10.0 s, so the file is deleted.
    Steps(2, kLoud);
    rec->StopRecording();
    const std::string second = (DayFolder() / "ch1_143006.wav").string();
    EXPECT_EQ(log, (std::vector<std::string>{"Recording started: channel \"Tower\", " + second,
                                             "Recording deleted as too short: channel \"Tower\", " + second +
                                                 ", 0.5 s (minimum 10.0 s)"}));
    SetEventLogSink({});
}

TEST_F(Files, Mp3TakesNoAudioWhileBothSwitchesAreOff)
{
    conf.recMode = 1;
    const std::vector<int16_t> tone = Tone(44100, 22050);
    TRecordingFile file;
    ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
    // With both switches off nothing is encoded, yet 44100 samples at 22050 Hz still add 2.0 s,
    // which is 20 tenths.
    ASSERT_TRUE(file.Write(tone, false).Ok());
    EXPECT_EQ(fs::file_size(file.TmpFileName()), 0u);
    EXPECT_EQ(file.DurationTenths(), 20u);
    ASSERT_TRUE(file.Write(tone, true).Ok());
    // The MP3 data is written on the encoding thread, so the size is only checked once that thread
    // is idle.
    TEncodeThread::Instance().WaitIdle();
    EXPECT_GT(fs::file_size(file.TmpFileName()), 0u);
    ASSERT_TRUE(file.Finish().Ok());
}

TEST_F(Files, DestructorReportsAFailedFinishInsteadOfThrowing)
{
    Start();
    Steps(2, kLoud);
    // With the temporary file gone, finishing in the destructor must fail; the error text is
    // expected on stderr, not as an exception.
    fs::remove(rec->File().TmpFileName());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(rec.reset());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: RenameFile("), std::string::npos);
}

TEST(Mp3OutputRate, FollowsTheInputRateAndBitRate)
{
    const struct {
        int32_t bitRate, inputRate, outputRate;
    } cases[] = {{64, 11025, 11025}, {80, 11025, 22050}, {8, 22050, 22050}, {160, 22050, 22050},
                 {24, 44100, 22050}, {32, 44100, 44100}, {8, 48000, 22050}, {160, 48000, 22050}};
    for (const auto& c : cases)
        EXPECT_EQ(TRecChannel::Mp3OutputRate(c.bitRate, c.inputRate), c.outputRate) << c.bitRate << " " << c.inputRate;
}

// ---- MP3 stream -------------------------------------------------------

TEST_F(Files, Mp3IsConstantBitRateMonoWithCopyrightAndOriginalBitsAndNothingElse)
{
    const struct {
        int32_t inputRate, bitRate, outputRate, version;
    } cases[] = {{22050, 24, 22050, 2}, {11025, 32, 11025, 25}, {11025, 80, 22050, 2},
                 {44100, 24, 22050, 2}, {44100, 64, 44100, 1}, {48000, 32, 22050, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputRate << " Hz at " << c.bitRate << " kbit/s");
        TearDown();
        SetUp();
        conf.recMode = 1;
        conf.mp3BitRate = static_cast<uint16_t>(c.bitRate);
        // The extra 777 samples keep the length off a whole number of frames, so the last frame's
        // padding is exercised.
        const uint32_t count = static_cast<uint32_t>(c.inputRate) * 3 + 777; // 3 s and a bit
        const std::vector<int16_t> tone = Tone(count, c.inputRate);
        TRecordingFile file;
        ASSERT_TRUE(file.Start(conf, c.inputRate, PinnedTime()).Ok());
        const std::span<const int16_t> samples(tone);
        // Splitting the input in halves checks that the encoder carries its state across writes.
        ASSERT_TRUE(file.Write(samples.first(count / 2), true).Ok());
        ASSERT_TRUE(file.Write(samples.subspan(count / 2), true).Ok());
        ASSERT_TRUE(file.Finish().Ok());
        const std::string mp3 = file.FileName();

        const std::vector<uint8_t> bytes = ReadBytes(mp3);
        ASSERT_GT(bytes.size(), 1000u);
        size_t at = 0;
        int frames = 0;
        FrameHeader h{};
        // Walks the file one frame at a time by each header's length; every frame must carry the
        // same settings.
        while (at < bytes.size()) {
            ASSERT_TRUE(ParseFrame(bytes, at, h)) << "no frame header at byte " << at << " of " << bytes.size();
            const bool asExpected = h.version == c.version && h.layer == 3 && !h.crc && h.bitRate == c.bitRate &&
                                    h.sampleRate == c.outputRate && h.channelMode == 3 /* mono */ && h.copyright &&
                                    h.original && h.emphasis == 0;
            ASSERT_TRUE(asExpected) << "frame " << frames << ": MPEG " << h.version << " layer " << h.layer << " crc "
                                    << h.crc << " " << h.bitRate << " kbit/s " << h.sampleRate << " Hz mode "
                                    << h.channelMode << " copyright " << h.copyright << " original " << h.original
                                    << " emphasis " << h.emphasis;
            // No Xing or Info tag may sit in the first frame.
            if (frames == 0) {
                const std::string first(bytes.begin(), bytes.begin() + static_cast<long>(h.length));
                EXPECT_EQ(first.find("Xing"), std::string::npos);
                EXPECT_EQ(first.find("Info"), std::string::npos);
            }
            at += h.length;
            ++frames;
        }
        // Ending exactly on the last frame means nothing, not even a tag, follows the frames.
        EXPECT_EQ(at, bytes.size()) << "the file is frames only";

        // Without an Info frame the decoder cannot drop the encoder's
        // start-up delay (576 + 529 samples at the output rate); past that
        // the input's length comes back, padded to a whole frame.
        const long kDelay = 1105;
        const long frameSamples = c.version == 1 ? 1152 : 576;
        // The input length scaled to the output rate. For example, 44100 Hz input gives 133077
        // samples, 66538.5 at 22050 Hz, rounded to 66539.
        const long expected = std::lround(static_cast<double>(count) * c.outputRate / c.inputRate);
        const long decoded = DecodedSamples(mp3);
        ASSERT_GE(decoded, 0) << "mpg123 failed";
        EXPECT_EQ(decoded, frames * frameSamples);
        EXPECT_GE(decoded - kDelay, expected);
        EXPECT_LT(decoded - kDelay, expected + frameSamples);
    }
}

// ---- crash safety and full disks ----------------------------------------

TEST_F(Files, OpenWavFileHasItsSizesUpdatedAtEverySync)
{
    // The header lags the data by less than one sync interval plus a block.
    const uint32_t blocksPerSync = (TRecordingFile::kSyncSeconds * 22050 + kBlock - 1) / kBlock;
    Start();
    // Data grows by one block per step, while the header's sizes only move when a sync has
    // happened, every blocksPerSync blocks.
    for (uint32_t n = 1; n <= 3 * blocksPerSync + 2; ++n) {
        Step(kLoud);
        const std::vector<uint8_t> bytes = ReadBytes(rec->File().TmpFileName());
        ASSERT_EQ(bytes.size(), 44 + n * kBlock * 2);
        // n rounded down to a multiple of blocksPerSync gives the blocks counted at the last sync.
        const uint32_t synced = n / blocksPerSync * blocksPerSync * kBlock * 2;
        ASSERT_EQ(LE32(bytes, 40), synced) << "after block " << n;
        ASSERT_EQ(LE32(bytes, 4), synced + 36) << "after block " << n;
        ASSERT_LT(bytes.size() - 44 - synced, 5u * 22050 * 2) << "more than 5 s behind";
    }
    rec->StopRecording();
    const std::vector<uint8_t> bytes = ReadBytes(FinalWav());
    // Finishing writes exact sizes, whatever the last sync left.
    EXPECT_EQ(LE32(bytes, 40), bytes.size() - 44);
}

TEST_F(Files, WriteFailureKeepsWhatWasWrittenReportsOnceAndRecordsAgainOnceTheDiskTakesFiles)
{
    const struct {
        uint8_t recMode;
        bool manual;
        rlim_t limit; // odd: the last write stops in the middle of a sample
    } cases[] = {{0, false, 100001}, {1, true, 6001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.recMode));
        TearDown();
        SetUp();
        conf.recMode = c.recMode;
        conf.mp3BitRate = 64; // 8 kB/s
        conf.minDuration = 4;
        const std::string ext = c.recMode == 0 ? ".wav" : ".mp3";
        Start();
        rec->manualRec = c.manual;
        size_t step = 0;
        int errors = 0;
        // Runs one step, counts it, and counts every reported error, so the single-report rule can
        // be checked at the end.
        auto tick = [&] {
            const std::string m = Message([&] { Step(kLoud); });
            ++step;
            if (m != "(no error)")
                ++errors;
            return m;
        };

        // The disk fills in the middle of a recording.
        std::string error, tmp;
        {
            // The limit holds only inside this block; tmp keeps the name from the last step that
            // succeeded.
            FileSizeLimit limit(c.limit);
            while (error.empty() && step < 40) {
                const std::string m = tick();
                if (m == "(no error)")
                    tmp = rec->File().TmpFileName();
                else
                    error = m;
            }
        }
        const std::string first = DayFolder() / ("ch1_143005" + ext);
        EXPECT_EQ(error, "Error: FileWrite(\"" + tmp + "\")");
        EXPECT_EQ(tmp, first + ".tmp");
        EXPECT_FALSE(rec->recording);
        EXPECT_TRUE(rec->voxEnabled);
        EXPECT_EQ(rec->manualRec.load(), c.manual);
        // On failure the temporary file is renamed, not deleted.
        EXPECT_FALSE(fs::exists(tmp));
        const std::vector<uint8_t> kept = ReadBytes(first);
        ASSERT_FALSE(kept.empty()) << "the data so far is kept under the final name";
        EXPECT_LE(kept.size(), c.limit);
        if (c.recMode == 0) {
            // The odd limit leaves half a sample at the end, which is cut: 100001 bytes become
            // 100000.
            EXPECT_EQ(kept.size(), c.limit - 1) << "cut to whole samples";
            EXPECT_EQ(LE32(kept, 40), kept.size() - 44);
            EXPECT_EQ(LE32(kept, 4), kept.size() - 8);
            // The samples kept are the stream from its start, lead included, with none missing.
            EXPECT_EQ(ReadWavSamples(first), Fed(0, (kept.size() - 44) / 2));
        } else {
            EXPECT_GT(kept.size(), 4000u);
            EXPECT_EQ(WholeFrameBytes(kept), kept.size()) << "whole frames only";
            EXPECT_GT(DecodedSamples(first), 0);
        }

        // Still full: the channel keeps trying, unreported, and leaves
        // nothing behind.
        {
            // A zero limit makes every write fail; for 3 hold periods plus two steps nothing may
            // be reported, and no new file may remain.
            FileSizeLimit limit(0);
            for (uint32_t i = 0; i < 3 * TVoxSwitch::kRetryHoldBlocks + 2; ++i)
                EXPECT_EQ(tick(), "(no error)");
        }
        EXPECT_EQ(FilesUnder(DayFolder()), std::vector<std::string>{"ch1_143005" + ext});

        // Space again: recording resumes by itself within the hold.
        const size_t freed = step;
        while (!rec->recording && step <= freed + TVoxSwitch::kRetryHoldBlocks)
            tick();
        ASSERT_TRUE(rec->recording);
        const size_t resumed = step - 1;
        // Twenty more blocks are 5 s of audio, enough to pass a sync and prove the disk takes data
        // again.
        for (int i = 0; i < 20; ++i) // past a sync: the disk takes files again
            tick();
        rec->StopRecording();
        const std::string second = DayFolder() / ("ch1_143005-2" + ext);
        if (c.recMode == 0) {
            // The WAV holds exactly the blocks from the resuming step up to the last step.
            EXPECT_EQ(ReadWavSamples(second), Blocks(resumed, step));
        } else {
            EXPECT_GT(DecodedSamples(second), static_cast<long>(20 * kBlock));
        }
        // Over the first failure, the silent retries and the resumed recording, just one error
        // reached the caller.
        EXPECT_EQ(errors, 1);

        // A later failure is news again.
        {
            FileSizeLimit limit(0);
            // An MP3 file's sound is written on the encoding thread: the
            // tick after the one that queued it hears of the failure.
            if (c.recMode == 1) {
                EXPECT_EQ(tick(), "(no error)");
            }
            // The third name is reported because this failure follows a successful recording.
            EXPECT_EQ(tick(), "Error: FileWrite(\"" + DayFolder().string() + "/ch1_143005-3" + ext + ".tmp\")");
        }
        // The "-3" file leaves nothing behind.
        EXPECT_EQ(FilesUnder(DayFolder()), (std::vector<std::string>{"ch1_143005-2" + ext, "ch1_143005" + ext}));
    }
}


// ---- who may read them ----------------------------------------------------

// Recordings, their temporary names and the folders made for them are the
// program's user's and group's to read; a stricter umask stays stricter.
TEST_F(Files, RecordingsAndTheirFoldersAreNotForOthers)
{
    const struct {
        mode_t umask;
        const char* file;
        const char* folder;
    } cases[] = {{022, "0640", "0750"}, {027, "0640", "0750"}, {077, "0600", "0700"}};
    for (const auto& c : cases) {
        for (const uint8_t recMode : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << (recMode ? ", MP3" : ", WAV"));
            // A separate top folder per case makes every folder new, so each is created under that
            // case's umask.
            const fs::path top = dir / ("rec-" + std::to_string(c.umask) + "-" + std::to_string(recMode));
            conf.path = (top / "one").string();
            conf.recMode = recMode;
            {
                // The umask holds only for this block, so later folders and files are not
                // affected.
                UmaskScope mask(c.umask);
                TRecordingFile file;
                ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
                EXPECT_EQ(ModeOf(file.TmpFileName()), c.file);
                ASSERT_TRUE(file.Write(Tone(22050, 22050), true).Ok());
                ASSERT_TRUE(file.Finish().Ok());
                EXPECT_EQ(ModeOf(file.FileName()), c.file);
            }
            // The day folder, conf.path and the top folder were all made by Start, so all three
            // must have the folder mode.
            EXPECT_EQ(ModeOf(DayFolder()), c.folder);
            EXPECT_EQ(ModeOf(conf.path), c.folder);
            EXPECT_EQ(ModeOf(top), c.folder);
        }
    }
}

} // namespace
