#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace {

// Linux keeps a nice value per thread, addressed by the thread's id.
id_t KernelThreadId() { return static_cast<id_t>(::gettid()); }

} // namespace

int CurrentThreadNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, KernelThreadId());
    return errno == 0 ? nice : 0;
}

bool YieldToIntake() {
    if (CurrentThreadNice() >= kBackgroundNice) return true;
    return ::setpriority(PRIO_PROCESS, KernelThreadId(), kBackgroundNice) == 0;
}

} // namespace qm
