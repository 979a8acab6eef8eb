/*
 * Backs the clock interface with the machine's time through one shared, stateless object, and
 * reads a filesystem's free space.
 */
#include "services/MaintenanceClock.h"

#include <sys/statvfs.h>

namespace {
class SystemClock : public IMaintenanceClock {
public:
    qm::SystemTime LocalNow() const override { return qm::CurrentLocalTime(); }
    qm::SystemTime UtcNow() const override { return qm::CurrentUtcTime(); }
};
} // namespace

const IMaintenanceClock& SystemMaintenanceClock() {
    static const SystemClock clock;
    return clock;
}

bool StatvfsFreeBytes(const std::string& path, uint64_t& freeBytes) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return false;
    // Both factors are widened first, so the product is formed in 64 bits.
    freeBytes = uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
    return true;
}
