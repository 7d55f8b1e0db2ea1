// The login and the command set, driven with bytes through a session that
// has no socket.
#include "RemoteFixture.h"

#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

// The access code the fixture configures; every session logs in with it first.
const std::string kCode = kTestAccessCode;
// The feature list that "get fts" returns unchanged; its size, 108 bytes, is checked below.
const std::string kFts = "get chan list\r\nset param\r\nset param2\r\nset chan\r\nset path\r\n"
                         "set prefix\r\nset suffix\r\nset vox\r\nset rec\r\n+++END\r\n";

class Login : public RemoteFixture {};

TEST_F(Login, RightCodeAnswersOkOnce)
{
    // A session with no socket: Say feeds it bytes and returns what it answered.
    TTestSession session(Program());
    EXPECT_EQ(session.Say(kCode + "\r"), "OK\r\n");
    EXPECT_TRUE(session.loggedIn);
    // From now on the code is just a line that is no command.
    EXPECT_EQ(session.Say(kCode + "\r"), "");
    EXPECT_FALSE(session.stopped);
}

TEST_F(Login, AnythingElseEndsTheConnectionWithoutReply)
{
    std::string upper = kCode;
    // The code with its first character replaced by 'T', which must not be accepted.
    upper[0] = 'T';
    // Leading or trailing spaces, a leading LF, an empty line and commands sent before login each
    // end the session without a reply.
    for (const std::string& wrong :
         {"x"s, kCode + " ", " " + kCode, "\n" + kCode, upper, ""s, "test"s, "watch"s, "get status"s}) {
        TTestSession session(Program());
        EXPECT_EQ(session.Say(wrong + "\r"), "") << wrong;
        EXPECT_TRUE(session.stopped) << wrong;
        EXPECT_FALSE(session.loggedIn) << wrong;
    }
}

TEST_F(Login, LinesAfterAWrongCodeAreNotLookedAt)
{
    TTestSession session(Program());
    // After a wrong code nothing else in the same bytes is handled, not even the right code.
    EXPECT_EQ(session.Say("guess\r" + kCode + "\rtest\r"), "");
    EXPECT_FALSE(session.loggedIn);
}

TEST_F(Login, CodeAndCommandsInOneRead)
{
    TTestSession session(Program());
    // One read may hold the code and several commands; the replies come back in order, and CRLF
    // endings are accepted.
    EXPECT_EQ(session.Say(kCode + "\r\ntest\r\nget chan list\r\n"), "OK\r\nOK\r\n+++END\r\n");
}

TEST_F(Login, EmptyCodeLetsNobodyIn)
{
    // With no code configured, even an empty line does not log in.
    Configuration().accessCode.clear();
    TTestSession session(Program());
    EXPECT_EQ(session.Say("\r"), "");
    EXPECT_TRUE(session.stopped);
}

// A logged-in session over channels A and B.
class Commands : public RemoteFixture {
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        AddChannels({"A", "B"});
        // Every Commands test starts logged in with no channel selected.
        ASSERT_EQ(session.Say(kCode + "\r"), "OK\r\n");
    }
    // The configuration record at position i, and below it the recorder at the same position.
    TConfChannel& ChannelConf(int i) { return *Configuration().ChannelAt(i); }
    TRecChannel& Recorder(int i) { return *Channels().recChannels[i]; }

    TTestSession session{Program()};
};

