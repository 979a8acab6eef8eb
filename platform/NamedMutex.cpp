/*
 * A recursive mutex between threads and processes, made of an owner record in memory and an flock
 * on a file. Objects opened for the same path share one record and one descriptor, and a thread
 * claims the record before it asks for the file lock.
 */
#include "platform/NamedMutex.h"

#include "platform/RunFolder.h"
#include "platform/ThreadMessages.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qm {

// One per lock file in the process: who owns it and how often.
struct NamedMutex::Shared {
    std::mutex mutex;
    std::condition_variable released;
    uint32_t owner = 0; // thread id, 0 when free in this process
    int levels = 0;
    UniqueFd fd;
    std::string path;
};

namespace {

std::mutex registryMutex;
// Weak pointers let the descriptor close with the last NamedMutex of a path; an expired entry is
// replaced by the next Open.
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& Registry() {
    static auto* registry = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>;
    return *registry;
}

} // namespace

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& runFolder, const std::string& name, int* error) {
    if (!PrepareRunFolder(runFolder, error)) return nullptr;
    std::string path = LockFilePath(runFolder, name);
    std::lock_guard<std::mutex> lock(registryMutex);
    auto& registry = Registry();
    // flock belongs to the open file, so a second open of the path would compete with this
    // process's own lock.
    if (auto existing = registry[path].lock()) return std::unique_ptr<NamedMutex>(new NamedMutex(existing));

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (error) *error = errno;
        return nullptr;
    }
    auto shared = std::make_shared<Shared>();
    shared->fd = std::move(fd);
    shared->path = path;
    registry[path] = shared;
    return std::unique_ptr<NamedMutex>(new NamedMutex(shared));
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::Lock() { return Acquire(true); }

bool NamedMutex::TryLock() { return Acquire(false); }

bool NamedMutex::Acquire(bool wait) {
    const uint32_t me = CurrentThreadId();
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    // Levels count nested locks: after two Lock calls the first Unlock only brings them from 2 to
    // 1.
    if (s.owner == me) {
        ++s.levels;
        return true;
    }
    if (!wait && s.levels > 0) return false;
    s.released.wait(lock, [&] { return s.levels == 0; });
    // Claim the process's share first, then the file lock across processes;
    // other threads of this process wait on the owner record meanwhile.
    s.owner = me;
    s.levels = 1;
    // flock may block for long; with the mutex released, TryLock in other threads can still return
    // false at once.
    lock.unlock();
    int rc;
    while ((rc = ::flock(s.fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    lock.lock();
    if (rc != 0) {
        s.owner = 0;
        s.levels = 0;
        s.released.notify_one();
        return false;
    }
    return true;
}

bool NamedMutex::Unlock() {
    Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.levels == 0 || s.owner != CurrentThreadId()) return false;
    // The file is unlocked before another thread can claim the record. Done later, it would drop
    // the lock that thread had taken through the same descriptor.
    if (--s.levels == 0) {
        ::flock(s.fd.get(), LOCK_UN);
        s.owner = 0;
        s.released.notify_one();
    }
    return true;
}

} // namespace qm
