// A record of every tick for the benchmarks: one line per tick, its start
// on the steady clock and its length, both in nanoseconds. Lines are kept
// and written about once a second, so that the file costs the tick a
// string append.
#pragma once

#include <chrono>
#include <string>

class TTickTrace {
public:
    // Creates or truncates `path`; throws std::runtime_error when it cannot.
    explicit TTickTrace(const std::string& path);
    ~TTickTrace(); // writes what is kept
    TTickTrace(const TTickTrace&) = delete;
    TTickTrace& operator=(const TTickTrace&) = delete;

    // Main thread.
    void Record(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration length);

    static constexpr int kLinesPerWrite = 11;

private:
    void Write();

    int fd_ = -1;
    std::string pending_;
    int lines_ = 0;
};
