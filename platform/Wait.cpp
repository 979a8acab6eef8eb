/*
 * Waits with poll on the descriptors of all listed objects and, if asked, on the thread's message
 * queue. Each round collects descriptors and interests afresh, polls for the time left, then
 * offers the results to the objects in list order until one accepts. If none does, the loop polls
 * again until the time-out has passed.
 */
#include "platform/Wait.h"

#include "platform/ThreadMessages.h"

#include <poll.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace qm {

// Interest and result bits go to and from poll untranslated, so the values must match.
static_assert(kWaitReadable == POLLIN && kWaitWritable == POLLOUT && kWaitError == POLLERR && kWaitHangup == POLLHUP);

namespace {
// Its own clock: a wait must not be disturbed by the tick's test offset.
uint64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
} // namespace

uint32_t WaitForAny(std::span<Waitable* const> handles, bool withMessages, uint32_t timeoutMs) {
    if (handles.size() > kMaxWaitObjects) return kWaitFailed;
    for (Waitable* h : handles)
        if (!h) return kWaitFailed;

    const auto start = std::chrono::steady_clock::now();
    pollfd fds[kMaxWaitObjects + 1];
    const size_t n = handles.size() + (withMessages ? 1 : 0);
    for (;;) {
        // An object without a descriptor gives -1, which poll skips, so its place in the list and
        // the other indexes stay unchanged.
        for (size_t i = 0; i < handles.size(); ++i)
            fds[i] = pollfd{handles[i]->WaitFd(), handles[i]->WaitInterest(), 0};
        if (withMessages) fds[handles.size()] = pollfd{detail::MessageQueueFd(), POLLIN, 0};

        int wait = -1;
        if (timeoutMs != kInfinite) {
            // With a time-out of 500 and 120 ms gone, 380 remain. A time-out of 0 still polls
            // once, and a remainder above INT_MAX is waited for in several rounds.
            uint64_t elapsed = ElapsedMs(start);
            uint64_t left = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
            wait = left > uint32_t(INT_MAX) ? INT_MAX : int(left);
        }
        int ready = ::poll(fds, nfds_t(n), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        for (size_t i = 0; i < n && ready > 0; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].revents & POLLNVAL) return kWaitFailed;
            if (i < handles.size()) {
                if (handles[i]->TryAcquire(fds[i].revents)) return uint32_t(i);
            } else if (detail::MessageQueueHasMessages()) {
                // The message stays queued; the caller has to take it, or the next wait returns at
                // once.
                return uint32_t(i);
            }
        }
        // Nothing signalled: a time-out, or a spurious readiness (another
        // waiter took an auto-reset event); then wait for the time left.
        if (timeoutMs != kInfinite && ElapsedMs(start) >= timeoutMs) return kWaitTimeout;
    }
}

uint32_t WaitForOne(Waitable& handle, uint32_t timeoutMs) {
    Waitable* list[] = {&handle};
    return WaitForAny(list, false, timeoutMs);
}

} // namespace qm
