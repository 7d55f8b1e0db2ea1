// One running copy per working folder: a lock on a file in the folder,
// taken at start and held for the life of the process. The kernel lets go
// of it when the process ends, however it ends, so a crash never leaves the
// folder locked.
#pragma once

#include <string>

#include <sys/types.h>

class TInstanceLock {
public:
    static constexpr const char* kFileName = ".kestrova.lock";

    TInstanceLock() = default;
    ~TInstanceLock();
    TInstanceLock(TInstanceLock&& other) noexcept;
    TInstanceLock& operator=(TInstanceLock&& other) noexcept;
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    enum class TResult {
        Taken,   // this process holds the folder now
        Busy,    // another process holds it; `holder` has its pid when known (else 0)
        Failed,  // the lock file could not be made or locked; `error` has the errno
    };

    // Takes the lock of `folder` without waiting.
    TResult Acquire(const std::string& folder, pid_t& holder, int& error);

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
