// The registry's text as a Prometheus server reads it: every family, the
// counters that must never go back, the tick histogram and late ticks.
#include "metrics/Metrics.h"
#include "metrics/MetricsText.h"
#include "recording/RecordingEvents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Builds one recording event and publishes it through the RecordingEvents() hub rather than
// handing it to a TMetrics directly; the tests rely on the metrics object picking up Finished and
// DeviceLost events from there.
void PublishEvent(TRecordingEventKind kind, const std::string& channel, const std::string& device,
                  double seconds = 0)
{
    TRecordingEvent event;
    event.kind = kind;
    event.channel = channel;
    event.device = device;
    event.seconds = seconds;
    RecordingEvents().Publish(event);
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesOf(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Reads line by line without the trailing newline, so a prefix test never sees the line break.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix))
            lines.push_back(line);
    return lines;
}

// The value of the one sample line `series` (name and labels as written).
std::string ValueOf(const std::string& text, const std::string& series)
{
    // The trailing space makes the match exact: "kestrova_tick_late_total" matches only its sample
    // line, not a longer name that starts the same way, and never the "# HELP" or "# TYPE" lines.
    const std::vector<std::string> lines = LinesOf(text, series + " ");
    // A missing or repeated series gives "<0 lines>" or "<2 lines>" instead of a value, so the
    // comparison fails and shows the count instead of throwing.
    return lines.size() == 1 ? lines[0].substr(series.size() + 1) : "<" + std::to_string(lines.size()) + " lines>";
}

TMetricsSample FixedSample()
{
    TMetricsSample sample;
    // Out of order on purpose: the text sorts them.
    sample.channels = {{"Tower", -12, true, true, 2}, {"Ground", -60, false, false, 0}};
    // Devices are {name, up, overruns} and out of order as well; channels above are {name, level
    // dB, recording, vox on, recorder errors}.
    sample.devices = {{"Radio B", false, 0}, {"Radio A", true, 5}};
    sample.space = {{"/srv/records", 123456789012}};
    // Each alarm's subject lands in a label chosen by its kind (device, path or channel);
    // IndexDown has an empty subject and is written with no label besides kind.
    sample.alarms = {{TAlarmKind::Silence, "Tower", true},
                     {TAlarmKind::IndexDown, "", false},
                     {TAlarmKind::DeviceLost, "Radio B", false},
                     {TAlarmKind::LowSpace, "/srv/records", false}};
    sample.remoteConnections = 2;
    sample.indexBacklog = 3;
    return sample;
}

