/*
 * Reads the monotonic clock as wrapping 32-bit milliseconds and adds a process-wide offset.
 */
#include "platform/Tick.h"

#include <time.h>
#include <atomic>

namespace qm {

namespace {
std::atomic<uint32_t> tickOffset{0};
}

uint32_t TickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits: 4294967300 ms becomes 4.
    return uint32_t(ms) + tickOffset.load(std::memory_order_relaxed);
}

void SetTickOffsetForTesting(uint32_t offset) { tickOffset.store(offset, std::memory_order_relaxed); }

} // namespace qm
