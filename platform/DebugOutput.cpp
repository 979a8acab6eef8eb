#include "platform/DebugOutput.h"

#include <unistd.h>
#include <cerrno>

namespace qm {

void DebugOutput(std::string_view text) {
    // One write per call keeps lines of different threads apart.
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(size_t(n));
    }
}

} // namespace qm
