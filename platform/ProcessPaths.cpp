/*
 * Reads the /proc/self/exe link; readlink adds no NUL, so its count sets the length.
 */
#include "platform/ProcessPaths.h"

#include <unistd.h>
#include <climits>

namespace qm {

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, size_t(n));
}

} // namespace qm
