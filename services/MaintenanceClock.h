#pragma once
// Where the timer, the maintenance passes and the log archive read the time
// and the free disk space, so that every schedule can be checked without
// waiting for it.
#include "foundation/files/DateTime.h"

#include <cstdint>
#include <functional>
#include <string>

class IMaintenanceClock {
public:
    virtual ~IMaintenanceClock() = default;
    virtual qm::SystemTime LocalNow() const = 0;
    virtual qm::SystemTime UtcNow() const = 0;
};

// The machine's clock.
const IMaintenanceClock& SystemMaintenanceClock();

// Free bytes available to the caller on the filesystem holding `path`;
// false when it cannot be asked.
using FreeSpaceProvider = std::function<bool(const std::string& path, uint64_t& freeBytes)>;
// statvfs: f_bavail x f_frsize.
bool StatvfsFreeBytes(const std::string& path, uint64_t& freeBytes);
