// Start-up recovery of recordings left under their temporary names.
#include "RecorderFixture.h"

#include "TaggedFiles.h"
#include "support/FileModes.h"

#include "platform/EventLog.h"
#include "recording/RecordingTags.h"
#include "recording/Recovery.h"
#include "recording/WavFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using Action = TRecoveredFile::TAction;

// Creates the parent folders first, so a test can place a leftover in a day folder or subfolder
// that does not exist yet; the stream is a temporary, so the file is flushed and closed before the
// next line runs.
void WriteBytes(const fs::path& file, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Gives a fixed, varied sequence in -25000..24999 (i = 1 gives 7919 - 25000 = -17081), so a lost,
// doubled or shifted sample changes the comparison with the recovered file.
std::vector<int16_t> Ramp(size_t count)
{
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>((i * 7919) % 50000 - 25000);
    return v;
}

// A WAV file as a kill leaves it: a header with the sizes `headerData`
// (those of the last sync), the samples, and maybe half of one more.
std::vector<uint8_t> KilledWav(const std::vector<int16_t>& samples, uint32_t rate, uint64_t headerData,
                               bool halfSample)
{
    // The header's sizes come from `headerData` and not from the samples that follow, so they can
    // claim less or more data than the file holds; the recovery has to go by the file's length
    // instead.
    std::vector<uint8_t> bytes(kWavHeaderBytes);
    MakeWavHeader(bytes.data(), rate, headerData);
    for (int16_t s : samples) {
        // Little-endian 16-bit PCM: low byte first, then high byte.
        bytes.push_back(static_cast<uint8_t>(s));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    // One odd byte stands for a sample cut in the middle of its write; a recovered file must end
    // on a whole sample without it.
    if (halfSample)
        bytes.push_back(0x5A);
    return bytes;
}

// `count` silent MPEG-2 layer III frames, mono, 24 kbit/s at 22050 Hz
// (78 bytes and 576 samples each), and `extra` bytes of one more.
std::vector<uint8_t> Mp3Frames(size_t count, size_t extra = 0)
{
    // The loop runs `count + 1` times: the last pass writes only `extra` bytes of a frame, so
    // `extra` 0 adds nothing, and `extra` below 4 cuts inside the header. Mp3Frames(39, 50) is 39
    // * 78 + 50 = 3092 bytes.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i <= count; ++i) {
        const uint8_t header[4] = {0xFF, 0xF3, 0x30, 0xCC};
        const size_t length = i < count ? 78 : extra;
        for (size_t k = 0; k < length; ++k)
            bytes.push_back(k < 4 ? header[k] : 0);
    }
    return bytes;
}

// Each test gets a new empty folder of its own, so names taken and folder contents from one test
// never reach another.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/krecover-XXXXXX";
        // mkdtemp fills in the X's of `pattern` in place; the assertion stops the test before any
        // file is written if no folder was made.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// The repaired sizes must follow the whole samples in the file, whatever the header said. 22050 *
// 3 + 7 = 66157 samples are 132314 bytes; with the half sample the file has one byte more, which
// is dropped.
TEST_F(Recovery, WavHeaderIsRepairedFromTheFileSizeInWholeSamples)
{
    const std::vector<int16_t> samples = Ramp(22050 * 3 + 7);
    const struct {
        uint64_t headerData;
        bool halfSample;
    } cases[] = {{0, false},                     // killed before the first sync
                 {0, true},                      // and in the middle of a write
                 {22050 * 2 * 2, true},          // a sync 2 s in
                 {uint64_t{22050} * 2 * 9, false}}; // a header ahead of its data
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.headerData << " " << c.halfSample);
        const fs::path tmp = dir / "ch1_143005.wav.tmp";
        WriteBytes(tmp, KilledWav(samples, 22050, c.headerData, c.halfSample));
        // A minimum of 20 tenths is 2 s, and the 3 s of samples pass it.
        const TRecoveredFile r = RecoverFile(tmp.string(), 20);
        EXPECT_EQ(r.action, Action::Completed);
        EXPECT_EQ(r.finalName, (dir / "ch1_143005.wav").string());
        EXPECT_FALSE(fs::exists(tmp));
        const std::vector<uint8_t> bytes = ReadBytes(r.finalName);
        ASSERT_EQ(bytes.size(), 44 + samples.size() * 2);
        // The RIFF size counts all but its first 8 bytes, the data size all but the 44-byte
        // header, and offset 24 holds the sample rate, kept from the header.
        EXPECT_EQ(LE32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(LE32(bytes, 40), bytes.size() - 44);
        EXPECT_EQ(LE32(bytes, 24), 22050u);
        EXPECT_EQ(ReadWavSamples(r.finalName), samples);
        // Removing the result keeps the final name free, so the next case is not given a numbered
        // name.
        fs::remove(r.finalName);
    }
}

