// The send pool with real send threads: each one's end message, handled as
// the engine handles it, gives its place back, so a small pool keeps
// delivering batch after batch.
#include "SMTPEngine/service/WorkerPools.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

namespace deliverytest {
namespace {

class SendPoolTest : public DeliveryTest {};

TEST_F(SendPoolTest, EndedSendThreadsGiveTheirPlaceBack) {
    const std::string address = OwnAddress(94);
    Sink sink(address, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    AddServer(505, address, 25);
    // Two places: without the end messages the third batch would find the
    // pool full of ended threads and stay queued.
    const std::string poolBefore = GlobalSettings("Domain").GetString("SendThreadPool");
    Setting("Domain", "SendThreadPool", "2");

    qm::EnsureMessageQueue();
    const uint32_t self = qm::CurrentThreadId();
    CWorkerPools* poolsOf = nullptr;
    CWorkerPools pools(
        &shutdown_,
        [&poolsOf, self, this](const std::string& key, qm::Waitable* stop) {
            auto thread = std::make_unique<CSendThread>(key, stop, messages_, dueMessages_);
            thread->SetKeyRelease([&poolsOf](const std::string& released) { poolsOf->ReleaseSendKey(released); });
            thread->SetEngineThread(self);
            return thread;
        },
        nullptr);
    poolsOf = &pools;

    for (int batch = 0; batch < 4; ++batch) {
        SCOPED_TRACE(batch);
        const int64_t id = AddMessage("L:505", "x@own.test", "Subject: b" + std::to_string(batch) + "\r\n\r\nhi\r\n");
        pools.SpawnSendThreads("L:505", 1);
        ASSERT_EQ(pools.SendThreadCount(), 1u);
        // The thread's end message comes to this thread, as it would to the engine.
        bool ended = false;
        while (!ended) {
            ASSERT_EQ(qm::WaitForAny(std::span<qm::Waitable* const>(), true, 120000), 0u);
            for (const qm::ThreadMessage& message : qm::TakeThreadMessages())
                ended = pools.HandleWorkerEnded(message) || ended;
        }
        EXPECT_EQ(pools.SendThreadCount(), 0u);
        EXPECT_EQ(pools.SendKeyCount("L:505"), 0);
        EXPECT_EQ(State(id), kMsgDelivered);
    }
    EXPECT_EQ(sink.Messages().size(), 4u);
    Setting("Domain", "SendThreadPool", poolBefore);
}

} // namespace
} // namespace deliverytest
