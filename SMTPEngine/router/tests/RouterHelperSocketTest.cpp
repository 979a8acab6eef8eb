// The router runs the batch filter's helper sockets in its own wait: to
// their end against a real SMTP server, and no further once it is stopped.
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "database/directory/AuthServers.h"
#include "platform/Event.h"
#include "platform/ThreadMessages.h"
#include "screening/verify/VrfySocket.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace {

using namespace routertest;

// Calls CRouterThread::RunHelperSocket straight from the test's thread, without the router's own
// loop. One test lets a logon check run to its end against a Python SMTP server, the other ends
// the wait through the stop event or WM_QUIT while the peer stays silent. The class opens up
// m_running, which a test sets before the call and reads after it to see whether the loop would go
// on. Besides that flag the tests share stop_ and the message queue of the current thread, which
// must exist before anything is posted to it.
class StoppableRouter : public CRouterThread {
public:
    explicit StoppableRouter(qm::Waitable* stop) : CRouterThread(stop, nullptr, RouterServices()) {}
    bool LoopGoesOn() const { return m_running; }
    void SetLoopRunning() { m_running = true; }
};

class RouterHelperSocketTest : public RouterDbTest {
protected:
    // Stores a logon server record and returns the id WriteAuthServer filled in. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    int64_t NewSource() {
        AuthServerRecord record;
        record.Name = "router-source";
        record.Host = "127.0.0.1";
        record.type = 2;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(db_, record, id)) << db_.LastError();
        return id;
    }
    // Declared before router_, which takes its address, and manual, so once set it stays set until
    // Reset.
    qm::Event stop_{qm::EventReset::Manual, false};
    StoppableRouter router_{&stop_};
};

TEST_F(RouterHelperSocketTest, VerificationSocketRunsToItsEndAgainstAiosmtpd) {
    qmtest::ChildProcess peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/auth_smtpd.py";
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, "login", "tim", "Router-Test-1"}) &&
                peer.WaitForOutput("READY "))
        << "python3-aiosmtpd (scripts/setup.sh) did not start: " << peer.Output();
    // The port follows "READY ", which is 6 characters long: "READY 2525" gives 2525, as atoi
    // stops at the first character that is no digit.
    const int port = std::atoi(peer.Output().c_str() + peer.Output().find("READY ") + 6);

    CVrfySocket socket;
    // Socket and router are given the same running flag, which must read 0 once the socket has
    // ended.
    socket.Prepare(0, &db_, true, &router_.HelperRunningFlag(false), NewSource(), "quillmere.test");
    socket.SetHeloName("gateway.quillmere.test");
    MailServerRecord server;
    server.Server = "127.0.0.1";
    server.smtpport = int16_t(port);
    ASSERT_TRUE(socket.StartLogonCheck(server, "tim", "Router-Test-1"));
    // A message other than WM_QUIT is handled on the way and ends nothing.
    qm::EnsureMessageQueue();
    qm::PostThreadMessage(qm::CurrentThreadId(), qm::WM_USER);
    router_.SetLoopRunning();
    // True means the socket came to its own end; a stopped wait returns false, as the next test
    // shows.
    EXPECT_TRUE(router_.RunHelperSocket(socket, false));
    EXPECT_TRUE(socket.Accepted());
    qm::ThreadMessage left;
    EXPECT_FALSE(qm::PeekThreadMessage(left, false));
    EXPECT_EQ(router_.HelperRunningFlag(false), 0);
    EXPECT_TRUE(router_.LoopGoesOn());
    EXPECT_TRUE(peer.WaitForOutputCount("SEEN QUIT", 1)) << peer.Output();
}

TEST_F(RouterHelperSocketTest, ShutdownOrQuitMidwayClosesTheSocketAndEndsTheLoop) {
    struct Case {
        const char* name;
        std::function<void(qm::Event& stop)> end;
    };
    const Case cases[] = {
        {"stop event", [](qm::Event& stop) { stop.Set(); }},
        {"WM_QUIT after another message",
         [](qm::Event&) {
             qm::PostThreadMessage(qm::CurrentThreadId(), qm::WM_USER);
             qm::PostThreadMessage(qm::CurrentThreadId(), qm::WM_QUIT);
         }},
    };
    qm::EnsureMessageQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves the manual event set, which would end the second case before its
        // WM_QUIT counted.
        stop_.Reset();
        std::promise<void> release;
        // Shared, because the peer's lambda captures it by copy and a plain future cannot be
        // copied.
        std::shared_future<void> released = release.get_future().share();
        // The peer accepts and then says nothing, so the wait can end here only through the stop
        // under test.
        qmtest::ScriptedPeer silent([released](qmtest::PeerConnection&) { released.wait(); });
        CEventSocket socket;
        socket.CreateSocketEvent();
        socket.Connect("127.0.0.1", silent.Port());
        // The event or the messages are already pending when the wait begins.
        c.end(stop_);
        router_.SetLoopRunning();
        EXPECT_FALSE(router_.RunHelperSocket(socket, true));
        EXPECT_EQ(socket.SocketHandle(), qm::kNoSocket);
        EXPECT_FALSE(router_.LoopGoesOn());
        // The wait took the messages, as the thread's loop would have.
        qm::ThreadMessage left;
        EXPECT_FALSE(qm::PeekThreadMessage(left, false));
        // Lets the peer's script return before silent is destroyed at the end of the loop body.
        release.set_value();
    }
}

} // namespace
