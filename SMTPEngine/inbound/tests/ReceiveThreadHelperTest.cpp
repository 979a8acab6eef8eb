// The receive thread runs the session's helpers inside its own wait: to
// their end against real peers, once more after the spam daemon dropped the
// connection, and no further when the client goes or the listener stops.
#include "SMTPEngine/inbound/ReceiveThread.h"
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"
#include "platform/Event.h"
#include "screening/spamd/SpamSocket.h"
#include "screening/verify/VrfySocket.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/spamd/tests/SpamdInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

namespace {

using qmtest::PeerConnection;
using qmtest::ScriptedPeer;
using sessiontest::SessionTest;
using sessiontest::TestReceiveThread;

// The tests call a receive thread's helper functions directly on the test's own thread and check
// what each leaves behind. The fixture starts the thread's session on one end of a connected pair
// and keeps the other end as the mail client. A call blocks while the helper socket talks to its
// peer, and its outcome is read from the return value, the output arguments, the socket and the
// thread. Peers that never answer show that the client's leaving or the stop event ends the wait.
class ReceiveThreadHelperTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so without this test the
        // rest would run on a fixture that was not set up.
        if (IsSkipped()) return;
        qm::EnsureMessageQueue();
        thread_.Session().Bind(db_, 0, nullptr);
        thread_.Session().SetReceiveThread(&thread_);
        int server = -1;
        Connect(server, client_);
        // The session owns the server end from here on; the client end stays with the fixture,
        // which closes it in TearDown.
        thread_.Session().StartSession(qm::UniqueFd(server), 2525);
        Read(client_); // the greeting
    }
    void TearDown() override {
        CRemoteSocket& session = thread_.Session();
        // A test may already have ended the session, so it is closed only while still connected.
        if (session.State() == CEventSocket::Connected) session.Close();
        if (client_ >= 0) close(client_);
    }
    static void UseSpamDaemon(int port) {
        CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
        settings.SetBool("LocalSpamD", false);
        settings.SetString("Host", "127.0.0.1");
        settings.SetInt("Port", port);
        settings.MergeChanges();
    }
    static MailServerRecord Server(int port) {
        MailServerRecord server;
        server.Server = "127.0.0.1";
        // The field is signed: port 40000 is stored as -25536, and the same 16 bits read as
        // unsigned give 40000 again.
        server.smtpport = int16_t(port);
        return server;
    }

    // Declared before the thread, which holds its address and so must be destroyed first. Manual
    // reset keeps it set for every later wait.
    qm::Event stop_{qm::EventReset::Manual, false};
    TestReceiveThread thread_{&stop_};
    int client_ = -1;
};

TEST_F(ReceiveThreadHelperTest, AddressChecksRunToTheirEndAgainstAiosmtpd) {
    qmtest::ChildProcess peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/rcpt_smtpd.py";
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, "alice@quillmere.test"}) && peer.WaitForOutput("READY "))
        << "python3-aiosmtpd (scripts/setup.sh) did not start: " << peer.Output();
    // The port follows the six characters of "READY ": from "READY 40123" atoi reads 40123. The
    // assertion above ensures that the marker is there.
    const int port = std::atoi(peer.Output().c_str() + peer.Output().find("READY ") + 6);
    struct Case {
        const char* address;
        bool exists;
    };
    const Case cases[] = {{"alice@quillmere.test", true}, {"bob@quillmere.test", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        CVrfySocket socket;
        // Starts as the opposite of the expected value, so the check fails if the call never
        // writes it.
        bool undetermined = true;
        EXPECT_EQ(thread_.RunAddressCheck(socket, Server(port), c.address, 0, "quillmere.test", undetermined),
                  c.exists);
        EXPECT_FALSE(undetermined);
        EXPECT_FALSE(thread_.Session().HelperRunning());
    }
    // The hosts check: no host is no check; a known sender passes.
    CVrfySocket socket;
    bool undetermined = false;
    EXPECT_FALSE(thread_.RunHostsCheck(socket, {}, "alice@quillmere.test", 0, "quillmere.test", undetermined));
    EXPECT_TRUE(undetermined);
    EXPECT_TRUE(thread_.LoopGoesOn());
    // The session still serves its client afterwards.
    EXPECT_EQ(Say(thread_.Session(), client_, "NOOP"), "250 NOOP completed.\r\n");
}

