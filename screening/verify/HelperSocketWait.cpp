/*
 * Drives one helper socket on the calling thread, with the stop event and the socket's event in a
 * single wait.
 */
#include "screening/verify/HelperSocketWait.h"

#include "platform/Socket.h"
#include "platform/Tick.h"
#include "platform/Wait.h"

#include <vector>

bool RunHelperSocket(CEventSocket& helper, const char& busy, const HelperSocketWait& wait) {
    bool stopped = false;
    if (wait.sessionLog) helper.SetParentLog(wait.sessionLog);
    while (busy && helper.SocketHandle() != qm::kNoSocket) {
        std::vector<qm::Waitable*> handles;
        if (wait.stop) handles.push_back(wait.stop);
        // The helper's index is 1 behind a stop event and 0 without one.
        const size_t helperIndex = handles.size();
        handles.push_back(helper.SocketEventHandle());
        const uint32_t result = qm::WaitForAny(handles, false, wait.periodMs);
        if (result == qm::kWaitTimeout) {
            helper.CheckTimeouts(wait.tick ? wait.tick() : qm::TickCount());
        } else if (result == helperIndex) {
            helper.HandleNetworkEvents();
        } else {
            // The stop event, or a wait that cannot go on.
            stopped = result != qm::kWaitFailed;
            break;
        }
    }
    helper.CloseSocket();
    return !stopped;
}
