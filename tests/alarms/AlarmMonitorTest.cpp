#include "alarms/AlarmMonitor.h"
#include "recording/RecordingEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::time_t kWallStart = 1'800'000'000;
constexpr uint64_t kMiB = 1024 * 1024;

using TChange = std::function<void(TAlarmInputs&, TAlarmBook&)>;

// A change to the inputs made right before the step at `ms`.
struct TScriptStep {
    int64_t ms;
    TChange change;
};

struct TMonitorCase {
    std::string name;
    std::vector<TScriptStep> script;
    int64_t until;                    // the last step, in ms; steps come every second from 0
    std::vector<std::string> edges;   // "<ms> alarm|cleared <kind> <subject>: <text> @<since>"
    std::function<void(const TAlarmBook&)> check = {};
};

// One channel "Tower" (id 7, VOX on, capturing, limits off) on device "Rx".
TAlarmInputs BaseInputs()
{
    TAlarmInputs inputs;
    TAlarmChannelInput tower;
    tower.id = 7;
    tower.name = "Tower";
    tower.vox = true;
    inputs.channels.push_back(tower);
    inputs.devices.push_back({"Rx", false, 0, false});
    inputs.minFreeMB = 500;
    return inputs;
}

TAlarmChannelInput& Tower(TAlarmInputs& inputs) { return inputs.channels.at(0); }

TChange Set(std::function<void(TAlarmInputs&)> change)
{
    return [change](TAlarmInputs& inputs, TAlarmBook&) { change(inputs); };
}

// The channel's blocks go on, at the floor unless `loud`.
void Blocks(TAlarmInputs& inputs, bool loud = false)
{
    Tower(inputs).blocks += 4;
    if (loud)
        ++Tower(inputs).loudBlocks;
}

std::string At(int64_t ms, std::time_t since)
{
    return " @" + std::to_string(since - kWallStart) + "s (step " + std::to_string(ms) + ")";
}

