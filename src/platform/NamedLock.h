// Process-wide recursive locks looked up by name.
//
// Opening the same name twice gives the same lock while any handle to it is
// alive, so every object of the process that opens "Kestrova-Conf-<pid>"
// shares one Configuration lock. The lock is recursive: a holder may take it
// again. Take it with std::lock_guard / std::unique_lock so that it is
// released on every way out, errors included.
#pragma once

#include <memory>
#include <mutex>
#include <string>

using TNamedLock = std::shared_ptr<std::recursive_mutex>;

// Returns the lock registered under `name`, creating it when no handle to a
// lock of that name exists any more. Any thread.
TNamedLock OpenNamedLock(const std::string& name);

// Convenience guard: std::lock_guard over the lock behind a handle.
class TLockGuard {
public:
    explicit TLockGuard(const TNamedLock& lock) : guard_(*lock) {}
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    std::lock_guard<std::recursive_mutex> guard_;
};
