#pragma once
// A mutex shared by every process of the installation, by name: an exclusive
// flock(2) on a lock file in the run folder, so a process that dies releases
// it. Inside the process all holders of one name share one owner record:
// as with a Windows mutex, the owning thread may lock it again (recursively)
// and other threads of the process wait for it like other processes do.
#include <memory>
#include <string>

namespace qm {

class NamedMutex {
public:
    // Opens (creating when missing, mode 0600) the lock file of `name` in the
    // run folder, preparing the folder first (PrepareRunFolder); nullptr with
    // *error set when that fails. Does not lock.
    static std::unique_ptr<NamedMutex> Open(const std::string& runFolder, const std::string& name,
                                            int* error = nullptr);
    // Like closing a Windows handle, this does not release a level still held:
    // release before. Holders of one name may be used by any thread.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits without a time-out; false only when the lock file cannot be locked.
    bool Lock();
    // Takes it when free at once.
    bool TryLock();
    // Releases one level of the calling thread's ownership; false when the
    // calling thread does not own it.
    bool Unlock();

    struct Shared;

private:
    explicit NamedMutex(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    bool Acquire(bool wait);

    std::shared_ptr<Shared> shared_;
};

// A scoped lock of a NamedMutex.
class NamedMutexGuard {
public:
    explicit NamedMutexGuard(NamedMutex& m) : mutex_(m) { held_ = mutex_.Lock(); }
    ~NamedMutexGuard() {
        if (held_) mutex_.Unlock();
    }
    NamedMutexGuard(const NamedMutexGuard&) = delete;
    NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;
    bool Held() const { return held_; }

private:
    NamedMutex& mutex_;
    bool held_;
};

} // namespace qm
