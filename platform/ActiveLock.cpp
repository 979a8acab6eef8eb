#include "platform/ActiveLock.h"

#include "platform/RunFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <csignal>
#include <thread>

namespace qm {

std::unique_ptr<ActiveLock> ActiveLock::Acquire(const std::string& runFolder, const std::string& name, int* error) {
    if (!PrepareRunFolder(runFolder, error)) return nullptr;
    std::string path = LockFilePath(runFolder, name);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (error) *error = errno;
        return nullptr;
    }
    // A checker holds a shared lock for an instant only; retry briefly so a
    // check at the same moment does not look like a second engine.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return std::unique_ptr<ActiveLock>(new ActiveLock(std::move(fd)));
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (error) *error = errno;
    return nullptr;
}

ActiveLock::~ActiveLock() = default;

bool IsActiveLockHeld(const std::string& runFolder, const std::string& name) {
    UniqueFd fd(::open(LockFilePath(runFolder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno != ENOENT;
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc != 0; // closing the file drops our shared lock
}

bool StopActiveEngine(const std::string& runFolder, const std::string& name) {
    if (!IsActiveLockHeld(runFolder, name)) return false;
    auto pid = ReadPidFile(runFolder);
    return pid && ::kill(pid_t(*pid), SIGTERM) == 0;
}

} // namespace qm