// Matching is exact and case-sensitive; CR ends a line; a 300-byte run with no CR before "test" is
// one unknown line, while the same run ended by CR is dropped and "test" answers; a NUL inside the
// word stops the match, but bytes after a NUL following "test" are ignored.
TEST_F(Commands, WholeLineCommandsAnswerExactly)
{
    const struct {
        std::string bytes;
        std::string reply;
    } cases[] = {
        {"test\r", "OK\r\n"},
        {"test \r", ""},
        {"TEST\r", ""},
        {" test\r", ""},
        {"test\r\n", "OK\r\n"},
        {"test\rtest\r", "OK\r\nOK\r\n"},
        {"get chan list\r", "A\r\nB\r\n+++END\r\n"},
        {"get chan list \r", ""},
        {"get fts\r", kFts},
        {"GET FTS\r", ""},
        {"exit \r", ""},
        {"bogus\r", ""},
        {std::string(300, 'x') + "test\r", ""},
        {std::string(300, 'x') + "\rtest\r", "OK\r\n"},
        {"te\0st\r"s, ""},
        {"test\0junk\r"s, "OK\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(session.Say(c.bytes), c.reply) << c.bytes;
        // None of these lines, not even an unknown one, closes the session.
        EXPECT_FALSE(session.stopped) << c.bytes;
    }
    EXPECT_EQ(kFts.size(), 108u);
}

TEST_F(Commands, LfOfACrLfSplitAcrossReadsIsDropped)
{
    EXPECT_EQ(session.Say("test\r"), "OK\r\n");
    // The LF that completes the earlier CR arrives at the start of this read and is dropped, so
    // the line is still read as "test".
    EXPECT_EQ(session.Say("\ntest\r"), "OK\r\n");
}

TEST_F(Commands, ChannelListIsTheConfiguredNamesInOrder)
{
    // A UTF-8 name is returned as the same raw bytes.
    AddChannels({"Tower 118.1", "\xd0\x91\xd0\xbe\xd1\x80\xd1\x82"});
    EXPECT_EQ(session.Say("get chan list\r"),
              "A\r\nB\r\nTower 118.1\r\n\xd0\x91\xd0\xbe\xd1\x80\xd1\x82\r\n+++END\r\n");
    Configuration().channels.clear();
    Rebuild();
    // With no channels configured, only the end line comes back.
    EXPECT_EQ(session.Say("get chan list\r"), "+++END\r\n");
}

TEST_F(Commands, ExitAndQuitEndWithoutReply)
{
    for (const char* word : {"exit", "quit"}) {
        TTestSession other(Program());
        other.Say(kCode + "\r");
        // The "test" after exit or quit in the same read is not answered.
        EXPECT_EQ(other.Say(word + "\rtest\r"s), "") << word;
        EXPECT_TRUE(other.stopped) << word;
    }
}

TEST_F(Commands, SetChanSelectsByExactName)
{
    EXPECT_EQ(session.Say("set chan \"B\"\r"), "OK\r\n");
    // Position 1 is channel B.
    EXPECT_EQ(SelectedPosition(session), 1);
    // Failures keep the earlier selection and answer nothing.
    for (const char* line : {"set chan \"b\"", "set chan \"B \"", "set chan \"C\"", "set chan \"A\" \"B\"",
                             "set chan A", "set chan \"A", "set chan"}) {
        EXPECT_EQ(session.Say(line + "\r"s), "") << line;
        EXPECT_EQ(SelectedPosition(session), 1) << line;
    }
    EXPECT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    EXPECT_EQ(SelectedPosition(session), 0);
}

TEST_F(Commands, NothingChangesBeforeAChannelIsSelected)
{
    // Before any "set chan", every set command is ignored without a reply, for both channels.
    const std::string pathBefore = ChannelConf(0).path;
    for (const char* line : {"set path \"/tmp/x\"", "set prefix \"p\"", "set suffix \"s\"", "set vox \"1\"",
                             "set rec \"1\"", "set param \"/tmp/x\" \"p\" \"i\"",
                             "set param2 \"/tmp/x\" \"p\" \"s\" \"i\""}) {
        EXPECT_EQ(session.Say(line + "\r"s), "") << line;
    }
    for (int i : {0, 1}) {
        EXPECT_FALSE(ChannelConf(i).addDate);
        EXPECT_TRUE(ChannelConf(i).prefix.empty());
        EXPECT_FALSE(Recorder(i).manualRec);
    }
    EXPECT_EQ(ChannelConf(0).path, pathBefore);
    EXPECT_FALSE(session.stopped);
}

TEST_F(Commands, TextFieldsChangeTheSelectedRecordOnly)
{
    // The text setters need B selected first; they must change only its record.
    ASSERT_EQ(session.Say("set chan \"B\"\r"), "OK\r\n");
    const struct {
        std::string line;
        std::string TConfChannel::*field;
        std::string value;
    } cases[] = {
        {"set path \"/srv/rec/b\"", &TConfChannel::path, "/srv/rec/b"},
        {"set path \"\"", &TConfChannel::path, ""},
        {"set prefix \"tower-\"", &TConfChannel::prefix, "tower-"},
        {"set suffix \"_b\"", &TConfChannel::suffix, "_b"},
        {"set suffix \"\"", &TConfChannel::suffix, ""},
    };
    for (const auto& c : cases) {
        // addDate is cleared before each case, so each case shows that a successful set marks it
        // again.
        ChannelConf(1).addDate = false;
        EXPECT_EQ(session.Say(c.line + "\r"), "OK\r\n") << c.line;
        EXPECT_EQ(ChannelConf(1).*c.field, c.value) << c.line;
        EXPECT_TRUE(ChannelConf(1).addDate) << c.line;
    }
    EXPECT_FALSE(ChannelConf(0).addDate);
    // Channel A, which is not selected, keeps its defaults.
    EXPECT_TRUE(ChannelConf(0).prefix.empty());
    // Wrong field counts do nothing.
    for (const char* line : {"set path", "set path \"a\" \"b\"", "set prefix x"})
        EXPECT_EQ(session.Say(line + "\r"s), "") << line;
    // The path is still "" from the last successful case, so the malformed lines changed nothing.
    EXPECT_EQ(ChannelConf(1).path, "");
}

TEST_F(Commands, ParamCommandsNeedTheirExactFieldCount)
{
    ASSERT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    TConfChannel& a = ChannelConf(0);
    const std::string pathBefore = a.path;

    // Too few or too many fields, no space after the word, or the three fields of "set param"
    // given to "set param2" all do nothing.
    for (const char* line : {"set param \"/p\" \"pre\"", "set param \"/p\" \"pre\" \"info\" \"x\"",
                             "set param\"/p\" \"pre\" \"info\"", "set param2 \"/p\" \"pre\" \"info\"",
                             "set param2\"/p\" \"pre\" \"suf\" \"info\""}) {
        EXPECT_EQ(session.Say(line + "\r"s), "") << line;
    }
    EXPECT_EQ(a.path, pathBefore);
    EXPECT_FALSE(a.addDate);

    // "set param" sets path, prefix and info, leaves the suffix empty and marks addDate.
    EXPECT_EQ(session.Say("set param \"/p\" \"pre\" \"info text\"\r"), "OK\r\n");
    EXPECT_EQ(a.path, "/p");
    EXPECT_EQ(a.prefix, "pre");
    EXPECT_EQ(a.info, "info text");
    EXPECT_EQ(a.suffix, "");
    EXPECT_TRUE(a.addDate);

    a.addDate = false;
    // "set param2" takes path, prefix, suffix and info, in that order; empty fields clear their
    // values.
    EXPECT_EQ(session.Say("set param2 \"/q\" \"\" \"-s\" \"\"\r"), "OK\r\n");
    EXPECT_EQ(a.path, "/q");
    EXPECT_EQ(a.prefix, "");
    EXPECT_EQ(a.suffix, "-s");
    EXPECT_EQ(a.info, "");
    EXPECT_TRUE(a.addDate);
}

TEST_F(Commands, TextsThatCouldEscapeTheFolderAreRefused)
{
    ASSERT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    TConfChannel& a = ChannelConf(0);
    // A copy, so each field can be compared after the refused lines.
    const TConfChannel before = a;
    // Refused: a "/" in a prefix or suffix, and control bytes such as tab, ESC, 0x01 or DEL in any
    // field; none of these ends the session.
    for (const std::string& line :
         {"set prefix \"../../etc/\""s, "set suffix \"/x\""s, "set prefix \"a\tb\""s, "set suffix \"\x7f\""s,
          "set path \"/tmp/\x1b[2J\""s, "set param \"/p\" \"a/b\" \"i\""s, "set param \"/p\x01\" \"p\" \"i\""s,
          "set param2 \"/p\" \"p\" \"s/\" \"i\""s, "set param2 \"/p\" \"p/\" \"s\" \"i\""s,
          "set param \"/p\" \"p\" \"i\x1b[2J\""s, "set param2 \"/p\" \"p\" \"s\" \"a\tb\""s,
          "set param \"/p\" \"p\" \"\x7f\""s}) {
        EXPECT_EQ(session.Say(line + "\r"), "") << line;
        EXPECT_FALSE(session.stopped) << line;
    }
    EXPECT_EQ(a.path, before.path);
    EXPECT_EQ(a.prefix, before.prefix);
    EXPECT_EQ(a.suffix, before.suffix);
    EXPECT_EQ(a.info, before.info);
    EXPECT_FALSE(a.addDate);
    // A "/" is fine in a path, and any printable text in the info.
    EXPECT_EQ(session.Say("set param \"/srv/a\" \"p\" \"a/b\\c\"\r"), "OK\r\n");
    EXPECT_EQ(a.info, "a/b\\c");
}

TEST_F(Commands, SwitchesTakeBooleans)
{
    ASSERT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    TRecChannel& rec = Recorder(0);
    const struct {
        const char* field;
        bool value;
    } cases[] = {{"true", true}, {"0", false}, {"TRUE", true}, {"false", false}, {"1", true}, {"FaLsE", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(session.Say("set rec \""s + c.field + "\"\r"), "OK\r\n") << c.field;
        EXPECT_EQ(rec.manualRec.load(), c.value) << c.field;
        EXPECT_EQ(session.Say("set vox \""s + c.field + "\"\r"), "OK\r\n") << c.field;
        EXPECT_EQ(rec.voxEnabled.load(), c.value) << c.field;
    }
    // The configured switch is not touched.
    EXPECT_FALSE(ChannelConf(0).recVox);
    EXPECT_FALSE(Recorder(1).manualRec);
}

TEST_F(Commands, ABadBooleanEndsTheConnectionAfterMarkingTheDate)
{
    ASSERT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    TRecChannel& rec = Recorder(0);
    // An empty word, a leading space or any other word makes Feed throw; no reply is sent, addDate
    // is already set, and manualRec stays unchanged.
    for (const char* word : {"yes", "", " 1"}) {
        ChannelConf(0).addDate = false;
        session.sent.clear();
        EXPECT_THROW(session.Feed("set rec \""s + word + "\"\r"), std::runtime_error) << word;
        EXPECT_EQ(session.sent, "");
        EXPECT_TRUE(ChannelConf(0).addDate);
        EXPECT_FALSE(rec.manualRec);
    }
    rec.voxEnabled = true;
    EXPECT_THROW(session.Feed("set vox \"on\"\r"), std::runtime_error);
    // A failed "set vox" leaves the switch as it was.
    EXPECT_TRUE(rec.voxEnabled);
    // The lock went with the error: the main thread can take it.
    std::thread other([this] { TLockGuard guard(Configuration().confLock); });
    other.join();
}

TEST_F(Commands, SelectionGoneAfterARebuildAnswersNothingAndKeepsTheConnection)
{
    ASSERT_EQ(session.Say("set chan \"B\"\r"), "OK\r\n");
    {
        TLockGuard guard(Configuration().confLock);
        // Removing the last channel drops B, the selected position 1.
        Configuration().channels.pop_back();
    }
    Rebuild();
    // The selection now points nowhere: no reply, no change to A, and the session stays usable.
    EXPECT_EQ(session.Say("set path \"/x\"\r"), "");
    EXPECT_FALSE(session.stopped);
    EXPECT_EQ(ChannelConf(0).path.find("/x"), std::string::npos);
    EXPECT_EQ(session.Say("test\r"), "OK\r\n");
    // A rebuild that keeps the position keeps the selection working.
    TTestSession other(Program());
    other.Say(kCode + "\rset chan \"A\"\r");
    // A is still at position 0 with the same name after this rebuild, so its selection keeps
    // working.
    Rebuild();
    EXPECT_EQ(other.Say("set prefix \"p\"\r"), "OK\r\n");
    EXPECT_EQ(ChannelConf(0).prefix, "p");
}

TEST_F(Commands, SessionsKeepTheirOwnSelections)
{
    // Each session keeps its own selection, and each prefix lands on its own channel.
    TTestSession other(Program());
    ASSERT_EQ(other.Say(kCode + "\r"), "OK\r\n");
    EXPECT_EQ(session.Say("set chan \"A\"\r"), "OK\r\n");
    EXPECT_EQ(other.Say("set chan \"B\"\r"), "OK\r\n");
    EXPECT_EQ(session.Say("set prefix \"a-\"\r"), "OK\r\n");
    EXPECT_EQ(other.Say("set prefix \"b-\"\r"), "OK\r\n");
    EXPECT_EQ(ChannelConf(0).prefix, "a-");
    EXPECT_EQ(ChannelConf(1).prefix, "b-");
}

// Every command of the table, given a well-formed line, answers as it
// always has; the same line with one field more answers nothing.
TEST_F(Commands, EveryCommandOfTheTableAnswersAsBefore)
{
    // With no device open, each channel reports this text in "get status".
    const std::string notReady = "\"Device not ready: \"";
    // One case per command, in the order of RemoteCommands; the count is asserted first.
    const struct {
        std::string line;
        std::string reply;
        bool stops;
    } cases[] = {
        {"exit", "", true},
        {"quit", "", true},
        {"test", "OK\r\n", false},
        {"get chan list", "A\r\nB\r\n+++END\r\n", false},
        {"get fts", kFts, false},
        {"get status", "\"A\" error \"\" " + notReady + "\r\n\"B\" error \"\" " + notReady + "\r\n+++END\r\n", false},
        {"get alarms", "+++END\r\n", false},
        {"watch", "OK\r\n", false},
        {"unwatch", "OK\r\n", false},
        {"set param \"/p\" \"pre\" \"info\"", "OK\r\n", false},
        {"set param2 \"/p\" \"pre\" \"suf\" \"info\"", "OK\r\n", false},
        {"set chan \"B\"", "OK\r\n", false},
        {"set path \"/p\"", "OK\r\n", false},
        {"set prefix \"pre\"", "OK\r\n", false},
        {"set suffix \"suf\"", "OK\r\n", false},
        {"set vox \"0\"", "OK\r\n", false},
        {"set rec \"0\"", "OK\r\n", false},
        // No call index in this folder: no call, and no file to hold.
        {"find \"\" \"\" \"\"", "+++END\r\n", false},
        {"protect \"a.wav\"", "", false},
        {"unprotect \"a.wav\"", "", false},
    };
    const auto commands = RemoteCommands();
    ASSERT_EQ(commands.size(), std::size(cases));
    for (size_t i = 0; i < commands.size(); ++i) {
        const TRemoteCommand& command = commands[i];
        const auto& c = cases[i];
        const std::string word(command.word);
        // The table holds the commands in this order, each matching its line.
        EXPECT_TRUE(command.fields == 0 ? c.line == word : c.line.rfind(word, 0) == 0) << word;

        TTestSession fresh(Program());
        // Each case runs in a new session logged in with A selected, so set commands have a target
        // and no case affects another.
        ASSERT_EQ(fresh.Say(kCode + "\rset chan \"A\"\r"), "OK\r\nOK\r\n");
        EXPECT_EQ(fresh.Say(c.line + "\r"), c.reply) << c.line;
        EXPECT_EQ(fresh.stopped, c.stops) << c.line;
        if (command.fields != 0) {
            TTestSession extra(Program());
            ASSERT_EQ(extra.Say(kCode + "\rset chan \"A\"\r"), "OK\r\nOK\r\n");
            // One quoted field too many gets no reply.
            EXPECT_EQ(extra.Say(c.line + " \"x\"\r"), "") << c.line;
        }
        // No word starts another, so no line can reach the wrong command.
        for (const TRemoteCommand& other : commands) {
            if (&other != &command) {
                // No other word may begin with this command's word.
                EXPECT_NE(other.word.substr(0, command.word.size()), command.word) << word << " / " << other.word;
            }
        }
    }
    // The long-lived session still gives the same feature list after all the cases.
    EXPECT_EQ(session.Say("get fts\r"), kFts);
}

// Channels [A, B, C], client one on A and client two on B; A is deleted
// from its row as the window does it, and the set rebuilt without it.
class Deletion : public Commands {
protected:
    // Channels A, B, C; onA selects A and onB selects B, then the recorder's delete request is
    // carried out by Tick, leaving B at position 0 and C at 1.
    void SetUp() override
    {
        Commands::SetUp();
        AddChannels({"C"});
        ASSERT_EQ(onA.Say(kCode + "\rset chan \"A\"\r"), "OK\r\nOK\r\n");
        ASSERT_EQ(onB.Say(kCode + "\rset chan \"B\"\r"), "OK\r\nOK\r\n");
        Recorder(0).deleteRequested = true;
        Channels().Tick();
        ASSERT_EQ(Configuration().channels.size(), 2u);
        ASSERT_EQ(ChannelConf(0).name, "B");
    }

    TTestSession onA{Program()};
    TTestSession onB{Program()};
};

TEST_F(Deletion, ASelectionOfAnotherChannelStillSteersItsOwn)
{
    EXPECT_EQ(onB.Say("set prefix \"b-\"\rset vox \"1\"\r"), "OK\r\nOK\r\n");
    // onB's selection follows B to its new position 0.
    EXPECT_EQ(ChannelConf(0).prefix, "b-");
    EXPECT_TRUE(Recorder(0).voxEnabled);
    // C, which took position 1, is not steered by a selection that belonged to B's old position.
    EXPECT_TRUE(ChannelConf(1).prefix.empty()) << "C was steered";
    EXPECT_FALSE(Recorder(1).voxEnabled) << "C was steered";
}

TEST_F(Deletion, TheDeletedChannelsClientGetsNoReplyAndStays)
{
    // onA's channel is gone: no reply, no recorder changes, and the session stays.
    EXPECT_EQ(onA.Say("set vox \"1\"\r"), "");
    EXPECT_FALSE(onA.stopped);
    EXPECT_FALSE(Recorder(0).voxEnabled);
    EXPECT_FALSE(Recorder(1).voxEnabled);
    EXPECT_EQ(onA.Say("test\r"), "OK\r\n");
    // A channel added next, whose record may take the deleted one's place
    // in memory, is not steered either; choosing it again works.
    Program().AddChannel();
    ASSERT_EQ(Channels().recChannels.size(), 3u);
    EXPECT_EQ(onA.Say("set rec \"1\"\r"), "");
    for (const auto& recorder : Channels().recChannels)
        EXPECT_FALSE(recorder->manualRec) << recorder->conf->name;
    // Selecting again by name works; C is at configuration position 1.
    EXPECT_EQ(onA.Say("set chan \"C\"\rset prefix \"c-\"\r"), "OK\r\nOK\r\n");
    EXPECT_EQ(ChannelConf(1).prefix, "c-");
}

// The devices dialog reloads the configuration from the file and rebuilds
// the set: a channel that comes back at its place under its name stays
// selected, one whose name differs there does not.
TEST_F(Commands, ReloadingTheDevicesKeepsTheSelection)
{
    {
        TLockGuard guard(Configuration().confLock);
        // The file now holds A and B, which ReopenDevices will read back.
        Configuration().SaveSettings();
    }
    TTestSession onA(Program());
    ASSERT_EQ(onA.Say(kCode + "\rset chan \"A\"\r"), "OK\r\nOK\r\n");
    ASSERT_EQ(session.Say("set chan \"B\"\r"), "OK\r\n");
    // The new name exists only in memory; onA selects it by that name.
    ChannelConf(0).name = "A renamed, not saved";
    ASSERT_EQ(onA.Say("set chan \"A renamed, not saved\"\r"), "OK\r\n");

    // Reloading brings back "A" at position 0, which no longer matches onA's selected name, so
    // that selection is dropped; B matches at position 1 and stays selected.
    Program().ReopenDevices();

    ASSERT_EQ(ChannelConf(1).name, "B");
    EXPECT_EQ(session.Say("set prefix \"b-\"\r"), "OK\r\n");
    EXPECT_EQ(ChannelConf(1).prefix, "b-");
    // onA's selection was dropped, so its set gets no reply and A's prefix stays empty.
    EXPECT_EQ(onA.Say("set prefix \"a-\"\r"), "");
    EXPECT_TRUE(ChannelConf(0).prefix.empty());
}

} // namespace
