#include "web/Peaks.h"

#include "recording/SoundFileReader.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The file is first reduced to the largest |sample| of each run of this
// many samples, small enough that no bucket of a short call is coarse and a
// long call still needs little memory (an hour at 22050 Hz: 5 MB).
constexpr std::size_t kRun = 32;
constexpr int kMaxBuckets = 65536;

// What the cache compares: a file that is written again gets another size
// or time.
std::string Fingerprint(const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error)
        throw std::runtime_error("cannot read " + file.string() + ": " + error.message());
    const auto time = fs::last_write_time(file, error);
    if (error)
        throw std::runtime_error("cannot read " + file.string() + ": " + error.message());
    return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

}  // namespace

std::vector<float> ComputePeaks(const fs::path& file, int buckets)
{
    if (buckets < 1 || buckets > kMaxBuckets)
        throw std::runtime_error("peaks: the number of values must be 1 to " + std::to_string(kMaxBuckets));
    std::vector<uint16_t> runs;
    std::size_t inRun = 0;
    std::uint64_t total = 0;
    ReadSoundFile(file.string(), [&](const int16_t* samples, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (inRun == 0)
                runs.push_back(0);
            // |-32768| is 32768, which still fits 16 bits unsigned.
            const auto magnitude = static_cast<uint16_t>(std::abs(static_cast<int>(samples[i])));
            runs.back() = std::max(runs.back(), magnitude);
            inRun = (inRun + 1) % kRun;
        }
        total += count;
    });

    std::vector<float> peaks(static_cast<std::size_t>(buckets), 0.0f);
    if (total == 0)
        return peaks;
    // Bucket b covers the samples [b * total / buckets, (b + 1) * total / buckets),
    // at least one run wide; a file shorter than the buckets repeats its runs.
    for (int b = 0; b < buckets; ++b) {
        const std::uint64_t first = static_cast<std::uint64_t>(b) * total / static_cast<std::uint64_t>(buckets);
        const std::uint64_t last = (static_cast<std::uint64_t>(b) + 1) * total / static_cast<std::uint64_t>(buckets);
        std::size_t from = static_cast<std::size_t>(first / kRun);
        std::size_t to = static_cast<std::size_t>((std::max(last, first + 1) + kRun - 1) / kRun);
        from = std::min(from, runs.size() - 1);
        to = std::clamp(to, from + 1, runs.size());
        uint16_t peak = 0;
        for (std::size_t r = from; r < to; ++r)
            peak = std::max(peak, runs[r]);
        peaks[static_cast<std::size_t>(b)] = static_cast<float>(peak) / 32768.0f;
    }
    return peaks;
}

TPeaksCache::TPeaksCache(std::size_t entries) : capacity_(std::max<std::size_t>(entries, 1)) {}

std::vector<float> TPeaksCache::Get(const fs::path& file, int buckets)
{
    const std::string where = file.string() + '\n' + std::to_string(buckets) + '\n';
    const std::string key = where + Fingerprint(file);
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = byKey_.find(key); found != byKey_.end()) {
            entries_.splice(entries_.begin(), entries_, found->second);
            return found->second->peaks;
        }
    }
    // Read outside the lock: other files are served meanwhile.
    std::vector<float> peaks = ComputePeaks(file, buckets);
    // A file that changed while it was read is not remembered.
    if (where + Fingerprint(file) != key)
        return peaks;

    const std::lock_guard lock(mutex_);
    if (byKey_.contains(key))
        return peaks;
    // The same file's older envelopes go: they cannot be asked for again.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->key.starts_with(where)) {
            byKey_.erase(it->key);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    entries_.push_front({key, peaks});
    byKey_[key] = entries_.begin();
    while (entries_.size() > capacity_) {
        byKey_.erase(entries_.back().key);
        entries_.pop_back();
    }
    return peaks;
}