std::vector<TMonitorCase> Cases()
{
    const auto silence1 = Set([](TAlarmInputs& in) { Tower(in).silenceMinutes = 1; });
    const auto deviceAlarms = Set([](TAlarmInputs& in) {
        in.settings.enable = true;
        in.settings.deviceLostSeconds = 30;
    });
    return {
        {"SilenceRaisedAtItsLimitClearedByARecordingAndRaisedAgain",
         {{0, silence1},
          {80000, Set([](TAlarmInputs& in) {
               Tower(in).starts = 1;
               Tower(in).recording = true;
           })},
          {90000, Set([](TAlarmInputs& in) { Tower(in).recording = false; })}},
         150000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)",
          "80000 cleared silence Tower: Нет передач 1 мин @60s (step 80000)",
          "150000 alarm silence Tower: Нет передач 1 мин @150s (step 150000)"}},
        {"SilenceWithItsLimitAtZeroNeverRaised", {}, 200000, {}},
        {"SilenceWaitsForVoxAndClearsWhenItGoesOff",
         {{0, Set([](TAlarmInputs& in) {
              Tower(in).silenceMinutes = 1;
              Tower(in).vox = false;
          })},
          {30000, Set([](TAlarmInputs& in) { Tower(in).vox = true; })},
          {100000, Set([](TAlarmInputs& in) { Tower(in).vox = false; })}},
         200000,
         {"90000 alarm silence Tower: Нет передач 1 мин @90s (step 90000)",
          "100000 cleared silence Tower: Нет передач 1 мин @90s (step 100000)"}},
        {"SilenceHeldWhileTheDeviceIsDown",
         {{0, silence1},
          {0, Set([](TAlarmInputs& in) { Tower(in).deviceDown = true; })},
          {100000, Set([](TAlarmInputs& in) { Tower(in).deviceDown = false; })}},
         170000,
         {"160000 alarm silence Tower: Нет передач 1 мин @160s (step 160000)"}},
        {"SilenceRaisedStaysThroughALostDevice",
         {{0, silence1},
          {65000, Set([](TAlarmInputs& in) { Tower(in).deviceDown = true; })},
          {90000, Set([](TAlarmInputs& in) { Tower(in).deviceDown = false; })}},
         140000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)"}},
        {"AcknowledgedStaysActiveAndIsNotRaisedAgain",
         {{0, silence1},
          {61000, [](TAlarmInputs&, TAlarmBook& book) {
               EXPECT_TRUE(book.Acknowledge(TAlarmKind::Silence, "Tower", "window"));
           }}},
         200000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)"},
         [](const TAlarmBook& book) {
             ASSERT_EQ(book.Active().size(), 1u);
             EXPECT_TRUE(book.Active()[0].acknowledged);
         }},
        {"RenameClearsTheOldNameAndTheClockGoesOn",
         {{0, silence1}, {70000, Set([](TAlarmInputs& in) { Tower(in).name = "Ground"; })}},
         80000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)",
          "70000 cleared silence Tower: Нет передач 1 мин @60s (step 70000)",
          "70000 alarm silence Ground: Нет передач 1 мин @70s (step 70000)"}},
        {"DeletedChannelClears",
         {{0, silence1}, {70000, Set([](TAlarmInputs& in) { in.channels.clear(); })}},
         80000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)",
          "70000 cleared silence Tower: Нет передач 1 мин @60s (step 70000)"},
         [](const TAlarmBook& book) { EXPECT_TRUE(book.Active().empty()); }},
        {"LimitSetToZeroClears",
         {{0, silence1}, {70000, Set([](TAlarmInputs& in) { Tower(in).silenceMinutes = 0; })}},
         80000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)",
          "70000 cleared silence Tower: Нет передач 1 мин @60s (step 70000)"}},
        {"RebuiltSetKeepsTheClock",
         {{0, Set([](TAlarmInputs& in) {
              Tower(in).silenceMinutes = 1;
              Tower(in).starts = 3;
              Tower(in).loudBlocks = 40;
              Tower(in).blocks = 400;
          })},
          {30000, Set([](TAlarmInputs& in) {
               Tower(in).starts = 0;
               Tower(in).loudBlocks = 0;
               Tower(in).blocks = 0;
           })}},
         70000,
         {"60000 alarm silence Tower: Нет передач 1 мин @60s (step 60000)"}},
        {"OpenCountsOneVoxRecording",
         {{0, Set([](TAlarmInputs& in) { Tower(in).openMinutes = 1; })},
          {10000, Set([](TAlarmInputs& in) {
               Tower(in).starts = 1;
               Tower(in).recording = true;
           })},
          {100000, Set([](TAlarmInputs& in) { Tower(in).recording = false; })}},
         200000,
         {"70000 alarm open Tower: Запись идёт без перерыва 1 мин @70s (step 70000)",
          "100000 cleared open Tower: Запись идёт без перерыва 1 мин @70s (step 100000)"}},
        {"OpenStartsAfreshWithTheNextRecording",
         {{0, Set([](TAlarmInputs& in) {
              Tower(in).openMinutes = 1;
              Tower(in).recording = true;
              Tower(in).starts = 1;
          })},
          {50000, Set([](TAlarmInputs& in) { Tower(in).starts = 2; })}},
         105000,
         {}},
        {"OpenNotForAHandMadeRecording",
         {{0, Set([](TAlarmInputs& in) {
              Tower(in).openMinutes = 1;
              Tower(in).manual = true;
              Tower(in).recording = true;
              Tower(in).starts = 1;
          })}},
         200000,
         {}},
        {"DeadRaisedWhileBlocksStayAtTheFloorAndClearedByOneLoudBlock",
         {{0, Set([](TAlarmInputs& in) { Tower(in).deadMinutes = 1; })},
          {1000, Set([](TAlarmInputs& in) { Blocks(in); })},
          {30000, Set([](TAlarmInputs& in) { Blocks(in, true); })},
          {130000, Set([](TAlarmInputs& in) { Blocks(in, true); })}},
         140000,
         {"90000 alarm dead Tower: Нет сигнала на входе 1 мин @90s (step 90000)",
          "130000 cleared dead Tower: Нет сигнала на входе 1 мин @90s (step 130000)"},
         {}},
        {"DeviceLostAfterItsSecondsAndClearedWhenItCaptures",
         {{0, deviceAlarms},
          {10000, Set([](TAlarmInputs& in) { in.devices[0].down = true; })},
          {50000, Set([](TAlarmInputs& in) { in.devices[0].down = false; })}},
         60000,
         {"40000 alarm device_lost Rx: Устройство недоступно дольше 30 с @40s (step 40000)",
          "50000 cleared device_lost Rx: Устройство недоступно дольше 30 с @40s (step 50000)"}},
        {"DeviceKindsOffWithoutEnable",
         {{0, Set([](TAlarmInputs& in) {
              in.devices[0].down = true;
              in.devices[0].overruns = 1;
              in.space.push_back({"/rec", 1});
              in.settings.freeMB = 100;
              in.retentionShort.push_back("/rec");
              in.indexDown = "calls.db";
              Tower(in).lastError = "Cannot write";
          })},
          {5000, Set([](TAlarmInputs& in) { in.devices[0].overruns = 2; })}},
         100000,
         {}},
        {"EnableTurnedOffClears",
         {{0, deviceAlarms},
          {0, Set([](TAlarmInputs& in) { in.devices[0].down = true; })},
          {40000, Set([](TAlarmInputs& in) { in.settings.enable = false; })}},
         50000,
         {"30000 alarm device_lost Rx: Устройство недоступно дольше 30 с @30s (step 30000)",
          "40000 cleared device_lost Rx: Устройство недоступно дольше 30 с @30s (step 40000)"}},
        {"OverrunClearedAMinuteAfterTheEpisode",
         {{0, deviceAlarms},
          {5000, Set([](TAlarmInputs& in) {
               in.devices[0].overruns = 1;
               in.devices[0].overrunning = true;
           })},
          {8000, Set([](TAlarmInputs& in) { in.devices[0].overrunning = false; })}},
         100000,
         {"5000 alarm overrun Rx: Переполнение буфера захвата @5s (step 5000)",
          "68000 cleared overrun Rx: Переполнение буфера захвата @5s (step 68000)"}},
        {"LowSpaceUnderFreeMB",
         {{0, deviceAlarms},
          {0, Set([](TAlarmInputs& in) {
               in.settings.freeMB = 100;
               in.space.push_back({"/rec", 50 * kMiB});
           })},
          {10000, Set([](TAlarmInputs& in) { in.space[0].freeBytes = 100 * kMiB; })}},
         20000,
         {"0 alarm low_space /rec: Свободно меньше 100 МБ @0s (step 0)",
          "10000 cleared low_space /rec: Свободно меньше 100 МБ @0s (step 10000)"}},
        {"RetentionShortOfMinFreeMB",
         {{0, deviceAlarms},
          {3000, Set([](TAlarmInputs& in) { in.retentionShort.push_back("/rec"); })},
          {9000, Set([](TAlarmInputs& in) { in.retentionShort.clear(); })}},
         12000,
         {"3000 alarm retention /rec: Очистка не может освободить 500 МБ @3s (step 3000)",
          "9000 cleared retention /rec: Очистка не может освободить 500 МБ @3s (step 9000)"}},
        {"WriteErrorUntilTheChannelRecords",
         {{0, deviceAlarms},
          {2000, Set([](TAlarmInputs& in) { Tower(in).lastError = "Cannot create /rec/a.wav: No space left"; })},
          {6000, Set([](TAlarmInputs& in) {
               Tower(in).lastError.clear();
               Tower(in).recording = true;
               Tower(in).starts = 1;
           })}},
         8000,
         {"2000 alarm write_error Tower: Ошибка записи: Cannot create /rec/a.wav: No space left @2s (step 2000)",
          "6000 cleared write_error Tower: Ошибка записи: Cannot create /rec/a.wav: No space left @2s (step 6000)"}},
        {"IndexDownWhileUnreachable",
         {{0, deviceAlarms},
          {0, Set([](TAlarmInputs& in) { in.indexTarget = "postgresql://rec@db/calls"; })},
          {4000, Set([](TAlarmInputs& in) { in.indexDown = in.indexTarget; })},
          {7000, Set([](TAlarmInputs& in) { in.indexDown.reset(); })}},
         9000,
         {"4000 alarm index_down postgresql://rec@db/calls: Индекс записей недоступен @4s (step 4000)",
          "7000 cleared index_down postgresql://rec@db/calls: Индекс записей недоступен @4s (step 7000)"}},
    };
}

