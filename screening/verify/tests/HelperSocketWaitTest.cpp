// The wait that runs a helper socket in its owner's thread.
#include "platform/Event.h"
#include "screening/verify/HelperSocketWait.h"
#include "testsupport/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Connects to a peer and stays busy until it is told otherwise.
class IdleHelper : public CEventSocket {
public:
    // Only the idle time-out case reads this count, to show that OnClose ran exactly once.
    int closes = 0;
    void OnClose(int) override { ++closes; }
};

TEST(HelperSocketWaitTest, EndsOnTheFlagTheStopEventOrAClosedSocket) {
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    // The lambda holds its own copy of the shared future and blocks on it, so a connection gets no
    // answer and no close until the promise is set.
    qmtest::ScriptedPeer peer([finished](qmtest::PeerConnection&) { finished.wait(); }, 3);

    {
        SCOPED_TRACE("the stop event");
        IdleHelper helper;
        helper.CreateSocketEvent();
        helper.Connect("127.0.0.1", peer.Port());
        // Nothing signals this event later, so it has to start out signalled for the wait to end.
        // The false result sets this ending apart from the other two.
        qm::Event stop(qm::EventReset::Manual, true);
        HelperSocketWait wait;
        wait.stop = &stop;
        CSessionLog owner;
        wait.sessionLog = &owner;
        char busy = 1;
        EXPECT_FALSE(RunHelperSocket(helper, busy, wait));
        EXPECT_EQ(helper.ParentLog(), &owner);
        EXPECT_EQ(helper.SocketHandle(), qm::kNoSocket); // CloseSocket ran
        EXPECT_EQ(busy, 1);
    }
    {
        SCOPED_TRACE("the flag already clear");
        IdleHelper helper;
        helper.CreateSocketEvent();
        helper.Connect("127.0.0.1", peer.Port());
        // The flag is clear before the call, yet the socket must still be closed on the way out.
        char busy = 0;
        EXPECT_TRUE(RunHelperSocket(helper, busy));
        EXPECT_EQ(helper.SocketHandle(), qm::kNoSocket);
    }
    {
        SCOPED_TRACE("the idle time-out through the injected clock");
        IdleHelper helper;
        helper.CreateSocketEvent();
        helper.Connect("127.0.0.1", peer.Port());
        HelperSocketWait wait;
        wait.periodMs = 10;
        // Computed afresh at each call, so the clock reads past the time-out even if
        // LastActivity() moves. IdleTimeout() is scaled by 1000: a value of 30 would give 31000
        // past the last activity.
        wait.tick = [&] { return helper.LastActivity() + (helper.IdleTimeout() + 1) * 1000u; };
        char busy = 1;
        EXPECT_TRUE(RunHelperSocket(helper, busy, wait));
        EXPECT_EQ(helper.closes, 1);
        EXPECT_EQ(busy, 1); // this helper never clears it: the closed socket ended the wait
    }
    // This has to stay after the last block. The peer is destroyed before the promise, so a script
    // still waiting then would have nothing to release it.
    done.set_value();
}

} // namespace
