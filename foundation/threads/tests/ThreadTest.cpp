/*
 * Runs real workers through start-up, loop and shutdown and compares the log of the calls the
 * thread base makes with the expected order. The worker under test overrides the hooks, records
 * each call with the current phase and passes most of them on to the base. A gate can hold it in
 * start-up while a test queues messages and signals. The last group of tests registers a fake
 * connection factory and counts how the base opens, prepares and closes the connection.
 */
#include "foundation/threads/Thread.h"
#include "foundation/threads/ThreadContext.h"

#include "platform/Tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qm::Event;
using qm::EventReset;

// A worker that records what the base calls, optionally held at start-up
// until the test releases it, so that posts and signals land in one batch.
class RecordingThread : public CThread {
public:
    // The stop event becomes handle 0, the one whose signal ends the loop in these tests;
    // AddHandle puts further ones behind it.
    explicit RecordingThread(Event* stop, bool useDatabase = false) {
        m_name = "Recording Thread";
        m_noDatabase = !useDatabase;
        if (stop) m_handles.push_back(stop);
    }
    // Waits here and not in the base, because the running thread still uses the overrides, gate
    // and log_, which are gone once this destructor has finished.
    ~RecordingThread() override {
        if (ThreadHandle()) ThreadHandle()->Wait(qm::kInfinite);
    }

    // Starts open, so start-up passes straight through. A test that wants to hold the worker
    // resets it before Start.
    Event gate{EventReset::Manual, true};
    std::atomic<int> timers{0};

    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    void SetPeriod(uint32_t period) { m_period = period; }
    void AddHandle(qm::Waitable* h) { m_handles.push_back(h); }
    // Gives the worker ten seconds; call it only after Start.
    bool Ended() { return ThreadHandle()->Wait(10000); }

protected:
    bool OnStartup() override {
        // The base start-up and its log entry come before the gate, so a held worker has already
        // logged its first line.
        bool ok = CThread::OnStartup();
        Record(std::string("startup ") + (ok ? "ok" : "failed") + " " + CurrentThreadContext().phase);
        gate.Wait(qm::kInfinite);
        return ok;
    }
    bool OnMessage(const qm::ThreadMessage& m) override {
        Record("message " + std::to_string(m.message));
        return CThread::OnMessage(m);
    }
    bool OnHandleSignalled(int index) override {
        Record("handle " + std::to_string(index) + " " + CurrentThreadContext().phase);
        // A manual-reset event stays signalled, so without the reset the next wait would report it
        // again. Handle 0 is left set because it is the stop event. The cast holds as long as
        // tests add only Events.
        if (index > 0) static_cast<Event*>(m_handles[size_t(index)])->Reset();
        return CThread::OnHandleSignalled(index);
    }
    void OnTimer() override { ++timers; }
    void OnShutdown() override {
        Record(std::string("shutdown ") + CurrentThreadContext().phase);
        CThread::OnShutdown();
    }

private:
    void Record(const std::string& s) {
        // The worker appends while the test thread may be reading through Log().
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(s);
    }
    std::mutex mutex_;
    std::vector<std::string> log_;
};

using Log = std::vector<std::string>;

TEST(CThread, StopEventAlreadySetRunsStartupOneStepAndShutdown) {
    Event stop(EventReset::Manual, true);
    RecordingThread worker(&stop);
    ASSERT_EQ(worker.Start(), 0);
    ASSERT_TRUE(worker.Ended());
    EXPECT_EQ(worker.Log(), (Log{"startup ok OnStartup()", "handle 0 Run()", "shutdown OnShutdown()"}));
    EXPECT_EQ(worker.timers, 0);
}

TEST(CThread, QuitEndsTheLoopAfterTheRestOfItsBatch) {
    Event stop(EventReset::Manual, false);
    RecordingThread worker(&stop);
    worker.gate.Reset();
    ASSERT_EQ(worker.Start(), 0); // the queue exists once Start returns
    // All three are queued while the gate is closed, so they form one batch. The quit, logged as
    // 18, must not drop the 1029 behind it.
    for (uint32_t m : {1026u, uint32_t(qm::WM_QUIT), 1029u}) ASSERT_TRUE(qm::PostThreadMessage(worker.ThreadId(), m));
    worker.gate.Set();
    ASSERT_TRUE(worker.Ended());
    EXPECT_EQ(worker.Log(),
              (Log{"startup ok OnStartup()", "message 1026", "message 18", "message 1029", "shutdown OnShutdown()"}));
    // The thread has ended, so its id no longer takes messages.
    EXPECT_FALSE(qm::PostThreadMessage(worker.ThreadId(), 1026));
}

TEST(CThread, LowestSignalledHandleIsHandledFirst) {
    Event stop(EventReset::Manual, false), first(EventReset::Manual, false), second(EventReset::Manual, false);
    RecordingThread worker(&stop);
    worker.AddHandle(&first);
    worker.AddHandle(&second);
    worker.gate.Reset();
    ASSERT_EQ(worker.Start(), 0);
    // Set in the reverse of the expected order, so the log shows that the index decides and not
    // the time of the signal.
    second.Set();
    first.Set();
    ASSERT_TRUE(qm::PostThreadMessage(worker.ThreadId(), 1027));
    worker.gate.Set();
    while (worker.Log().size() < 4) std::this_thread::sleep_for(1ms);
    // Only after four log entries: as the lowest index, the stop event would otherwise be handled
    // before the others and end the loop.
    stop.Set();
    ASSERT_TRUE(worker.Ended());
    EXPECT_EQ(worker.Log(), (Log{"startup ok OnStartup()", "handle 1 Run()", "handle 2 Run()", "message 1027",
                                 "handle 0 Run()", "shutdown OnShutdown()"}));
}

