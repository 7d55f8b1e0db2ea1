// Tagged recordings: the channel's name, info text and start in a WAV
// file's LIST/INFO chunk and an MP3 file's ID3v2 tag, read back with the
// tests' own parsers, the sound the same as in an untagged file.
#include "RecorderFixture.h"

#include "TaggedFiles.h"

#include "recording/RecordingTags.h"

#include <cmath>

namespace {

using Tags = RecorderFixture;

std::vector<int16_t> Tone(uint32_t count)
{
    std::vector<int16_t> v(count);
    for (uint32_t i = 0; i < count; ++i)
        v[i] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * i / 22050)));
    return v;
}

TEST_F(Tags, WavAndMp3CarryNameInfoAndStart)
{
    const struct {
        std::string name, info;
        bool hasComment;
    } cases[] = {
        {"Новый канал 1", "Пост 3, 145.500 МГц", true},
        {"Tower", " ", false}, // a blank info text is left out
        {"Ω 📻 radio", "line\tbreak", true},
        {"", "", false}, // nothing to say still records
    };
    const std::vector<int16_t> tone = Tone(30000);
    for (const auto& c : cases) {
        for (const uint8_t recMode : {0, 1}) {
            SCOPED_TRACE(c.name + " " + std::to_string(recMode));
            conf.name = c.name;
            conf.info = c.info;
            conf.recMode = recMode;
            // The same sound untagged, then tagged.
            std::vector<uint8_t> files[2];
            for (const bool tags : {false, true}) {
                conf.tags = tags;
                TRecordingFile file;
                ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
                ASSERT_TRUE(file.Write(tone, true).Ok());
                ASSERT_TRUE(file.Finish().Ok());
                files[tags] = ReadBytes(file.FileName());
                fs::remove(file.FileName());
            }
            const std::string comment = c.info == "line\tbreak" ? "line break" : c.info;
            if (recMode == 0) {
                const ParsedWav w = ParseWav(files[1]);
                EXPECT_EQ(w.error, "");
                EXPECT_EQ(w.chunkIds, (std::vector<std::string>{"fmt ", "LIST", "data"}));
                EXPECT_EQ(w.rate, 22050u);
                EXPECT_EQ(w.samples, tone);
                std::map<std::string, std::string> info{{"INAM", c.name}, {"ICRD", "2024-03-05 14:30:05"}};
                if (c.hasComment)
                    info["ICMT"] = comment;
                EXPECT_EQ(w.info, info);
                EXPECT_EQ(ParseWav(files[0]).chunkIds, (std::vector<std::string>{"fmt ", "data"}));
            } else {
                ParsedId3 t = ParseId3(files[1]);
                ASSERT_EQ(t.error, "");
                EXPECT_EQ(t.version, 3);
                EXPECT_EQ(t.frames["TIT2"], c.name);
                EXPECT_EQ(t.frames["TYER"], "2024");
                EXPECT_EQ(t.frames["TDAT"], "0503");
                EXPECT_EQ(t.frames["TIME"], "1430");
                EXPECT_EQ(t.frames.count("COMM"), c.hasComment ? 1u : 0u);
                if (c.hasComment) {
                    EXPECT_EQ(t.frames["COMM"], comment);
                }
                // The tag once, then exactly the frames of the untagged file.
                const std::vector<uint8_t> after(files[1].begin() + static_cast<long>(t.length), files[1].end());
                EXPECT_EQ(after, files[0]);
                EXPECT_NE(ParseId3(files[0]).error, "");
            }
        }
    }
}

TEST_F(Tags, TaggedMp3DecodesToTheSameSound)
{
    conf.recMode = 1;
    conf.tags = true;
    conf.name = "Новый канал 1";
    TRecordingFile file;
    ASSERT_TRUE(file.Start(conf, 22050, PinnedTime()).Ok());
    ASSERT_TRUE(file.Write(Tone(22050), true).Ok());
    ASSERT_TRUE(file.Finish().Ok());
    // The encoder's delay and the decoder's (1105 samples), a padded frame.
    const long decoded = DecodedSamples(file.FileName()) - 1105;
    EXPECT_GE(decoded, 22050);
    EXPECT_LT(decoded, 22050 + 2 * 576);
}

TEST_F(Tags, TextIsCleanedAndCutOnAWholeCharacter)
{
    const std::string zhe = "ж"; // two bytes
    std::string longText;
    for (int i = 0; i < 600; ++i)
        longText += zhe;
    const struct {
        std::string in, out;
    } cases[] = {
        {"Канал\r\n1", "Канал  1"},
        {"a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},    // bytes that are not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // an overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a lone surrogate
        {longText, longText.substr(0, TRecordingTags::kMaxFieldBytes)},
        {"x" + longText, "x" + longText.substr(0, TRecordingTags::kMaxFieldBytes - 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TagText(c.in), c.out) << c.in;

    // Beyond the 16-bit range: a surrogate pair after the byte-order mark.
    EXPECT_EQ(TagUtf16("Я📻"), (std::vector<unsigned short>{0xFEFF, 0x042F, 0xD83D, 0xDCFB, 0}));
}

} // namespace