// The text is compared whole: families in name order, HELP then TYPE before samples, series sorted
// by label value, and every channel or device in the sample listed even with a zero count.
TEST(Metrics, FixedSampleGivesTheWholeExposition)
{
    TMetrics metrics("1.2.3.4");
    metrics.Publish(FixedSample());
    // Two kept recordings on Tower give kestrova_recordings_total 2 and seconds 12.5 + 3.25 =
    // 15.75; Ground still shows 0 because it is in the sample.
    PublishEvent(TRecordingEventKind::Finished, "Tower", "Radio A", 12.5);
    PublishEvent(TRecordingEventKind::Finished, "Tower", "Radio A", 3.25);
    PublishEvent(TRecordingEventKind::Started, "Ground", "Radio B");      // not counted
    PublishEvent(TRecordingEventKind::DeletedShort, "Ground", "Radio B"); // not kept, not counted
    // The device-lost event has no channel and counts against Radio B only, so Radio A shows 0
    // losses.
    PublishEvent(TRecordingEventKind::DeviceLost, "", "Radio B");
    // 0.0004 falls in le 0.001, 0.003 first fits le 0.005 and 0.3 first fits le 0.5; sum 0.3034,
    // and the one late tick gives kestrova_tick_late_total 1.
    metrics.ObserveTick(0.0004, false);
    metrics.ObserveTick(0.003, false);
    metrics.ObserveTick(0.3, true);

    EXPECT_EQ(metrics.Exposition(),
              R"(# HELP kestrova_alarm_active Whether an alarm condition is active (1) or not (0).
# TYPE kestrova_alarm_active gauge
kestrova_alarm_active{kind="device_lost",device="Radio B"} 0
kestrova_alarm_active{kind="index_down"} 0
kestrova_alarm_active{kind="low_space",path="/srv/records"} 0
kestrova_alarm_active{kind="silence",channel="Tower"} 1
# HELP kestrova_build_info The recorder's version, as a label; the value is always 1.
# TYPE kestrova_build_info gauge
kestrova_build_info{version="1.2.3.4"} 1
# HELP kestrova_channel_level_db The channel's sound level in dB below full scale, -60 at the floor.
# TYPE kestrova_channel_level_db gauge
kestrova_channel_level_db{channel="Ground"} -60
kestrova_channel_level_db{channel="Tower"} -12
# HELP kestrova_channel_recording Whether the channel is recording (1) or not (0).
# TYPE kestrova_channel_recording gauge
kestrova_channel_recording{channel="Ground"} 0
kestrova_channel_recording{channel="Tower"} 1
# HELP kestrova_channel_vox_enabled Whether the channel's voice-operated switch is on (1) or not (0).
# TYPE kestrova_channel_vox_enabled gauge
kestrova_channel_vox_enabled{channel="Ground"} 0
kestrova_channel_vox_enabled{channel="Tower"} 1
# HELP kestrova_device_losses_total Times the capture device was lost.
# TYPE kestrova_device_losses_total counter
kestrova_device_losses_total{device="Radio A"} 0
kestrova_device_losses_total{device="Radio B"} 1
# HELP kestrova_device_overruns_total Times the capture device's buffer overflowed and sound was lost.
# TYPE kestrova_device_overruns_total counter
kestrova_device_overruns_total{device="Radio A"} 5
kestrova_device_overruns_total{device="Radio B"} 0
# HELP kestrova_device_up Whether the capture device is capturing (1) or not (0).
# TYPE kestrova_device_up gauge
kestrova_device_up{device="Radio A"} 1
kestrova_device_up{device="Radio B"} 0
# HELP kestrova_index_queue_length Recordings waiting to be written to the call index.
# TYPE kestrova_index_queue_length gauge
kestrova_index_queue_length 3
# HELP kestrova_recorded_seconds_total Seconds of sound in the recordings kept.
# TYPE kestrova_recorded_seconds_total counter
kestrova_recorded_seconds_total{channel="Ground"} 0
kestrova_recorded_seconds_total{channel="Tower"} 15.75
# HELP kestrova_recording_errors_total Failures of the channel's recorder.
# TYPE kestrova_recording_errors_total counter
kestrova_recording_errors_total{channel="Ground"} 0
kestrova_recording_errors_total{channel="Tower"} 2
# HELP kestrova_recordings_total Recordings finished and kept.
# TYPE kestrova_recordings_total counter
kestrova_recordings_total{channel="Ground"} 0
kestrova_recordings_total{channel="Tower"} 2
# HELP kestrova_remote_connections Remote-control clients logged in.
# TYPE kestrova_remote_connections gauge
kestrova_remote_connections 2
# HELP kestrova_storage_free_bytes Free space on the file system of a channel folder, by its first folder.
# TYPE kestrova_storage_free_bytes gauge
kestrova_storage_free_bytes{path="/srv/records"} 123456789012
# HELP kestrova_tick_duration_seconds Time the recording heartbeat's ticks take.
# TYPE kestrova_tick_duration_seconds histogram
kestrova_tick_duration_seconds_bucket{le="0.001"} 1
kestrova_tick_duration_seconds_bucket{le="0.0025"} 1
kestrova_tick_duration_seconds_bucket{le="0.005"} 2
kestrova_tick_duration_seconds_bucket{le="0.01"} 2
kestrova_tick_duration_seconds_bucket{le="0.025"} 2
kestrova_tick_duration_seconds_bucket{le="0.05"} 2
kestrova_tick_duration_seconds_bucket{le="0.1"} 2
kestrova_tick_duration_seconds_bucket{le="0.25"} 2
kestrova_tick_duration_seconds_bucket{le="0.5"} 3
kestrova_tick_duration_seconds_bucket{le="1"} 3
kestrova_tick_duration_seconds_bucket{le="+Inf"} 3
kestrova_tick_duration_seconds_sum 0.3034
kestrova_tick_duration_seconds_count 3
# HELP kestrova_tick_late_total Ticks that started more than 250 ms after the one before.
# TYPE kestrova_tick_late_total counter
kestrova_tick_late_total 1
)");
}