void PrintTo(const TMonitorCase& c, std::ostream* out)
{
    *out << c.name;
}

class AlarmMonitorRules : public testing::TestWithParam<TMonitorCase> {};

TEST_P(AlarmMonitorRules, EdgesComeAtTheirStep)
{
    const TMonitorCase& c = GetParam();
    std::mutex mutex;
    int64_t nowMs = 0;
    std::vector<std::string> edges;
    TRecordingEventSubscription subscription([&](const TRecordingEvent& event) {
        if (event.kind != TRecordingEventKind::AlarmRaised && event.kind != TRecordingEventKind::AlarmCleared)
            return;
        std::lock_guard lock(mutex);
        edges.push_back(std::to_string(nowMs) +
                        (event.kind == TRecordingEventKind::AlarmRaised ? " alarm " : " cleared ") + event.alarmKind +
                        " " + event.subject + ": " + event.text + At(nowMs, event.start));
    });
    TAlarmBook book;
    TAlarmMonitor monitor(book);
    TAlarmInputs inputs = BaseInputs();
    for (int64_t ms = 0; ms <= c.until; ms += 1000) {
        for (const TScriptStep& step : c.script)
            if (step.ms == ms)
                step.change(inputs, book);
        {
            std::lock_guard lock(mutex);
            nowMs = ms;
        }
        monitor.Step(inputs, ms, kWallStart + ms / 1000);
        // The channel's blocks keep coming once a dead case has set them going.
        if (!inputs.channels.empty() && Tower(inputs).blocks != 0)
            Blocks(inputs);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(edges, c.edges);
    if (c.check)
        c.check(book);
}

INSTANTIATE_TEST_SUITE_P(Table, AlarmMonitorRules, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<TMonitorCase>& info) { return info.param.name; });

