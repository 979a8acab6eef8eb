#pragma once
// One wait over a list of objects and, optionally, the calling thread's
// message queue, with a time-out: the Windows wait for several objects.
// When several are signalled, the lowest index wins; the message queue
// counts as the index after the last object.
#include "platform/Waitable.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;   // wait without a time-out
inline constexpr uint32_t kWaitTimeout = 258;       // the time-out passed
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF; // bad list or a failed poll
inline constexpr size_t kMaxWaitObjects = 63;       // with the message queue, 64

// Returns the index of the signalled object, handles.size() when the thread's
// queue holds a message (withMessages), kWaitTimeout, or kWaitFailed (more
// than kMaxWaitObjects objects, a null entry, or a closed descriptor).
uint32_t WaitForAny(std::span<Waitable* const> handles, bool withMessages, uint32_t timeoutMs);

// 0 when signalled, kWaitTimeout or kWaitFailed.
uint32_t WaitForOne(Waitable& handle, uint32_t timeoutMs);

} // namespace qm