TEST(Metrics, LabelValuesAreEscaped)
{
    TMetrics metrics("1");
    TMetricsSample sample;
    // Quote, backslash and newline must come out escaped, while the non-ASCII Ö passes through as
    // it is.
    sample.channels = {{"To\"w\\er\nÖst", -30, false, true, 0}};
    metrics.Publish(sample);
    EXPECT_EQ(ValueOf(metrics.Exposition(), R"(kestrova_channel_level_db{channel="To\"w\\er\nÖst"})"), "-30");
}

TEST(MetricsText, EscapesAndValues)
{
    EXPECT_EQ(EscapeLabelValue("plain"), "plain");
    // A tab is left as it is; only backslash, quote and newline are escaped in label values.
    EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
    // Help text escapes backslash and newline but keeps the double quote as it is.
    EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
    const double kInf = std::numeric_limits<double>::infinity();
    // Whole numbers carry no decimal point, very large ones switch to exponent form, and
    // infinities and NaN use the spellings Prometheus parses.
    const std::vector<std::pair<double, std::string>> values{
        {0, "0"},         {1, "1"},           {-60, "-60"},          {0.0025, "0.0025"}, {15.75, "15.75"},
        {1e21, "1e+21"},  {kInf, "+Inf"},     {-kInf, "-Inf"},     {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : values)
        EXPECT_EQ(MetricValue(value), text) << value;
}

// A rebuilt channel set or a device opened again counts from zero; the
// totals go on from where they were.
TEST(Metrics, CountersNeverGoBackWhenObjectsAreRemade)
{
    TMetrics metrics("1");
    // Each call publishes the object's own running counts and returns the exposed totals for
    // Tower's errors and Radio A's overruns.
    const auto publish = [&metrics](uint64_t errors, uint64_t overruns, bool withChannel = true) {
        TMetricsSample sample;
        if (withChannel)
            sample.channels = {{"Tower", -60, false, true, errors}};
        sample.devices = {{"Radio A", true, overruns}};
        metrics.Publish(sample);
        const std::string text = metrics.Exposition();
        return std::make_pair(ValueOf(text, R"(kestrova_recording_errors_total{channel="Tower"})"),
                              ValueOf(text, R"(kestrova_device_overruns_total{device="Radio A"})"));
    };
    EXPECT_EQ(publish(3, 7), std::make_pair(std::string("3"), std::string("7")));
    EXPECT_EQ(publish(3, 7), std::make_pair(std::string("3"), std::string("7")));
    // 1 is below the 3 last seen, so the channel counts as remade and from zero: errors add 1 to
    // give 4; overruns 0 adds nothing and stays 7.
    EXPECT_EQ(publish(1, 0), std::make_pair(std::string("4"), std::string("7")));  // remade
    // Rises since the last sample add on: errors 1 to 2 gives 5, overruns 0 to 2 gives 9.
    EXPECT_EQ(publish(2, 2), std::make_pair(std::string("5"), std::string("9")));
    // With the channel absent, its total is still written and keeps 5; overruns at the same 2 add
    // nothing.
    EXPECT_EQ(publish(0, 2, false), std::make_pair(std::string("5"), std::string("9"))); // channel away a while
    // Coming back with 1 adds 1 to give 6, whether 1 is taken as a drop below the 2 last seen or
    // as a first value from zero.
    EXPECT_EQ(publish(1, 2), std::make_pair(std::string("6"), std::string("9"))); // back, remade
}

TEST(Metrics, HistogramBucketsAreCumulative)
{
    TMetrics metrics("1");
    // On a bound counts in that bucket (le: less or equal).
    for (const double seconds : {0.001, 0.0011, 0.02, 0.02, 0.7, 3.0})
        metrics.ObserveTick(seconds, false);
    const std::string text = metrics.Exposition();
    const std::vector<std::string> buckets = LinesOf(text, "kestrova_tick_duration_seconds_bucket");
    const std::vector<std::string> expected{
        R"(kestrova_tick_duration_seconds_bucket{le="0.001"} 1)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.0025"} 2)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.005"} 2)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.01"} 2)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.025"} 4)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.05"} 4)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.1"} 4)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.25"} 4)",
        R"(kestrova_tick_duration_seconds_bucket{le="0.5"} 4)",
        R"(kestrova_tick_duration_seconds_bucket{le="1"} 5)",
        R"(kestrova_tick_duration_seconds_bucket{le="+Inf"} 6)",
    };
    EXPECT_EQ(buckets, expected);
    EXPECT_EQ(ValueOf(text, "kestrova_tick_duration_seconds_count"), "6");
    // 0.001 + 0.0011 + 0.02 + 0.02 + 0.7 + 3.0 = 3.7421.
    EXPECT_EQ(ValueOf(text, "kestrova_tick_duration_seconds_sum"), "3.7421");
}