TEST_F(ReceiveThreadHelperTest, AClientThatLeavesDuringAVerificationEndsTheHelper) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedPeer silent([released](PeerConnection&) { released.wait(); });
    // The client's next command waits unread in the socket; then it goes.
    const std::string command = "RCPT TO:<late@example.com>\r\n";
    send(client_, command.data(), command.size(), 0);
    // Ends only the sending direction, so the descriptor stays valid for TearDown. The end of the
    // stream lies behind the unread command, where a plain read would return bytes first.
    shutdown(client_, SHUT_WR);
    CVrfySocket socket;
    bool undetermined = false;
    thread_.RunAddressCheck(socket, Server(silent.Port()), "slow@example.com", 0, "example.com", undetermined);
    EXPECT_TRUE(undetermined);
    EXPECT_TRUE(thread_.Session().ClosePending());
    EXPECT_EQ(socket.SocketHandle(), qm::kNoSocket);
    // Only this session is to end; the thread itself stays ready for another one.
    EXPECT_TRUE(thread_.LoopGoesOn());
    // The peer's handler is still blocked, so it is let go before the peer leaves scope.
    release.set_value();
}

TEST_F(ReceiveThreadHelperTest, TheSpamCheckIsTriedOnceMoreAfterTheDaemonDroppedIt) {
    std::atomic<int> connections{0};
    ScriptedPeer daemon(
        [&connections](PeerConnection& c) {
            std::string line;
            // Lines that do not match leave the length as it was, so the header's value lasts
            // until the blank line.
            size_t length = 0;
            while (c.ReadLine(line) && !line.empty()) std::sscanf(line.c_str(), "Content-length: %zu", &length);
            std::string body;
            c.ReadExact(length, body);
            // The first connection sees 0 and is dropped after its request was read; the second
            // sees 1 and gets the reply.
            if (connections++ == 0) return; // closed before any reply
            c.Write("SPAMD/1.1 0 EX_OK\r\nSpam: True ; 15.2 / 5.0\r\n\r\nX-Spam-Flag: YES\r\n\r\n");
        },
        2);
    UseSpamDaemon(daemon.Port());
    const std::string message = "Subject: x\r\n\r\nbody\r\n";
    CSpamSocket socket;
    EXPECT_TRUE(thread_.RunSpamCheck(socket, message.data(), int(message.size())));
    // The count is read only once the peer has finished.
    daemon.Join();
    EXPECT_EQ(connections.load(), 2);
    EXPECT_FALSE(socket.Error());
    EXPECT_EQ(socket.IsSpam(), 1);
}

TEST_F(ReceiveThreadHelperTest, TheSessionAsksDebiansSpamdThroughItsThread) {
    qmtest::SpamdInstance spamd;
    ASSERT_TRUE(spamd.Ready()) << "spamd (scripts/setup.sh) did not start: " << spamd.Output();
    UseSpamDaemon(spamd.Port());
    struct Case {
        const char* name;
        std::string body;
        bool spam;
    };
    const Case cases[] = {
        {"GTUBE", "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n", true},
        {"plain", "Hello, the minutes of the meeting are attached.\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message =
            "From: a@example.org\r\nTo: b@example.com\r\nSubject: test\r\n"
            "Message-ID: <1@example.org>\r\n\r\n" +
            c.body;
        CSieveQM::SpamdResult result;
        // True means that the check took place, for plain mail as well as spam; the verdict is in
        // the result.
        EXPECT_EQ(thread_.Session().CheckWithSpamd(message, result), true) << result.errorText;
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.spam, c.spam);
        // The GTUBE test string alone scores 1000 points. A plain message's score depends on the
        // installed rules, so it is not checked.
        if (c.spam) EXPECT_GE(result.score, 1000.0f);
    }
}

TEST_F(ReceiveThreadHelperTest, TheListenerStopEndsASpamCheckAndTheThread) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedPeer silent([released](PeerConnection&) { released.wait(); });
    UseSpamDaemon(silent.Port());
    // Set before the check starts, so the outcome does not depend on timing.
    stop_.Set();
    const std::string message = "Subject: x\r\n\r\nbody\r\n";
    CSpamSocket socket;
    // The return value is true for a stopped check too; HelperStopped tells the two apart.
    EXPECT_TRUE(thread_.RunSpamCheck(socket, message.data(), int(message.size())));
    EXPECT_TRUE(thread_.HelperStopped());
    EXPECT_FALSE(thread_.LoopGoesOn());
    EXPECT_EQ(socket.SocketHandle(), qm::kNoSocket);
    // The EHLO delay's wait ends at once, too.
    EXPECT_TRUE(thread_.WaitStop(60000));
    release.set_value();
}

} // namespace
