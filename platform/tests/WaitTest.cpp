/*
 * Exercises waits on several objects, thread handles, per-thread message queues and the wrapping
 * tick count. Waits whose outcome should already be settled use a timeout of 0, so the result
 * shows the state at that moment; kInfinite stands where another thread has to act first. Manual
 * events fix the order of steps between two threads.
 */
#include "platform/Event.h"
#include "platform/ThreadHandle.h"
#include "platform/ThreadMessages.h"
#include "platform/Tick.h"
#include "platform/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using namespace qm;

// Results are positions in the list, and the message queue is reported as one past the last entry,
// so 3 for these three events.
TEST(Wait, LowestSignalledIndexFirstAndMessagesLast) {
    Event a(EventReset::Manual, false), b(EventReset::Auto, false), c(EventReset::Manual, false);
    std::vector<Waitable*> list{&a, &b, &c};
    EnsureMessageQueue();
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_USER + 2));
    c.Set();
    b.Set();
    EXPECT_EQ(WaitForAny(list, true, 0), 1u); // b wins over c and the message, and resets
    EXPECT_FALSE(b.IsSet());
    EXPECT_EQ(WaitForAny(list, true, 0), 2u); // c is manual: stays set
    EXPECT_EQ(WaitForAny(list, true, 0), 2u);
    c.Reset();
    EXPECT_EQ(WaitForAny(list, true, 0), 3u); // then the message queue
    // With messages switched off the queued one does not count, yet it stays queued for the peek
    // below.
    EXPECT_EQ(WaitForAny(list, false, 0), kWaitTimeout);
    ThreadMessage m;
    ASSERT_TRUE(PeekThreadMessage(m, true));
    EXPECT_EQ(m.message, WM_USER + 2);
    EXPECT_EQ(WaitForAny(list, true, 10), kWaitTimeout);
    a.Set();
    EXPECT_EQ(WaitForAny(list, true, kInfinite), 0u);
}

TEST(Wait, RefusesBadLists) {
    std::vector<Waitable*> tooMany;
    std::vector<std::unique_ptr<Event>> events;
    for (size_t i = 0; i <= kMaxWaitObjects; ++i) {
        events.push_back(std::make_unique<Event>(EventReset::Manual, true));
        tooMany.push_back(events.back().get());
    }
    EXPECT_EQ(WaitForAny(tooMany, false, 0), kWaitFailed);
    tooMany.pop_back(); // 63 is allowed
    EXPECT_EQ(WaitForAny(tooMany, true, 0), 0u);
    // The first event is set, so a scan that stopped at the first signalled entry would return 0;
    // the failure shows that the null is noticed all the same.
    std::vector<Waitable*> withNull{events[0].get(), nullptr};
    EXPECT_EQ(WaitForAny(withNull, false, 0), kWaitFailed);
}

TEST(Wait, AutoResetEventReleasesOneWaiterPerSet) {
    Event work(EventReset::Auto, false), stop(EventReset::Manual, false);
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<ThreadHandle>> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(ThreadHandle::Start([&] {
            // stop comes first so that it outranks work: once it is set the result is 0 and the
            // loop ends.
            std::vector<Waitable*> list{&stop, &work};
            while (WaitForAny(list, false, kInfinite) == 1) ++woken;
        }));
    for (int i = 0; i < 100; ++i) {
        // Waiting until the event is taken keeps two sets from merging into one wake-up, which
        // would leave the total below 100.
        work.Set();
        while (work.IsSet()) std::this_thread::yield(); // taken by exactly one waiter
    }
    stop.Set();
    // The threads use this function's locals by reference, so they must end before it returns and
    // before the count is read.
    for (auto& t : threads) EXPECT_TRUE(t->Wait(kInfinite));
    EXPECT_EQ(woken.load(), 100);
}

TEST(ThreadHandle, SignalledWhenTheThreadEndsAndItsQueueGoes) {
    Event go(EventReset::Manual, false), queueReady(EventReset::Manual, false);
    auto thread = ThreadHandle::Start([&] {
        EnsureMessageQueue();
        queueReady.Set();
        go.Wait(kInfinite);
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(queueReady.Wait(kInfinite));
    EXPECT_FALSE(thread->HasEnded());
    EXPECT_TRUE(PostThreadMessage(thread->Id(), WM_USER));
    EXPECT_EQ(WaitForOne(*thread, 0), kWaitTimeout);
    go.Set();
    EXPECT_EQ(WaitForOne(*thread, kInfinite), 0u);
    EXPECT_EQ(WaitForOne(*thread, 0), 0u); // stays signalled
    EXPECT_FALSE(PostThreadMessage(thread->Id(), WM_USER));
}

TEST(ThreadMessages, PostingNeedsAQueueAndKeepsOrder) {
    Event posted(EventReset::Manual, false), queueReady(EventReset::Manual, false);
    std::vector<uint32_t> seen;
    auto thread = ThreadHandle::Start([&] {
        ThreadMessage none;
        EXPECT_FALSE(PeekThreadMessage(none, false));
        EnsureMessageQueue();
        queueReady.Set();
        posted.Wait(kInfinite);
        ThreadMessage m;
        while (PeekThreadMessage(m, true)) {
            seen.push_back(m.message);
            EXPECT_EQ(m.wParam, uintptr_t(m.message) * 2);
            EXPECT_EQ(m.lParam, -intptr_t(m.message));
        }
    });
    ASSERT_TRUE(queueReady.Wait(kInfinite));
    EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_USER));
    for (uint32_t msg : {1026u, 1027u, uint32_t(WM_QUIT)})
        ASSERT_TRUE(PostThreadMessage(thread->Id(), msg, msg * 2, -intptr_t(msg)));
    posted.Set();
    // seen has no lock: the thread fills it, and it is read here only after that thread has ended.
    thread->Wait(kInfinite);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1026u, 1027u, WM_QUIT}));
}

TEST(Tick, UnsignedDifferenceSurvivesTheWrap) {
    SetTickOffsetForTesting(0);
    uint32_t plain = TickCount();
    // With plain at 5000 the offset becomes -5100 modulo 2^32, so the count reads about
    // 4294967196. After 150 ms it has wrapped to about 50, and the unsigned difference is still
    // 150.
    SetTickOffsetForTesting(0u - plain - 100); // 100 ms before the wrap
    uint32_t before = TickCount();
    Event never(EventReset::Manual, false);
    never.Wait(150);
    uint32_t after = TickCount();
    EXPECT_LT(after, before); // wrapped
    EXPECT_GE(uint32_t(after - before), 150u);
    // The offset outlives the test, so it is put back for the others.
    SetTickOffsetForTesting(0);
}

} // namespace

namespace {

TEST(ThreadMessages, TakeAllTakesOneBatch) {
    using namespace qm;
    EnsureMessageQueue();
    for (uint32_t m = 1; m <= 3; ++m) ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_USER + m));
    auto batch = TakeThreadMessages();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[2].message, WM_USER + 3);
    EXPECT_TRUE(TakeThreadMessages().empty());
    std::vector<Waitable*> none;
    EXPECT_EQ(WaitForAny(none, true, 0), kWaitTimeout); // the queue's signal went with the batch
}

} // namespace
