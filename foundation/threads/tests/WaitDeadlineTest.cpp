/*
 * Checks the time left of a deadline against a clock the test sets by hand, with a table of
 * time-outs and readings.
 */
#include "foundation/threads/WaitDeadline.h"

#include <gtest/gtest.h>

namespace {

uint32_t g_deadlineNow = 0;
uint32_t DeadlineTestClock() { return g_deadlineNow; }

TEST(WaitDeadline, LeavesWhatTheTimeOutHasNotSpent) {
    struct Case {
        const char* what;
        uint32_t timeoutMs, start, now, left;
    };
    // Across the wrap, 0xC8 - 0xFFFFFF00 is 0x1C8 in 32 bits: 456 ms spent, 544 left.
    const Case cases[] = {
        {"nothing spent", 1000, 0, 0, 1000},
        {"part spent", 1000, 0, 400, 600},
        {"all spent", 1000, 0, 1000, 0},
        {"long past", 1000, 0, 5000, 0},
        {"no time-out", 0, 5, 5, 0},
        {"across the tick's wrap", 1000, 0xFFFFFF00u, 0xC8u, 1000 - 0x1C8},
        {"past, across the wrap", 1000, 0xFFFFFF00u, 0x1000u, 0},
        {"infinite", qm::kInfinite, 0, 0, qm::kInfinite},
        {"infinite never passes", qm::kInfinite, 10, 0xFFFFFFF0u, qm::kInfinite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must precede the constructor, which reads the clock as its start.
        g_deadlineNow = c.start;
        const CWaitDeadline deadline(c.timeoutMs, DeadlineTestClock);
        g_deadlineNow = c.now;
        EXPECT_EQ(deadline.LeftMs(), c.left);
    }
}

} // namespace
