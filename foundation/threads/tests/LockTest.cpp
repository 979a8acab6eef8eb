/*
 * Checks the scoped guards of the critical section and the reader-writer lock with real threads:
 * levels stay balanced after an early release, readers share, and a writer waits for all of them.
 * The short sleeps give a writer time to get in wrongly. A lock that is never granted shows up as
 * a hang, not as a failed expectation.
 */
#include "foundation/threads/Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(CSingleCrit, ReleasedEarlyIsNotLeftTwice) {
    CCriticalSection section;
    {
        // guard takes the first level and nested the second. The first Unlock gives the second
        // back, the next changes nothing, and Lock takes it again for the destructor to leave.
        CSingleCrit guard(section);
        CSingleCrit nested(section); // recursive for the owning thread
        nested.Unlock();
        nested.Unlock(); // no second leave
        nested.Lock();
    }
    bool otherGotIt = false;
    // Another thread has to try: this one could enter again even if it still held a level.
    std::thread([&] {
        CSingleCrit guard(section); // would hang if a level had been left held
        otherGotIt = true;
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(CRWLock, ReadersShareAndAWriterWaitsForBoth) {
    CRWLock lock;
    std::atomic<bool> writerIn{false};
    auto firstReader = std::make_unique<CSingleReadLock>(lock);
    std::unique_ptr<CSingleReadLock> secondReader;
    // The guard outlives the thread that took it and is released by the main thread further down.
    std::thread([&] { secondReader = std::make_unique<CSingleReadLock>(lock); }).join(); // shares at once

    std::thread writer([&] {
        CSingleWriteLock guard(lock);
        writerIn = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writerIn);
    firstReader.reset();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writerIn);
    secondReader.reset();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST(CRWLock, NestedReadWhileAWriterWaitsDoesNotDeadlock) {
    CRWLock lock;
    std::atomic<bool> writerDone{false};
    auto outer = std::make_unique<CSingleReadLock>(lock);
    std::thread writer([&] {
        CSingleWriteLock guard(lock);
        writerDone = true;
    });
    std::this_thread::sleep_for(20ms); // let the writer start waiting
    {
        // If the waiting writer barred this read, the writer would wait for outer and this thread
        // for the writer.
        CSingleReadLock inner(lock);
        EXPECT_FALSE(writerDone);
    }
    EXPECT_FALSE(writerDone);
    outer.reset();
    writer.join();
    EXPECT_TRUE(writerDone);
}

// Readers (taking the lock twice, nested) and writers hammer one lock; the
// counters inside must never show a writer together with anyone else.
TEST(CRWLock, StressNeverLetsAWriterInWithOthers) {
    CRWLock lock;
    std::atomic<int> readersInside{0}, writersInside{0};
    std::atomic<int> violations{0};
    long sharedValue = 0; // written only under the write lock: TSan checks it
    constexpr int kReaders = 4, kWriters = 2, kRounds = 1500;

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            long seen = 0;
            for (int i = 0; i < kRounds; ++i) {
                CSingleReadLock outer(lock);
                ++readersInside;
                if (writersInside != 0) ++violations;
                {
                    CSingleReadLock nested(lock);
                    seen += sharedValue;
                    if (writersInside != 0) ++violations;
                }
                --readersInside;
            }
            EXPECT_GE(seen, 0);
        });
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 3; ++i) {
                CSingleWriteLock guard(lock);
                // The increment is atomic, so of two writers inside together the later one sees 2.
                if (++writersInside != 1 || readersInside != 0) ++violations;
                ++sharedValue;
                --writersInside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations, 0);
    // 2 * (1500 / 3) = 1000; a lost update would leave less.
    EXPECT_EQ(sharedValue, kWriters * (kRounds / 3));
}

} // namespace
