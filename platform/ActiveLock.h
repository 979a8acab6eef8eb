#pragma once
// "The engine is running": an exclusive flock(2) that the running engine
// holds on a lock file in the run folder for as long as it lives. Anyone may
// test it with a non-blocking shared lock; a process that dies drops it.
#include "platform/UniqueFd.h"

#include <memory>
#include <string>
#include <utility>

namespace qm {

class ActiveLock {
public:
    // Takes the lock for this process (preparing the run folder first);
    // nullptr when another process holds it (*error = EWOULDBLOCK) or the run
    // folder or lock file cannot be made (*error = errno).
    static std::unique_ptr<ActiveLock> Acquire(const std::string& runFolder, const std::string& name,
                                               int* error = nullptr);
    ~ActiveLock(); // releases it (closing the file drops the lock)
    ActiveLock(const ActiveLock&) = delete;
    ActiveLock& operator=(const ActiveLock&) = delete;

private:
    explicit ActiveLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// True while a process holds the lock. A lock file that exists but cannot be
// opened or tested (another account's run folder) counts as held: a caller
// that must not work beside a running engine then refuses, as it should.
bool IsActiveLockHeld(const std::string& runFolder, const std::string& name);

// Asks the running engine to stop (/stop): sends SIGTERM to the pid of the
// run folder's pid file, but only while the lock is held, so that a stale pid
// file never signals an unrelated process. False when nothing was signalled.
// The caller then polls IsActiveLockHeld until the engine has gone.
bool StopActiveEngine(const std::string& runFolder, const std::string& name);

} // namespace qm
