#pragma once
// The 32-bit millisecond tick count: milliseconds of the monotonic clock,
// wrapping to 0 after about 49.7 days. Compare ticks only by unsigned
// subtraction (now - then), which stays right across the wrap.
#include <cstdint>

namespace qm {

uint32_t TickCount();

// Shifts every tick by `offset` (wrapping), so a test can start just before
// the wrap. Process-wide; 0 restores the plain clock.
void SetTickOffsetForTesting(uint32_t offset);

} // namespace qm
