/*
 * Appends each tick's start and length as a text line to a string, and writes the string to the
 * file once kLinesPerWrite lines have gathered and once more on destruction.
 */
#include "app/TickTrace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

TTickTrace::TTickTrace(const std::string& path)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot write the tick trace " + path + ": " + std::strerror(errno));
}

TTickTrace::~TTickTrace()
{
    // Flushes the lines of the unfinished batch, so a run shorter than one batch still leaves its
    // ticks in the file.
    Write();
    ::close(fd_);
}

void TTickTrace::Record(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration length)
{
    using std::chrono::nanoseconds;
    // A tick starting 1.5 s after the clock's epoch and lasting 2 ms gives the line "1500000000
    // 2000000".
    pending_ += std::to_string(std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count());
    pending_ += ' ';
    pending_ += std::to_string(std::chrono::duration_cast<nanoseconds>(length).count());
    pending_ += '\n';
    if (++lines_ >= kLinesPerWrite)
        Write();
}

void TTickTrace::Write()
{
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a trace is not worth a stuck tick
        done += static_cast<size_t>(n);
    }
    // Anything a failed write left unwritten is dropped with the rest, so the buffer never holds
    // more than one batch.
    pending_.clear();
    lines_ = 0;
}
