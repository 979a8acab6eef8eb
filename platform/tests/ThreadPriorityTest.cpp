#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

// Each case runs on a thread of its own, so no test thread keeps a changed
// nice value; `increment` is added to the test's own first.
int NiceAfter(int increment, bool yield) {
    int nice = -100;
    std::thread([&] {
        errno = 0;
        if (increment > 0 && ::nice(increment) == -1 && errno != 0) return;
        if (yield && !qm::YieldToIntake()) return;
        nice = qm::CurrentThreadNice();
    }).join();
    return nice;
}

TEST(ThreadPriority, BackgroundWorkGetsTheBackgroundNiceAndNeverRises) {
    // The tests may themselves run with a nice value.
    const int base = qm::CurrentThreadNice();
    const struct {
        const char* what;
        int increment;
        bool yield;
        int nice;
    } cases[] = {
        {"an ordinary thread", 0, false, base},
        {"a yielding thread", 0, true, std::max(base, qm::kBackgroundNice)},
        {"one already lower", 15, true, std::min(base + 15, 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NiceAfter(c.increment, c.yield), c.nice);
    }
}

TEST(ThreadPriority, OnlyTheCallingThreadAndThoseItStartsYield) {
    const int before = qm::CurrentThreadNice();
    int started = -100;
    std::thread([&] {
        ASSERT_TRUE(qm::YieldToIntake());
        std::thread([&] { started = qm::CurrentThreadNice(); }).join();
    }).join();
    EXPECT_EQ(started, std::max(before, qm::kBackgroundNice));
    EXPECT_EQ(qm::CurrentThreadNice(), before);
    std::thread([&] { started = qm::CurrentThreadNice(); }).join();
    EXPECT_EQ(started, before);
}

} // namespace
