#pragma once
// Runs a helper socket (spam daemon, SMTP verification) inside the calling
// thread: waits on the thread's stop event and the helper's socket event,
// hands socket events to the helper and each quiet period to its
// CheckTimeouts, until the helper clears the busy flag, its socket is
// closed, or the stop event is set. The caller sets the busy flag before it
// starts the helper; afterwards the helper's CloseSocket runs.
#include "foundation/net/EventSocket.h"
#include "platform/Waitable.h"

#include <cstdint>
#include <functional>

struct HelperSocketWait {
    qm::Waitable* stop = nullptr;      // the thread's stop event, if any
    CSessionLog* sessionLog = nullptr; // the owner's log, the helper's parent log while it runs
    uint32_t periodMs = 1000;          // quiet time before CheckTimeouts
    std::function<uint32_t()> tick;    // the clock for CheckTimeouts; TickCount when empty
};

// False when the stop event ended the wait.
bool RunHelperSocket(CEventSocket& helper, const char& busy, const HelperSocketWait& wait = {});