TEST_F(Recovery, TaggedWavKeepsItsInfoChunkBeforeOrAfterTheData)
{
    const std::vector<int16_t> samples = Ramp(22050 + 7);
    const std::vector<uint8_t> info = WavInfoChunk({"Новый канал 1", "Пост 3", PinnedTime()});
    const std::map<std::string, std::string> fields{
        {"INAM", "Новый канал 1"}, {"ICMT", "Пост 3"}, {"ICRD", "2024-03-05 14:30:05"}};
    std::vector<uint8_t> sound;
    for (int16_t v : samples) {
        sound.push_back(static_cast<uint8_t>(v));
        sound.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    // Builds a file with the INFO chunk between the header and the data, and a data size taken
    // from `headerData`, as the header stood at the last sync.
    const auto before = [&](uint64_t headerData, bool halfSample) {
        std::vector<uint8_t> bytes = MakeWavHeader(22050, info, headerData);
        bytes.insert(bytes.end(), sound.begin(), sound.end());
        if (halfSample)
            bytes.push_back(0x5A);
        return bytes;
    };
    // Data sized right, then the chunk: a finished file that was not renamed,
    // with the RIFF size of a file without the chunk.
    std::vector<uint8_t> after = KilledWav(samples, 22050, sound.size(), false);
    after.insert(after.end(), info.begin(), info.end());
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::string> chunks;
    } cases[] = {
        {"chunk before the data, killed before a sync", before(0, true), {"fmt ", "LIST", "data"}},
        {"chunk before the data, header ahead of it", before(sound.size() * 3, false), {"fmt ", "LIST", "data"}},
        {"chunk after the data", after, {"fmt ", "data", "LIST"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = dir / "ch1_143005.wav.tmp";
        WriteBytes(tmp, c.bytes);
        // 22057 samples at 22050 Hz are just over the 10-tenth minimum.
        const TRecoveredFile r = RecoverFile(tmp.string(), 10);
        ASSERT_EQ(r.action, Action::Completed);
        const ParsedWav w = ParseWav(ReadBytes(r.finalName));
        EXPECT_EQ(w.error, "");
        // The chunks keep the order they had in the leftover.
        EXPECT_EQ(w.chunkIds, c.chunks);
        EXPECT_EQ(w.info, fields);
        EXPECT_EQ(w.samples, samples);
        fs::remove(r.finalName);
    }
}

TEST_F(Recovery, TaggedMp3KeepsItsTagAndWholeFrames)
{
    // An ID3v2.3 tag with one TIT2 frame, "Tower", in Latin-1.
    std::vector<uint8_t> tag{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 16, 'T', 'I', 'T', '2', 0, 0, 0, 6, 0, 0, 0};
    for (char ch : std::string("Tower"))
        tag.push_back(static_cast<uint8_t>(ch));
    const auto tagged = [&](std::vector<uint8_t> frames) {
        frames.insert(frames.begin(), tag.begin(), tag.end());
        return frames;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        Action action;
        size_t keptBytes;
    } cases[] = {
        {"cut in a frame", tagged(Mp3Frames(39, 50)), Action::Completed, tag.size() + 39 * 78},
        {"a frame short of the minimum", tagged(Mp3Frames(38)), Action::Deleted, 0},
        {"nothing but the tag", tag, Action::Deleted, 0},
        {"tag cut short", std::vector<uint8_t>(tag.begin(), tag.begin() + 15), Action::Deleted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = dir / "b.mp3.tmp";
        WriteBytes(tmp, c.bytes);
        const TRecoveredFile r = RecoverFile(tmp.string(), 10);
        EXPECT_EQ(r.action, c.action);
        if (c.action == Action::Completed) {
            const std::vector<uint8_t> bytes = ReadBytes(r.finalName);
            EXPECT_EQ(bytes.size(), c.keptBytes);
            const ParsedId3 t = ParseId3(bytes);
            EXPECT_EQ(t.error, "");
            EXPECT_EQ(t.frames.at("TIT2"), "Tower");
            // After the tag only the 39 whole frames remain, byte for byte.
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(t.length), bytes.end()), Mp3Frames(39));
            fs::remove(r.finalName);
        }
        // Whether completed and then removed or deleted, no temporary file is left behind in any
        // case.
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(Recovery, TakenFinalNameGivesTheFirstFreeNumberedName)
{
    // Contents of 5, 6 and 5 bytes let the checks below show these files were not overwritten.
    std::ofstream(dir / "x.wav") << "first";
    std::ofstream(dir / "x-2.wav") << "second";
    std::ofstream(dir / "y.mp3") << "taken";
    WriteBytes(dir / "x.wav.tmp", KilledWav(Ramp(22050), 22050, 0, false));
    WriteBytes(dir / "y.mp3.tmp", Mp3Frames(100));
    // x.wav and x-2.wav are taken, so the WAV goes to x-3.wav; y.mp3 alone is taken, so the MP3
    // goes to y-2.mp3. A minimum of 0 keeps both.
    EXPECT_EQ(RecoverFile((dir / "x.wav.tmp").string(), 0).finalName, (dir / "x-3.wav").string());
    EXPECT_EQ(RecoverFile((dir / "y.mp3.tmp").string(), 0).finalName, (dir / "y-2.mp3").string());
    EXPECT_EQ(ReadBytes(dir / "x.wav").size(), 5u);
    EXPECT_EQ(ReadBytes(dir / "x-2.wav").size(), 6u);
    EXPECT_EQ(ReadBytes(dir / "y.mp3").size(), 5u);
    EXPECT_EQ(ReadWavSamples(dir / "x-3.wav"), Ramp(22050));
    EXPECT_EQ(ReadBytes(dir / "y-2.mp3"), Mp3Frames(100));
    // The sorted listing has "x-2.wav" and "x-3.wav" before "x.wav", as '-' sorts before '.'.
    EXPECT_EQ(FilesUnder(dir), (std::vector<std::string>{"x-2.wav", "x-3.wav", "x.wav", "y-2.mp3", "y.mp3"}));
}

// A leftover of an older version, readable by all, comes out as private as
// a recording made now; a stricter mode stays.
TEST_F(Recovery, CompletedLeftoverIsNotForOthers)
{
    // Modes that let others read are brought down to 0640; 0600 and 0640 stay as they are.
    const std::pair<mode_t, const char*> cases[] = {{0644, "0640"}, {0666, "0640"}, {0600, "0600"}, {0640, "0640"}};
    for (const auto& [before, after] : cases) {
        // to_string prints the mode in decimal (0644 gives "m420.wav.tmp"); the name only has to
        // differ between cases.
        const fs::path tmp = dir / ("m" + std::to_string(before) + ".wav.tmp");
        WriteBytes(tmp, KilledWav(Ramp(22050), 22050, 0, false));
        // The mode is set after writing, so it does not depend on the process's umask.
        ASSERT_EQ(::chmod(tmp.c_str(), before), 0);
        const TRecoveredFile done = RecoverFile(tmp.string(), 0);
        ASSERT_EQ(done.action, Action::Completed) << std::oct << before;
        EXPECT_EQ(ModeOf(done.finalName), after) << std::oct << before;
    }
}

TEST_F(Recovery, LeftoverShorterThanTheMinimumIsDeletedAndMp3KeepsWholeFrames)
{
    // 22050 samples are 10 tenths at 22050 Hz; 11025 Hz makes them 20.
    // 39 frames of 576 samples at 22050 Hz are 10.19 tenths, 38 are 9.9.
    const struct {
        const char* what;
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t minDuration;
        Action action;
        size_t keptBytes;
    } cases[] = {
        {"WAV as long as the minimum", "a.wav.tmp", KilledWav(Ramp(22050), 22050, 0, true), 10, Action::Completed, 44100 + 44},
        {"WAV a sample short", "a.wav.tmp", KilledWav(Ramp(22049), 22050, 0, true), 10, Action::Deleted, 0},
        {"WAV's own rate counts", "a.wav.tmp", KilledWav(Ramp(22050), 11025, 0, false), 20, Action::Completed, 44100 + 44},
        {"WAV header only", "a.wav.tmp", KilledWav({}, 22050, 0, false), 0, Action::Completed, 44},
        {"WAV killed inside its header", "a.wav.tmp", std::vector<uint8_t>(30, 'R'), 0, Action::Deleted, 0},
        {"MP3 long enough", "b.mp3.tmp", Mp3Frames(39), 10, Action::Completed, 39 * 78},
        {"MP3 a frame short", "b.mp3.tmp", Mp3Frames(38), 10, Action::Deleted, 0},
        {"MP3 cut in a frame", "b.mp3.tmp", Mp3Frames(39, 50), 10, Action::Completed, 39 * 78},
        {"MP3 cut in a header", "b.mp3.tmp", Mp3Frames(39, 2), 0, Action::Completed, 39 * 78},
        {"MP3 empty", "b.mp3.tmp", {}, 0, Action::Deleted, 0},
        {"MP3 not starting with a frame", "b.mp3.tmp", std::vector<uint8_t>(1000, 'x'), 100, Action::Completed, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tmp = dir / c.name;
        WriteBytes(tmp, c.bytes);
        const TRecoveredFile r = RecoverFile(tmp.string(), c.minDuration);
        EXPECT_EQ(r.action, c.action);
        EXPECT_FALSE(fs::exists(tmp));
        if (c.action == Action::Completed) {
            EXPECT_EQ(ReadBytes(r.finalName).size(), c.keptBytes);
            fs::remove(r.finalName);
        }
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(Recovery, OnlyRecordingLeftoversInTheChannelsFoldersAreTouched)
{
    const fs::path rec = dir / "rec";
    const std::vector<uint8_t> wav = KilledWav(Ramp(22050 * 2), 22050, 0, false); // 20 tenths
    // Completed: directly in the folder and in date folders.
    WriteBytes(rec / "143001.wav.tmp", wav);
    WriteBytes(rec / "2024_03_05" / "143002.mp3.tmp", Mp3Frames(200));
    WriteBytes(rec / "2025_12_31" / "143003.wav.tmp", wav);
    // Left as they are.
    const std::vector<std::string> untouched = {
        "rec/2024_03_05/notes.txt",     "rec/2024_03_05/d.wav",          "rec/143005.tmp",
        "rec/143006.WAV.tmp",           "rec/143007.wav.tmp.bak",        "rec/2024_03_05/sub/143008.wav.tmp",
        "rec/backup/143009.wav.tmp",    "rec/2024_3_5/143010.wav.tmp",   "rec/20240305/143011.wav.tmp",
        "other/143012.wav.tmp",         "rec/143013.wav.tmp" /* locked */, "rec/143014.wav.tmp" /* not PCM */};
    // 143014 holds 100 bytes that are not a PCM WAV, and it stays under its temporary name.
    for (const std::string& name : untouched)
        WriteBytes(dir / name, name == "rec/143014.wav.tmp" ? std::vector<uint8_t>(100, 'n') : wav);
    // A folder and a symbolic link with leftover names must be left alone; the link points outside
    // the channel's folder.
    fs::create_directories(rec / "143015.wav.tmp");
    fs::create_symlink(dir / "other" / "143012.wav.tmp", rec / "143016.wav.tmp");

    // The leftover is opened and flocked exclusively here, and the lock is held until recovery
    // ends, so the recovery must pass over it.
    const int locked = ::open((rec / "143013.wav.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(::flock(locked, LOCK_EX | LOCK_NB), 0);

    // Two channels share the folder: the smaller minimum counts, so the
    // 2 s leftovers stay. A third has no folder yet.
    TConf conf;
    // The first two paths differ only by a trailing slash and are taken as one folder, with the
    // smaller minimum of 20 tenths, which the 2 s leftovers meet; with 50 they would be deleted.
    // The third folder does not exist and must not stop the others.
    for (const auto& [path, minDuration] : {std::pair<std::string, uint32_t>{rec.string(), 50},
                                            {rec.string() + "/", 20},
                                            {(dir / "none").string(), 0}}) {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        conf.channels.back()->path = path;
        conf.channels.back()->minDuration = minDuration;
    }
    const std::vector<TRecoveredFile> done = RecoverRecordings(conf);
    ::close(locked);

    std::vector<std::string> completed;
    for (const TRecoveredFile& r : done)
        if (r.action == Action::Completed)
            completed.push_back(fs::relative(r.finalName, dir).string());
    // Sorted, since the order of the results is not what is checked.
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ(completed, (std::vector<std::string>{"rec/143001.wav", "rec/2024_03_05/143002.mp3", "rec/2025_12_31/143003.wav"}));

    EXPECT_TRUE(fs::is_symlink(rec / "143016.wav.tmp"));
    EXPECT_TRUE(fs::is_directory(rec / "143015.wav.tmp"));
    fs::remove(rec / "143016.wav.tmp"); // the listing below would follow it

    std::vector<std::string> expected = untouched;
    expected.insert(expected.end(), completed.begin(), completed.end());
    std::sort(expected.begin(), expected.end());
    // Nothing else may appear: each completed leftover's temporary name is gone, and nothing is
    // created.
    EXPECT_EQ(FilesUnder(dir), expected);
    for (const std::string& name : untouched)
        EXPECT_EQ(ReadBytes(dir / name).size(), name == "rec/143014.wav.tmp" ? 100u : wav.size()) << name;
}

// Only a leftover whose name one of the folder's channels makes is taken,
// with that channel's minimum; each one completed or deleted is logged.
TEST_F(Recovery, LeftoversAreTakenByTheNamingThatMadeThemAndLogged)
{
    const fs::path rec = dir / "rec";
    const std::vector<uint8_t> wav = KilledWav(Ramp(22050 * 2), 22050, 0, false); // 20 tenths
    TConf conf;
    // Both channels write into the same folder with dates in their names, but with different
    // prefixes and minimums of 1 s and 5 s.
    for (const auto& [prefix, minDuration] : {std::pair<std::string, uint32_t>{"tower_", 10}, {"ground_", 50}}) {
        conf.channels.push_back(std::make_unique<TConfChannel>());
        conf.channels.back()->path = rec.string();
        conf.channels.back()->prefix = prefix;
        conf.channels.back()->addDate = true;
        conf.channels.back()->minDuration = minDuration;
    }
    const std::vector<std::string> foreign = {
        "rec/notes.txt.tmp",
        "rec/x.wav.tmp",
        "rec/2024_03_05/x.wav.tmp",
        "rec/2024_03_05/radio_20240305-143005.wav.tmp",  // another prefix
        "rec/2024_03_05/tower_143005.wav.tmp",           // no date, which the channel writes
        "rec/2024_03_05/tower_20240306-143005.wav.tmp",  // a date other than its folder's
        "rec/2024_03_05/tower_20240305-143005.txt.wav.tmp",
        "rec/2024_03_05/tower_20240305-143005-01.wav.tmp",
    };
    for (const std::string& name : foreign)
        WriteBytes(dir / name, wav);
    WriteBytes(rec / "2024_03_05" / "tower_20240305-143005.wav.tmp", wav);
    WriteBytes(rec / "2024_03_05" / "ground_20240305-143005.wav.tmp", wav); // 2 s of 5 s wanted
    // 100 frames of 576 samples (about 2.6 s) meet tower's 1 s; its index -2 follows the date and
    // time.
    WriteBytes(rec / "tower_20240305-150000-2.mp3.tmp", Mp3Frames(100));   // beside the day folders

    std::vector<std::string> log;
    // The sink collects each log line; resetting it afterwards keeps later logging away from the
    // captured local vector.
    SetEventLogSink([&](TLogLevel, const std::string& line) { log.push_back(line); });
    const std::vector<TRecoveredFile> done = RecoverRecordings(conf);
    SetEventLogSink({});

    // The foreign files, unchanged, plus tower's two completed files; ground's leftover is
    // deleted.
    EXPECT_EQ(FilesUnder(dir).size(), foreign.size() + 2);
    for (const std::string& name : foreign)
        EXPECT_EQ(ReadBytes(dir / name), wav) << name;
    EXPECT_TRUE(fs::exists(rec / "2024_03_05" / "tower_20240305-143005.wav"));
    EXPECT_TRUE(fs::exists(rec / "tower_20240305-150000-2.mp3"));
    EXPECT_FALSE(fs::exists(rec / "2024_03_05" / "ground_20240305-143005.wav.tmp"));
    // Foreign files give no result entry, only the three that were completed or deleted.
    ASSERT_EQ(done.size(), 3u);

    // A match needs the action word and the path on the same line.
    const auto logged = [&](const std::string& what, const fs::path& file) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(what) != std::string::npos && line.find(file.string()) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged("completed", rec / "2024_03_05" / "tower_20240305-143005.wav"));
    EXPECT_TRUE(logged("completed", rec / "tower_20240305-150000-2.mp3"));
    EXPECT_TRUE(logged("deleted", rec / "2024_03_05" / "ground_20240305-143005.wav.tmp"));
    // Exactly one line per leftover acted on, and none for foreign files.
    EXPECT_EQ(log.size(), 3u);
}

// What a kill leaves of a recording in progress is completed to all the
// sound that reached the file, not only to the last sync.
using KilledRecording = RecorderFixture;

TEST_F(KilledRecording, IsCompletedWithEverythingThatReachedTheFile)
{
    // Every pairing of WAV (recMode 0) or MP3 (1) with and without tags.
    for (const auto& [recMode, tags] : {std::pair<uint8_t, bool>{0, false}, {1, false}, {0, true}, {1, true}}) {
        SCOPED_TRACE(testing::Message() << int(recMode) << " tags " << tags);
        // TearDown then SetUp gives each combination a fresh fixture and folder.
        TearDown();
        SetUp();
        conf.recMode = recMode;
        conf.tags = tags;
        conf.name = "Новый канал 1";
        conf.mp3BitRate = 32;
        Start();
        Steps(30, kLoud); // 7.5 s: past one sync, not at the next
        // The file as it stands is what a kill leaves.
        const std::string ext = recMode == 0 ? ".wav" : ".mp3";
        const fs::path killed = DayFolder() / ("killed" + ext + ".tmp");
        // The copy, taken while the recorder still has the file open, is the leftover a kill would
        // give; StopRecording then ends the live file and leaves the copy as it is.
        fs::copy_file(rec->File().TmpFileName(), killed);
        rec->StopRecording();

        // 20 tenths is 2 s, well under the 7.5 s recorded.
        const TRecoveredFile r = RecoverFile(killed.string(), 20);
        ASSERT_EQ(r.action, Action::Completed);
        EXPECT_EQ(r.finalName, (DayFolder() / ("killed" + ext)).string());
        if (recMode == 0) {
            const ParsedWav w = ParseWav(ReadBytes(r.finalName));
            EXPECT_EQ(w.error, "");
            // All 30 blocks are there, more than the header claimed at its last sync.
            EXPECT_EQ(w.samples, Blocks(0, 30));
            EXPECT_EQ(w.info.count("INAM") ? w.info.at("INAM") : "(none)", tags ? conf.name : "(none)");
        } else {
            std::vector<uint8_t> bytes = ReadBytes(r.finalName);
            const ParsedId3 t = ParseId3(bytes);
            // The ID3 tag parses only when tags were on.
            EXPECT_EQ(t.error.empty(), tags);
            if (tags) {
                EXPECT_EQ(t.frames.at("TIT2"), conf.name);
                // The tag is taken off first, so that only frames are counted below.
                bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(t.length));
            }
            EXPECT_EQ(WholeFrameBytes(bytes), bytes.size()) << "whole frames only";
            // All but what the encoder still held and the frame cut short:
            // less than a block. The decoder also gives the encoder's
            // start-up delay (1105 samples) and pads the last frame.
            const long decoded = DecodedSamples(r.finalName) - 1105;
            EXPECT_GT(decoded, static_cast<long>(29 * kBlock));
            EXPECT_LE(decoded, static_cast<long>(30 * kBlock + 576));
        }
    }
}

} // namespace
