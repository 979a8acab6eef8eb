#include <gtest/gtest.h>

#include "foundation/net/IOCConnectionSet.h"
#include "foundation/net/IOCThread.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "foundation/threads/Lock.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "testsupport/IocHarness.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// A worker inside a connection may wait for the thread that removes other
// connections (a page waits for the engine, which deletes closed ones). The
// order is set with latches; the bound below only ends a wait that would
// otherwise never end, and such a wait fails the test.
namespace {

constexpr uint32_t kStuckMs = 5000;

// A second completion for a connection, handled only by WaitingConnection.
qm::IoRequest g_probe{77};

// Set on the thread that removes connections.
thread_local bool t_remover = false;

// Signals who is about to wait for a connection's lock.
class ObservedSet : public CIOCConnectionSet {
public:
    std::atomic<bool> watchWorkers{false};
    qm::Event workerWaits{qm::EventReset::Manual, false};
    qm::Event removerWaits{qm::EventReset::Manual, false};

protected:
    void EnterConnectionLock(CIOCSocket* connection) override {
        if (t_remover)
            removerWaits.Set();
        else if (watchWorkers)
            workerWaits.Set();
        CIOCConnectionSet::EnterConnectionLock(connection);
    }
};

// What a WaitingConnection did; it outlives the connection.
struct Witness {
    qm::Event entered{qm::EventReset::Manual, false};
    qm::Event answer{qm::EventReset::Manual, false};
    qm::Event deleted{qm::EventReset::Manual, false};
    qm::Event probed{qm::EventReset::Manual, false};
    qm::Event handled{qm::EventReset::Manual, false}; // the read handler has stored `answered`
    std::atomic<bool> answered{false};
    std::atomic<int> probes{0};
};

// Its read handler waits, inside the connection's lock, for an answer from
// the removing thread.
class WaitingConnection : public CIOCSocket {
public:
    WaitingConnection(qm::UniqueFd socket, Witness& witness) : CIOCSocket(std::move(socket)), witness_(witness) {}
    ~WaitingConnection() override { witness_.deleted.Set(); }

    void OnReadComplete(int fill) override {
        CIOCSocket::OnReadComplete(fill);
        witness_.entered.Set();
        witness_.answered = witness_.answer.Wait(kStuckMs);
        witness_.handled.Set();
    }
    void OnIoComplete(int bytes, int operation) override {
        if (operation != g_probe.operation) return CIOCSocket::OnIoComplete(bytes, operation);
        ++witness_.probes;
        witness_.probed.Set();
    }

private:
    Witness& witness_;
};

// Two workers on one port serving an observed set.
struct TwoWorkers {
    qm::SocketCompletionPort port;
    ObservedSet set;
    std::vector<std::unique_ptr<CIOCThread>> workers;

    TwoWorkers() {
        for (int i = 0; i < 2; ++i) {
            auto worker = qmtest::NewIocWorker(port, set);
            EXPECT_TRUE(worker->Start());
            workers.push_back(std::move(worker));
        }
    }
    ~TwoWorkers() {
        for (size_t i = 0; i < workers.size(); ++i) CIOCThread::PostQuit(port);
        for (auto& worker : workers) EXPECT_TRUE(worker->m_threadHandle->Wait(10000));
        port.Close();
        set.DeleteAll();
    }

    // A served connection whose handler is busy (waiting for its answer)
    // and a second completion for it on the other worker, which is about to
    // wait for the busy connection's lock.
    WaitingConnection* BusyWithWaitingWorker(qmtest::LoopbackPair& pair, Witness& witness) {
        auto* busy = new WaitingConnection(std::move(pair.accepted), witness);
        set.Add(busy);
        {
            CSingleCrit guard(busy->ConnectionLock());
            busy->BindToPort(port);
            busy->IssueRead();
        }
        qm::SendBytes(pair.client.get(), "x", 1, nullptr);
        if (!witness.entered.Wait(kStuckMs)) return nullptr;
        set.watchWorkers = true;
        port.Post(1, busy, &g_probe);
        if (!set.workerWaits.Wait(kStuckMs)) return nullptr;
        return busy;
    }
};

TEST(IOCConnectionSetTest, WorkerWaitingForABusyConnectionLeavesTheSetFree) {
    Witness witness; // outlives the pool, which deletes what is left
    TwoWorkers pool;
    qmtest::LoopbackPair a, b;
    ASSERT_TRUE(a.accepted && b.accepted);
    WaitingConnection* busy = pool.BusyWithWaitingWorker(a, witness);
    ASSERT_NE(busy, nullptr);
    auto* other = new CIOCSocket(std::move(b.accepted));
    pool.set.Add(other);

    std::thread remover([&] {
        t_remover = true;
        pool.set.RemoveAndDelete(other);
        witness.answer.Set();
    });
    remover.join();

    // The answer reaches the busy handler on its own worker; read its verdict once stored.
    ASSERT_TRUE(witness.handled.Wait(2 * kStuckMs));
    EXPECT_TRUE(witness.answered) << "the removal waited for the set while a worker waited for a connection";
    EXPECT_FALSE(pool.set.Contains(other));
    EXPECT_TRUE(pool.set.Contains(busy));
    // The waiting worker still handles its completion once the lock is free.
    EXPECT_TRUE(witness.probed.Wait(kStuckMs));
    EXPECT_EQ(witness.probes, 1);
}

TEST(IOCConnectionSetTest, RemovalWhileAWorkerWaitsDropsItsCompletionAndDeletesAfterIt) {
    Witness witness; // outlives the pool, which deletes what is left
    TwoWorkers pool;
    qmtest::LoopbackPair a;
    ASSERT_TRUE(a.accepted);
    WaitingConnection* busy = pool.BusyWithWaitingWorker(a, witness);
    ASSERT_NE(busy, nullptr);

    std::thread remover([&] {
        t_remover = true;
        pool.set.RemoveAndDelete(busy);
    });
    // The removal has taken it out of the set and waits for the handler.
    EXPECT_TRUE(pool.set.removerWaits.Wait(kStuckMs));
    EXPECT_FALSE(pool.set.Contains(busy));
    witness.answer.Set();
    remover.join();

    EXPECT_TRUE(witness.answered);
    EXPECT_TRUE(witness.deleted.IsSet());
    // The worker that waited found it gone and left it untouched (ASan
    // reports a use after the delete).
    EXPECT_EQ(witness.probes, 0);
    EXPECT_EQ(pool.set.Size(), 0u);
}

} // namespace
