// A long recording going on in new files: at maxFileMinutes of sound, and
// before a WAV file passes its 32-bit sizes; exact splits, names, events,
// and the minimum length judged on the whole recording.
#include "RecorderFixture.h"

#include "TaggedFiles.h"

#include "recording/RecordingEvents.h"
#include "recording/WavFile.h"

namespace {

class Rotation : public RecorderFixture {
protected:
    void SetUp() override
    {
        RecorderFixture::SetUp();
        events.clear();
    }

    // The finished files in the order they were finished, each checked for
    // sizes that agree with the file.
    std::vector<std::string> Finished() const
    {
        std::vector<std::string> names;
        for (const TRecordingEvent& e : events)
            if (e.kind == TRecordingEventKind::Finished)
                names.push_back(e.file);
        return names;
    }

    // The samples of the files in `names`, end to end.
    static std::vector<int16_t> Joined(const std::vector<std::string>& names)
    {
        std::vector<int16_t> all;
        for (const std::string& name : names) {
            const ParsedWav w = ParseWav(ReadBytes(name));
            EXPECT_EQ(w.error, "") << name;
            all.insert(all.end(), w.samples.begin(), w.samples.end());
        }
        return all;
    }

    std::vector<TRecordingEvent> events;
    TRecordingEventSubscription subscription{[this](const TRecordingEvent& e) { events.push_back(e); }};
};

TEST_F(Rotation, SplitsExactlyAtTheLimitWithoutALostOrDoubledSample)
{
    // The limit comes from a small WAV size; 4 quiet blocks go first so that
    // the pre-record is sound the test fed.
    const struct {
        const char* what;
        uint64_t limit;      // samples per file
        uint32_t preRecTime; // ms
        int loudBlocks;
        std::vector<uint64_t> sizes; // samples of each file
    } cases[] = {
        {"two whole blocks", 2 * kBlock, 0, 5, {2 * kBlock, 2 * kBlock, kBlock}},
        {"a sample past two blocks", 2 * kBlock + 1, 0, 5, {2 * kBlock + 1, 2 * kBlock + 1, kBlock - 2}},
        {"a sample short of a block", kBlock - 1, 0, 2, {kBlock - 1, kBlock - 1, 2}},
        {"the whole recording: no empty file after it", 5 * kBlock, 0, 5, {5 * kBlock}},
        {"pre-record in the first file only", 2 * kBlock, 500, 3, {2 * kBlock, 2 * kBlock, 11025 + 3 * kBlock - 4 * kBlock}},
        {"pre-record longer than the limit", 4000, 500, 1, {4000, 4000, 4000, 4000, 11025 + kBlock - 16000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        conf.preRecTime = c.preRecTime;
        rec->File().SetWavMaxFileBytes(kWavHeaderBytes + 2 * c.limit);
        Start();
        Steps(4, kQuiet);
        Steps(c.loudBlocks, kLoud);
        rec->StopRecording();

        const std::vector<std::string> names = Finished();
        ASSERT_EQ(names.size(), c.sizes.size());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(ParseWav(ReadBytes(names[i])).samples.size(), c.sizes[i]) << names[i];
        const size_t preRecord = c.preRecTime * 22050 / 1000;
        EXPECT_EQ(Joined(names), Fed(4 * kBlock - preRecord, (4 + c.loudBlocks) * kBlock));
        // Each file is opened, then finished, before the next one opens.
        ASSERT_EQ(events.size(), 2 * names.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, i % 2 == 0 ? TRecordingEventKind::Started : TRecordingEventKind::Finished);
            EXPECT_EQ(events[i].file, names[i / 2]);
        }
        EXPECT_EQ(FilesUnder(DayFolder()).size(), names.size()) << "no temporary file left";
    }
}

TEST_F(Rotation, EachFileIsNamedForItsStartAndGoesIntoItsDaysFolder)
{
    for (const uint8_t recMode : {0, 1}) {
        SCOPED_TRACE(int(recMode));
        TearDown();
        SetUp();
        // A minute a file; 41 s before midnight, 100 s of sound after
        // 200 ms of pre-record, which counts towards the first file.
        rec->clock = [] {
            std::tm tm = PinnedTime();
            tm.tm_hour = 23;
            tm.tm_min = 59;
            tm.tm_sec = 19;
            return tm;
        };
        conf.maxFileMinutes = 1;
        conf.timeOff = 0;
        conf.preRecTime = 200;
        conf.recMode = recMode;
        Start();
        Steps(4, kQuiet);
        Steps(400, kLoud);
        Step(kQuiet);
        ASSERT_FALSE(rec->recording);

        const std::string ext = recMode == 0 ? ".wav" : ".mp3";
        const std::string first = (DayFolder() / ("ch1_235919" + ext)).string();
        const std::string second = (fs::path(conf.path) / "2024_03_06" / ("ch1_000019" + ext)).string();
        ASSERT_EQ(Finished(), (std::vector<std::string>{first, second}));
        std::tm start = rec->clock();
        const std::time_t t0 = std::mktime(&start);
        const uint64_t preRecord = 4410;
        const uint64_t total = preRecord + 401 * kBlock;
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[1].start, t0);
        EXPECT_EQ(events[1].end, t0 + 60);
        EXPECT_DOUBLE_EQ(events[1].seconds, 60.0);
        EXPECT_EQ(events[2].start, t0 + 60);
        EXPECT_EQ(events[3].start, t0 + 60);
        EXPECT_DOUBLE_EQ(events[3].seconds, static_cast<double>(total - 60 * 22050) / 22050);
        if (recMode == 0) {
            EXPECT_EQ(ParseWav(ReadBytes(first)).samples.size(), 60u * 22050);
            EXPECT_EQ(Joined({first, second}), Fed(4 * kBlock - preRecord, 405 * kBlock));
        } else {
            // Each file is a stream of its own, with the encoder's delay
            // (1105 samples with the decoder's) and a padded last frame.
            for (const auto& [name, samples] : {std::pair{first, 60 * 22050ul}, {second, total - 60 * 22050}}) {
                const long decoded = DecodedSamples(name) - 1105;
                EXPECT_GE(decoded, static_cast<long>(samples)) << name;
                EXPECT_LT(decoded, static_cast<long>(samples) + 2 * 576) << name;
            }
        }
    }
}

TEST_F(Rotation, WavFilesStayWithinTheirSizeFieldsWhateverTheSetting)
{
    const uint64_t wavMax = (kWavMaxFileBytes - kWavHeaderBytes) / 2;
    const struct {
        uint8_t recMode;
        uint32_t minutes;
        bool tags;
        uint64_t room;
    } cases[] = {
        {0, 0, false, wavMax},
        {0, 1, false, 60 * 22050},
        {0, 1000000, false, wavMax}, // longer than 4 GiB of sound
        {0, 0, true, 0},             // the tag chunk takes its share: checked below
        {1, 0, false, UINT64_MAX},   // nothing in an MP3 file limits it
        {1, 1000000, false, 1000000ull * 60 * 22050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.recMode) << " " << c.minutes << " " << c.tags);
        conf.recMode = c.recMode;
        conf.maxFileMinutes = c.minutes;
        conf.tags = c.tags;
        TRecordingFile file;
        ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
        const uint64_t header = ReadBytes(file.TmpFileName()).size();
        if (c.tags) {
            EXPECT_GT(header, kWavHeaderBytes);
            EXPECT_EQ(file.Room(), (kWavMaxFileBytes - header) / 2);
        } else {
            EXPECT_EQ(file.Room(), c.room);
        }
        if (c.recMode == 0) { // the largest file's sizes still fit their fields
            EXPECT_LE(header + 2 * file.Room() - 8, 0xFFFFFFFFull);
        }
        const uint64_t room = file.Room();
        ASSERT_TRUE(file.Write(std::vector<int16_t>(1000, 5), true).Ok());
        EXPECT_EQ(file.Room(), room - 1000);
        ASSERT_TRUE(file.Finish().Ok());
        fs::remove(file.FileName());
    }
}

TEST_F(Rotation, MinimumLengthJudgesTheWholeRecordingNotItsLastFile)
{
    // 4 blocks a file (0.8 s as counted, a write's share rounded down).
    const struct {
        const char* what;
        uint32_t minDuration; // tenths
        int blocks;
        std::vector<bool> kept; // each file
    } cases[] = {
        {"short tail of a long enough recording", 5, 5, {true, true}},
        {"short recording: the tail goes, the full file stays", 20, 5, {true, false}},
        {"tail of a recording past the minimum", 20, 13, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        conf.minDuration = c.minDuration;
        rec->File().SetWavMaxFileBytes(kWavHeaderBytes + 2 * 4 * kBlock);
        Start();
        Steps(c.blocks, kLoud);
        rec->StopRecording();
        std::vector<bool> kept;
        for (const TRecordingEvent& e : events) {
            if (e.kind == TRecordingEventKind::Started)
                continue;
            kept.push_back(e.kind == TRecordingEventKind::Finished);
            EXPECT_EQ(fs::exists(e.file), kept.back()) << e.file;
        }
        EXPECT_EQ(kept, c.kept);
    }
}

} // namespace