TEST(Metrics, GapOverAQuarterSecondIsOneLateTick)
{
    TMetrics metrics("1");
    // Starts empty so the first tick has nothing to be late against; TickStartsLate must store now
    // in it, or every later gap would also find it empty.
    std::optional<std::chrono::steady_clock::time_point> last;
    // The clock's zero point is fine here, since only the gaps between ticks matter.
    std::chrono::steady_clock::time_point now{};
    std::vector<bool> late;
    for (const auto gap : {0ms, 90ms, 90ms, 250ms, 300ms, 90ms}) {
        now += gap;
        late.push_back(TickStartsLate(last, now));
        metrics.ObserveTick(0.002, late.back());
    }
    // The first tick has no predecessor; exactly 250 ms is not late since the rule is more than
    // 250 ms; 300 ms is; the next 90 ms is measured from that late tick and is not.
    EXPECT_EQ(late, (std::vector<bool>{false, false, false, false, true, false}));
    EXPECT_EQ(ValueOf(metrics.Exposition(), "kestrova_tick_late_total"), "1");
}

// A scrape on another thread while the tick hands over samples and times,
// and the hub counts: every text whole, the counts right at the end (the
// thread-sanitised run checks the rest).
TEST(Metrics, ScrapesWhileTheTickPublishes)
{
    TMetrics metrics("1");
    // Atomic because the scraper reads it while the main thread sets it.
    std::atomic<bool> done{false};
    // Only the scraper writes this, and it is read only after join.
    int torn = 0;
    std::thread scraper([&] {
        while (!done) {
            const std::string text = metrics.Exposition();
            // A whole text starts with the first family by name and ends with the one late-tick
            // line and its newline; a scrape taken midway through an update would fail one of
            // these checks.
            if (!text.ends_with("kestrova_tick_late_total " + ValueOf(text, "kestrova_tick_late_total") + "\n") ||
                !text.starts_with("# HELP kestrova_alarm_active "))
                ++torn;
        }
    });
    for (uint64_t i = 1; i <= 300; ++i) {
        TMetricsSample sample;
        // The reported error count rises by one each round, so the final total equals the last
        // value, 300.
        sample.channels = {{"Tower", -20, i % 2 == 0, true, i}};
        sample.devices = {{"Radio A", true, i}};
        // Moving the sample in is what the tick does; the scraper may read at any point during
        // this hand-over.
        metrics.Publish(std::move(sample));
        metrics.ObserveTick(0.002, i % 100 == 0);
        PublishEvent(TRecordingEventKind::Finished, "Tower", "Radio A", 1.5);
    }
    done = true;
    scraper.join();
    EXPECT_EQ(torn, 0);
    const std::string text = metrics.Exposition();
    EXPECT_EQ(ValueOf(text, R"(kestrova_recording_errors_total{channel="Tower"})"), "300");
    EXPECT_EQ(ValueOf(text, R"(kestrova_recordings_total{channel="Tower"})"), "300");
    // 300 finished events of 1.5 s each give 450.
    EXPECT_EQ(ValueOf(text, R"(kestrova_recorded_seconds_total{channel="Tower"})"), "450");
    EXPECT_EQ(ValueOf(text, "kestrova_tick_duration_seconds_count"), "300");
    // Late ticks fall at i = 100, 200 and 300, giving 3.
    EXPECT_EQ(ValueOf(text, "kestrova_tick_late_total"), "3");
}

} // namespace
