#include "platform/UniqueFd.h"

#include <unistd.h>

namespace qm {

void UniqueFd::reset(int fd) noexcept {
    const int old = fd_;
    fd_ = fd < 0 ? -1 : fd;
    // Linux releases the descriptor even when close fails or is
    // interrupted, so it is never retried (that could close a reused one).
    if (old >= 0 && old != fd_) ::close(old);
}

} // namespace qm
