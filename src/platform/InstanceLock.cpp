/*
 * Holds an exclusive, non-blocking flock on a lock file in a folder for as long as this object
 * keeps the descriptor open; fd_ of -1 means no lock. Acquire writes this process's pid into the
 * file so that a process finding it busy can name the holder, and a move hands the descriptor over
 * and leaves the source empty.
 */
#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TInstanceLock::~TInstanceLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

TInstanceLock::TInstanceLock(TInstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TInstanceLock& TInstanceLock::operator=(TInstanceLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TInstanceLock::TResult TInstanceLock::Acquire(const std::string& folder, pid_t& holder, int& error)
{
    holder = 0;
    error = 0;
    // An empty folder means the current one, so the path is "./" followed by kFileName.
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + kFileName;
    // The file itself is never removed: another copy may be waiting to look
    // at it, and a name that stays is what both lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno;
        return TResult::Failed;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        // The holder's pid is read back from the file. An empty file leaves holder at 0, and so
        // does text that is no number, through strtol.
        if (error == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            if (n > 0)
                holder = static_cast<pid_t>(std::strtol(text, nullptr, 10));
            ::close(fd);
            return TResult::Busy;
        }
        ::close(fd);
        return TResult::Failed;
    }
    // Our pid, for the message the next copy gives.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    // A lock already held by this object is released only after the new one is taken.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    return TResult::Taken;
}