TEST(AlarmMonitor, WatchedListsEveryConditionLookedAt)
{
    TAlarmBook book;
    TAlarmMonitor monitor(book);
    TAlarmInputs inputs = BaseInputs();
    Tower(inputs).silenceMinutes = 5;
    inputs.settings.enable = true;
    inputs.settings.overrunAlarm = false;
    inputs.devices[0].down = true;
    monitor.Step(inputs, 0, kWallStart);
    monitor.Step(inputs, 40000, kWallStart + 40);
    std::vector<std::string> watched;
    for (const TAlarmWatched& w : book.Watched())
        watched.push_back(std::string(AlarmKindName(w.kind)) + " " + w.subject + (w.active ? " 1" : " 0"));
    EXPECT_EQ(watched, (std::vector<std::string>{"silence Tower 0", "device_lost Rx 1", "write_error Tower 0"}));
}

TEST(AlarmMonitor, IndexTargetShownWithoutItsPassword)
{
    EXPECT_EQ(WithoutPassword("postgresql://rec:s3cret@db.local:5432/calls?sslmode=require&password=x"),
              "postgresql://rec@db.local:5432/calls?sslmode=require");
    EXPECT_EQ(WithoutPassword("postgresql://db/calls?password=x"), "postgresql://db/calls");
    EXPECT_EQ(WithoutPassword("postgresql://rec@db/calls"), "postgresql://rec@db/calls");
    EXPECT_EQ(WithoutPassword("calls.db"), "calls.db");
}

// The book is read from other threads (remote clients, the window, the
// metrics) while the rules raise and clear on the main thread.
TEST(AlarmMonitor, BookReadFromAnotherThreadWhileTheRulesStep)
{
    TAlarmBook book;
    TAlarmMonitor monitor(book);
    TAlarmInputs inputs = BaseInputs();
    inputs.settings.enable = true;
    std::atomic<bool> done{false};
    std::atomic<size_t> seenActive{0};
    std::thread reader([&] {
        while (!done) {
            seenActive += book.Active().size() + book.ActiveForChannel("Tower").size();
            (void)book.Watched();
            (void)book.Generation();
        }
    });
    constexpr int kEdges = 400;
    for (int i = 0; i < kEdges; ++i) {
        Tower(inputs).lastError = i % 2 == 0 ? "Cannot write" : "";
        monitor.Step(inputs, i * 1000, kWallStart + i);
    }
    done = true;
    reader.join();
    EXPECT_EQ(book.Generation(), static_cast<uint64_t>(kEdges));
}

} // namespace
