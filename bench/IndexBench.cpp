// Call index on SQLite: a million rows, then the search an operator makes
// (one channel, a time range, newest first) and the cost of one insert.
//
// The rows are a year of traffic on 32 channels. The fill goes in batches of
// 10,000 rows per transaction, as a rescan of the folders writes them; the
// single-row cost is timed apart, one transaction per row, as the recorder
// writes one row per finished file. Searches are timed on a warm cache;
// each figure is the median of several runs.

#include "index/SqliteIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

constexpr int kChannels = 32;
constexpr std::int64_t kYearStart = 1767225600;  // 2026-01-01 00:00 UTC
constexpr std::int64_t kYear = 365LL * 24 * 3600;

double Seconds(TClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string ChannelName(int n)
{
    return "Канал " + std::to_string(n + 1);
}

TCallRow MakeRow(std::int64_t n, std::int64_t rows, std::mt19937_64& random)
{
    TCallRow row;
    const int channel = static_cast<int>(random() % kChannels);
    row.station = "bench";
    row.channel = ChannelName(channel);
    row.device = "card " + std::to_string(channel / 2);
    row.side = channel % 2;
    // Spread evenly over the year, with a little jitter.
    row.startUtc = kYearStart + n * kYear / rows + static_cast<std::int64_t>(random() % 20);
    row.startOffsetMin = 180;
    row.seconds = 2.0 + static_cast<double>(random() % 6000) / 100.0;
    row.endUtc = row.startUtc + static_cast<std::int64_t>(row.seconds) + 1;
    row.endOffsetMin = 180;
    row.peakDb = -static_cast<double>(random() % 40);
    row.format = n % 3 ? "wav" : "mp3";
    row.bitRate = row.format == "mp3" ? 32 : 0;
    row.sampleRate = 11025;
    row.path = row.channel + "/" + std::to_string(row.startUtc / 86400) + "/call-" + std::to_string(n) + "." +
               row.format;
    row.size = static_cast<std::int64_t>(row.seconds * 22050);
    row.sha256 = std::string(64, 'a');
    row.recordingId = std::to_string(n);
    row.part = 1;
    return row;
}

void Usage()
{
    std::puts("kestrova_index_bench [--rows N] [--runs N] [--file PATH]\n"
              "  --rows   rows to fill (1000000)\n"
              "  --runs   timed runs per search, the median is printed (21)\n"
              "  --file   the SQLite file (a new one in the temporary folder, removed at the end)");
}

}  // namespace

int main(int argc, char** argv)
{
    std::int64_t rows = 1000000;
    int runs = 21;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        }
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        if (arg == "--rows")
            rows = std::atoll(argv[++i]);
        else if (arg == "--runs")
            runs = std::atoi(argv[++i]);
        else if (arg == "--file")
            file = argv[++i];
        else {
            Usage();
            return 2;
        }
    }
    if (rows < 1000 || runs < 1) {
        Usage();
        return 2;
    }
    const bool ownFile = file.empty();
    if (ownFile)
        file = (fs::temp_directory_path() / ("kestrova-index-bench-" + std::to_string(::getpid()) + ".db")).string();

    try {
        TSqliteIndex index(file);
        index.Migrate();
        std::mt19937_64 random(42);

        // Fill in batches, as a rescan does.
        const auto fillStart = TClock::now();
        constexpr std::int64_t kBatch = 10000;
        std::vector<TCallRow> batch;
        for (std::int64_t n = 0; n < rows; n += kBatch) {
            batch.clear();
            for (std::int64_t k = n; k < std::min(rows, n + kBatch); ++k)
                batch.push_back(MakeRow(k, rows, random));
            index.InsertAll(batch);
        }
        const double fill = Seconds(TClock::now() - fillStart);
        std::printf("rows:                     %lld\n", static_cast<long long>(rows));
        std::printf("fill, batches of %lld:    %.1f s, %.1f us a row\n", static_cast<long long>(kBatch), fill,
                    fill * 1e6 / static_cast<double>(rows));

        // One row per transaction, as the recorder writes a finished file.
        constexpr int kSingles = 1000;
        std::vector<double> single;
        for (int k = 0; k < kSingles; ++k) {
            TCallRow row = MakeRow(rows + k, rows, random);
            row.path = "single/" + std::to_string(k) + ".wav";
            const auto start = TClock::now();
            index.Insert(row);
            single.push_back(Seconds(TClock::now() - start));
        }
        std::printf("insert, one a transaction: median %.1f us, slowest %.1f us (%d rows)\n", Median(single) * 1e6,
                    *std::max_element(single.begin(), single.end()) * 1e6, kSingles);

        // Searches: one channel over an hour, a day and a week; two channels
        // over a day; a text search over a day of every channel.
        struct TCase {
            const char* name;
            int channels;
            std::int64_t span;
            const char* text;
        };
        const TCase cases[] = {
            {"1 channel, 1 hour", 1, 3600, ""},
            {"1 channel, 1 day", 1, 86400, ""},
            {"1 channel, 1 week", 1, 7 * 86400, ""},
            {"2 channels, 1 day", 2, 86400, ""},
            {"all channels, 1 day, text", 0, 86400, "call-1"},
        };
        for (const TCase& c : cases) {
            std::vector<double> times;
            std::size_t found = 0;
            for (int run = 0; run < runs + 1; ++run) {
                TCallQuery query;
                for (int k = 0; k < c.channels; ++k)
                    query.channels.push_back(ChannelName(static_cast<int>(random() % kChannels)));
                const std::int64_t from = kYearStart + static_cast<std::int64_t>(random() % (kYear - c.span));
                query.fromUtc = from;
                query.toUtc = from + c.span;
                query.text = c.text;
                query.limit = 1000;
                const auto start = TClock::now();
                const auto result = index.Find(query);
                const double took = Seconds(TClock::now() - start);
                if (run > 0) {  // the first run warms the cache
                    times.push_back(took);
                    found += result.size();
                }
            }
            std::printf("search %-26s median %7.3f ms, slowest %7.3f ms, %.0f rows a search\n", c.name,
                        Median(times) * 1e3, *std::max_element(times.begin(), times.end()) * 1e3,
                        static_cast<double>(found) / runs);
        }
    } catch (const TIndexError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        if (ownFile)
            for (const char* suffix : {"", "-wal", "-shm"})
                fs::remove(file + suffix);
        return 1;
    }
    if (ownFile)
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(file + suffix);
    return 0;
}