TEST(CThread, TimerStillRunsUnderASteadyStreamOfMessages) {
    Event stop(EventReset::Manual, false);
    RecordingThread worker(&stop);
    worker.SetPeriod(30);
    ASSERT_EQ(worker.Start(), 0);
    // Every wait ends with a message, never with a time-out: only the
    // elapsed-period check can run the timer.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (worker.timers < 3 && std::chrono::steady_clock::now() < deadline) {
        qm::PostThreadMessage(worker.ThreadId(), 1026);
        std::this_thread::sleep_for(1ms);
    }
    stop.Set();
    ASSERT_TRUE(worker.Ended());
    EXPECT_GE(worker.timers, 3);
}

// An infinite period never fires, also when the tick wraps meanwhile; a
// finite one keeps firing across the wrap.
TEST(CThread, PeriodsAcrossTheTickWrap) {
    // The offset is cleared first so that TickCount() below reads the plain tick. With a tick of
    // 5000 the new offset is 4294962196, which puts the tick at 4294967196, 100 short of the wrap.
    qm::SetTickOffsetForTesting(0);
    qm::SetTickOffsetForTesting(0u - qm::TickCount() - 100); // wraps in 100 ms
    Event stop(EventReset::Manual, false);
    RecordingThread never(&stop), often(&stop);
    often.SetPeriod(20);
    ASSERT_EQ(never.Start(), 0);
    ASSERT_EQ(often.Start(), 0);
    uint32_t start = qm::TickCount();
    // The unsigned difference stays right across the wrap: about 100 ms of the 300 lie before it
    // and 200 after.
    while (qm::TickCount() - start < 300) {
        // Keeps waking the worker with the infinite period, so that it has chances to fire wrongly
        // on both sides of the wrap.
        qm::PostThreadMessage(never.ThreadId(), 1026);
        std::this_thread::sleep_for(2ms);
    }
    int oftenBeforeWrapEnd = often.timers;
    while (often.timers <= oftenBeforeWrapEnd) std::this_thread::sleep_for(2ms); // still firing after the wrap
    stop.Set();
    ASSERT_TRUE(never.Ended());
    ASSERT_TRUE(often.Ended());
    EXPECT_EQ(never.timers, 0);
    // Put back only after both workers have ended, so neither sees the tick jump.
    qm::SetTickOffsetForTesting(0);
}

// A stand-in connection that counts what the thread base does with it.
struct FakeDatabaseCounters {
    // Atomic because the worker's thread counts and the test reads. connects is a plain bool:
    // tests set it before the worker starts.
    std::atomic<int> opened{0}, accountApplied{0}, closed{0};
    bool connects = true;
};
// Shared by all fakes, since a test never gets hold of the connection its worker creates.
FakeDatabaseCounters counters;

class FakeDatabase : public CThreadDatabase {
public:
    bool Open() override {
        ++counters.opened;
        connected_ = counters.connects;
        return connected_;
    }
    bool IsConnected() const override { return connected_; }
    void Close() override {
        ++counters.closed;
        connected_ = false;
    }
    void ApplyThreadAccount() override { ++counters.accountApplied; }

private:
    bool connected_ = false;
};

class CThreadDatabaseSeam : public ::testing::Test {
protected:
    void SetUp() override {
        counters.opened = counters.accountApplied = counters.closed = 0;
        counters.connects = true;
    }
    // The factory is process-wide and would otherwise stay registered for later tests.
    void TearDown() override { RegisterThreadDatabaseFactory(nullptr); }
    static void UseFake() {
        RegisterThreadDatabaseFactory([] { return std::make_unique<FakeDatabase>(); });
    }
};

TEST_F(CThreadDatabaseSeam, OpensAtStartAndClosesAtStop) {
    UseFake();
    Event stop(EventReset::Manual, true);
    RecordingThread worker(&stop, /*useDatabase=*/true);
    ASSERT_EQ(worker.Start(), 0);
    ASSERT_TRUE(worker.Ended());
    EXPECT_EQ(counters.opened, 1);
    EXPECT_EQ(counters.accountApplied, 1);
    EXPECT_EQ(counters.closed, 1);
    EXPECT_EQ(worker.Log().front(), "startup ok OnStartup()");
}

TEST_F(CThreadDatabaseSeam, NoDatabaseFlagNeverTouchesIt) {
    UseFake();
    Event stop(EventReset::Manual, true);
    RecordingThread worker(&stop, /*useDatabase=*/false);
    ASSERT_EQ(worker.Start(), 0);
    ASSERT_TRUE(worker.Ended());
    EXPECT_EQ(counters.opened + counters.accountApplied + counters.closed, 0);
}

TEST_F(CThreadDatabaseSeam, StartupFailsWithoutAConnection) {
    struct Case {
        bool registerFake;
        bool connects;
    };
    for (Case c : {Case{false, true}, Case{true, false}}) {
        if (c.registerFake)
            UseFake();
        else
            RegisterThreadDatabaseFactory(nullptr);
        counters.connects = c.connects;
        Event stop(EventReset::Manual, false);
        RecordingThread worker(&stop, /*useDatabase=*/true);
        ASSERT_EQ(worker.Start(), 0);
        ASSERT_TRUE(worker.Ended()); // never entered the loop although stop is not set
        // Shutdown runs even after a failed start-up, so OnShutdown must cope with a connection
        // that never opened.
        EXPECT_EQ(worker.Log(), (Log{"startup failed OnStartup()", "shutdown OnShutdown()"}));
    }
}

} // namespace
