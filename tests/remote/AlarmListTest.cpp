// "get alarms" over a real connection: the active alarms as the book has
// them, one line each, and "+++END".
#include "RemoteFixture.h"
#include "TestClient.h"

#include "alarms/AlarmBook.h"
#include "index/LocalTime.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using remote_test::Client;

namespace {

// The access code the fixture configures; SetUp sends it as the first line of the connection.
const std::string kCode = kTestAccessCode;

// A local wall-clock time as the seconds since 1970.
std::time_t LocalTime(const std::string& text)
{
    // value() assumes the text parses; every call here passes a well-formed "yyyy-MM-dd hh:mm:ss"
    // time.
    return static_cast<std::time_t>(ParseLocalTime(text).value());
}

class AlarmList : public RemoteFixture {
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        // The pointer is kept so that TearDown can stop this same listener.
        server = &Listen();
        ASSERT_TRUE(server->Active());
        client = std::make_unique<Client>(server->BoundPort());
        ASSERT_TRUE(client->connected);
        client->Send(kCode + "\r");
        // The login reply is exactly the four bytes "OK\r\n", so a fixed-size read takes all of it
        // and nothing more.
        ASSERT_EQ(client->Read(4), "OK\r\n");
    }
    void TearDown() override
    {
        // The client's connection closes before the listener is switched off.
        client.reset();
        server->SetActive(false);
        RemoteFixture::TearDown();
    }

    std::string Ask(const std::string& line)
    {
        client->Send(line + "\r");
        // Each answer here ends with the "+++END" line, so reading up to it collects one whole
        // reply; 5 s bounds the wait.
        return client->ReadUntil("+++END\r\n", 5s);
    }

    TServerSocket* server = nullptr;
    std::unique_ptr<Client> client;
};

TEST_F(AlarmList, EmptyListIsJustTheEnd)
{
    EXPECT_EQ(Ask("get alarms"), "+++END\r\n");
}

TEST_F(AlarmList, ActiveAlarmsOldestFirstWithTheirStateAndNotInTheFeatureList)
{
    TAlarmBook& book = *Program().Alarms();
    // The quotes in the source name come back as \x22 inside the quoted field of the reply.
    book.Raise({TAlarmKind::Silence, "Tower \"1\"", "Нет передач 5 мин", LocalTime("2026-12-13 07:50:20"), false});
    book.Raise({TAlarmKind::IndexDown, "calls.db", "Индекс записей недоступен", LocalTime("2026-12-13 08:01:02"),
                false});
    book.Raise({TAlarmKind::DeviceLost, "USB", "Устройство недоступно дольше 30 с", LocalTime("2026-01-02 23:00:00"),
                false});
    // An acknowledged alarm is listed with a final 1, the others with 0.
    ASSERT_TRUE(book.Acknowledge(TAlarmKind::IndexDown, "calls.db", "window"));
    // Lines follow the order the alarms were raised, not their times: the January alarm, raised
    // last, comes last; times are local, written with a "T".
    EXPECT_EQ(Ask("get alarms"), "\"silence\" \"Tower \\x221\\x22\" \"Нет передач 5 мин\" 2026-12-13T07:50:20 0\r\n"
                                 "\"index_down\" \"calls.db\" \"Индекс записей недоступен\" 2026-12-13T08:01:02 1\r\n"
                                 "\"device_lost\" \"USB\" \"Устройство недоступно дольше 30 с\" 2026-01-02T23:00:00 0\r\n"
                                 "+++END\r\n");
    // Clearing removes an alarm from the list, acknowledged or not; only the acknowledged
    // index_down remains.
    book.Clear(TAlarmKind::Silence, "Tower \"1\"");
    book.Clear(TAlarmKind::DeviceLost, "USB");
    EXPECT_EQ(Ask("get alarms"),
              "\"index_down\" \"calls.db\" \"Индекс записей недоступен\" 2026-12-13T08:01:02 1\r\n+++END\r\n");
    const std::string features = Ask("get fts");
    EXPECT_NE(features.find("+++END"), std::string::npos);
    // The feature list still ends with "+++END" but does not name "alarms".
    EXPECT_EQ(features.find("alarms"), std::string::npos);
    // A whole-line command, like the other "get" words.
    client->Send("get alarms \r");
    // The trailing space makes the line match no command, so nothing at all comes back.
    EXPECT_TRUE(client->QuietFor(100ms));
}

} // namespace
