// The peak envelope of a recording for the waveform above the web player,
// and a cache of envelopes so that a call played by several people is read
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// `buckets` values in [0,1]: the largest |sample| of each equal slice of a
// WAV or MP3 file. Throws std::runtime_error with a clear message for a file
// it cannot read.
std::vector<float> ComputePeaks(const std::filesystem::path& file, int buckets);

// Thread-safe; an entry is keyed by path, size and modification time, so a
// file that changes is read again. The least recently used entry goes first.
class TPeaksCache {
public:
    explicit TPeaksCache(std::size_t entries = 512);
    std::vector<float> Get(const std::filesystem::path& file, int buckets);

private:
    struct TEntry {
        std::string key;
        std::vector<float> peaks;
    };
    const std::size_t capacity_;
    std::mutex mutex_;
    std::list<TEntry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<TEntry>::iterator> byKey_;
};
