/*
 * Checks that groups of still running threads, handed over with the object that owns them, are
 * kept alive until their last thread has ended. Gates let a test end the threads one by one, and a
 * flag set by the owner's destructor shows the moment of freeing. Both FreeEnded and Wait are
 * expected to free finished groups.
 */
#include "foundation/threads/OutlivingWorkers.h"

#include "platform/Event.h"
#include "platform/Wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Threads that run until the test lets each of them end, and say when the
// object that holds them is freed.
struct HeldThreads {
    HeldThreads(size_t count, bool* freed) : freed(freed) {
        for (size_t i = 0; i < count; ++i) {
            gates.push_back(std::make_unique<qm::Event>(qm::EventReset::Manual, false));
            // The thread gets the Event's own address, which stays put when the vector grows.
            qm::Event* gate = gates.back().get();
            threads.push_back(qm::ThreadHandle::Start([gate] { gate->Wait(qm::kInfinite); }));
        }
    }
    ~HeldThreads() {
        // Only once every thread has ended; otherwise a thread would wait on a freed gate.
        for (auto& thread : threads) EXPECT_TRUE(thread->HasEnded());
        *freed = true;
    }
    std::vector<qm::ThreadHandle*> Handles() const {
        std::vector<qm::ThreadHandle*> handles;
        for (const auto& thread : threads) handles.push_back(thread.get());
        return handles;
    }
    void End(size_t i) {
        gates[i]->Set();
        // Returns only when the thread has ended, so a FreeEnded call right after it must count it
        // as ended.
        threads[i]->Wait(qm::kInfinite);
    }

    std::vector<std::unique_ptr<qm::Event>> gates;
    std::vector<std::unique_ptr<qm::ThreadHandle>> threads;
    bool* freed;
};

TEST(OutlivingWorkers, KeepsAGroupUntilEveryThreadOfItHasEnded) {
    COutlivingWorkers outliving;
    bool freed = false;
    auto held = std::make_shared<HeldThreads>(2, &freed);
    // Taken before the move empties held; valid only while the group is kept.
    HeldThreads& threads = *held;
    outliving.Keep(threads.Handles(), std::move(held));
    // Counts threads, not groups: one group of two gives 2.
    EXPECT_EQ(outliving.RunningCount(), 2u);
    EXPECT_FALSE(outliving.Wait(0));

    threads.End(0);
    outliving.FreeEnded();
    EXPECT_FALSE(freed);
    EXPECT_EQ(outliving.RunningCount(), 1u);
    EXPECT_FALSE(outliving.Wait(0));
    EXPECT_FALSE(freed);

    // Opens the gate without waiting for the thread, so the Wait below has to do it.
    threads.gates[1]->Set();
    EXPECT_TRUE(outliving.Wait(qm::kInfinite));
    EXPECT_TRUE(freed);
    EXPECT_EQ(outliving.RunningCount(), 0u);
    EXPECT_TRUE(outliving.Wait(0));
}

TEST(OutlivingWorkers, FreesEachGroupOnceItsOwnThreadsHaveEnded) {
    COutlivingWorkers outliving;
    bool firstFreed = false, secondFreed = false;
    auto first = std::make_shared<HeldThreads>(1, &firstFreed);
    auto second = std::make_shared<HeldThreads>(1, &secondFreed);
    HeldThreads& firstThreads = *first;
    HeldThreads& secondThreads = *second;
    outliving.Keep(firstThreads.Handles(), std::move(first));
    outliving.Keep(secondThreads.Handles(), std::move(second));

    secondThreads.End(0);
    // False because the first group still runs, yet the call frees the second, which has ended.
    EXPECT_FALSE(outliving.Wait(0));
    EXPECT_FALSE(firstFreed);
    EXPECT_TRUE(secondFreed);
    EXPECT_EQ(outliving.RunningCount(), 1u);

    firstThreads.End(0);
    outliving.FreeEnded();
    EXPECT_TRUE(firstFreed);
    EXPECT_EQ(outliving.RunningCount(), 0u);
}

} // namespace
