// Mail through the real Quillmere to the next hop: swaks hands it in, the
// router stores it and starts a send session, the MX record comes from a
// DNS responder on loopback and the peer is a scripted SMTP server on port
// 25 of a loopback address of this test's own.
#include "SMTPEngine/e2e/EngineSuite.h"

#include "database/connection/SmtpDB.h"
#include "database/messages/Messages.h"
#include "platform/tests/TestDnsServer.h"
#include "testsupport/ChildProcess.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Delivery runs behind the sessions on a busy machine: its waits guard
// against a hang only.
constexpr std::chrono::seconds kDeliveryLimit(EngineHarness::kBackgroundWorkSeconds);

class DeliveryE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(true);
        if (!Ready()) return;
        Set("Domain", "HeloDomainName", "gateway.test");
        Set("RemoteDelivery", "FirstHourPeriod", "5");

        peerAddress_ = ServeFarTestMx(dns_);
    }

    // The scripted peer on port 25 of our address, once it holds that port.
    bool StartPeer(qmtest::ChildProcess& peer, const std::string& mode) {
        const std::string script = std::string(QM_SOURCE_DIR) + "/SMTPEngine/tests/peers/delivery_peer.py";
        return peer.Start({"env", "PEER_ADDRESS=" + peerAddress_, "PEER_PORT=25", "/usr/bin/python3", script, "script",
                           mode, H().Root() + "peer-dump"}) &&
               peer.WaitForListener(peerAddress_, 25) && peer.WaitForOutput("READY ");
    }
    int Swaks(const std::string& to, const std::string& body, std::string* output) {
        return RunCommand("swaks --to " + to + " --from sender@example.org --server 127.0.0.1:" +
                              std::to_string(port_) + " --body '" + body + "'",
                          output);
    }
    std::vector<EngineHarness::Row> RowsTo(const std::string& rcpt) {
        std::vector<EngineHarness::Row> rows;
        for (const auto& row : H().Messages())
            if (row.rcptto == rcpt) rows.push_back(row);
        return rows;
    }

    qmtest::TestDnsServer dns_;
    std::string peerAddress_;
};

TEST_F(DeliveryE2E, StoredMailGoesToTheMxHostOfItsDomain) {
    qmtest::ChildProcess peer;
    ASSERT_TRUE(StartPeer(peer, "plain")) << "python3 (scripts/setup.sh) did not start the peer: " << peer.Output();
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    std::string output;
    ASSERT_EQ(Swaks("someone@far.test", "the original text", &output), 0) << output;

    // QUIT follows the commit of the delivered state.
    ASSERT_TRUE(peer.WaitForOutput("SEEN QUIT", kDeliveryLimit)) << peer.Output();
    EXPECT_EQ(H().Stop(), 0);

    EXPECT_EQ(peer.Count("DELIVERED someone@far.test"), 1);
    auto rows = RowsTo("someone@far.test");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, 3);
    EXPECT_EQ(rows[0].destination, "D:far.test");
    std::string dump;
    {
        std::FILE* file = std::fopen((H().Root() + "peer-dump").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) dump.append(buffer, n);
        std::fclose(file);
    }
    EXPECT_NE(dump.find("the original text"), std::string::npos);
    EXPECT_NE(dump.find("Subject: test"), std::string::npos);
}

TEST_F(DeliveryE2E, ARefusedRecipientIsRetriedOnceDueAndDeliveredOnce) {
    qmtest::ChildProcess peer;
    ASSERT_TRUE(StartPeer(peer, "rcpt-451-once")) << peer.Output();
    ASSERT_TRUE(H().Start());
    std::string output;
    const int64_t before = int64_t(std::time(nullptr));
    ASSERT_EQ(Swaks("later@far.test", "first", &output), 0) << output;
    ASSERT_TRUE(peer.WaitForOutput("SEEN QUIT", kDeliveryLimit)) << peer.Output();

    // Deferred with the first-hour period: due again in five minutes.
    auto rows = RowsTo("later@far.test");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, 10);
    MessageRecord record;
    ASSERT_TRUE(ReadMessage(record, db_, rows[0].id));
    EXPECT_GE(record.retryat, before + 5 * 60);
    EXPECT_LE(record.retryat, int64_t(std::time(nullptr)) + 5 * 60);

    // Made due, it goes with the next pass of the router (which a new
    // message starts), and only once. The session's mark of the address
    // (kept 15 minutes, which would send a new session to other hosts
    // first) is taken away as its expiry would.
    ASSERT_TRUE(ClearMsgRetryAt(db_, rows[0].id));
    ClearTriedDestIP(db_, "D:far.test");
    ASSERT_EQ(Swaks("next@far.test", "second", &output), 0) << output;
    ASSERT_TRUE(peer.WaitForOutputCount("DELIVERED", 2, kDeliveryLimit)) << peer.Output();
    ASSERT_TRUE(peer.WaitForOutputCount("SEEN QUIT", 2, kDeliveryLimit)) << peer.Output();
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_EQ(peer.Count("DELIVERED later@far.test"), 1);
    EXPECT_EQ(RowsTo("later@far.test")[0].state, 3);
    EXPECT_EQ(RowsTo("next@far.test")[0].state, 3);
}

TEST_F(DeliveryE2E, AKilledEngineSendsEachMessageOnceAfterItsRestart) {
    struct Case {
        const char* name;
        const char* mode;
        const char* killAt; // the peer's line after which the engine dies
        bool reserved;      // the row waits out its reservation
    };
    const Case cases[] = {
        {"in the greeting", "hold-greeting-once", "HOLDING", true},
        {"during the data", "hold-data-once", "HOLDING", true},
        {"right after the delivered state", "plain", "SEEN QUIT", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        H().ClearMessages();
        // The previous case's stop may have cut a send session short and
        // marked the address as tried: each case starts without the mark.
        ClearTriedDestIP(db_, "D:far.test");
        const std::string victim = "victim" + std::to_string(n) + "@far.test";
        const std::string trigger = "trigger" + std::to_string(n) + "@far.test";
        qmtest::ChildProcess peer;
        ASSERT_TRUE(StartPeer(peer, c.mode)) << peer.Output();
        ASSERT_TRUE(H().Start());
        std::string output;
        ASSERT_EQ(Swaks(victim, std::string(20000, 'v'), &output), 0) << output;
        ASSERT_TRUE(peer.WaitForOutput(c.killAt, kDeliveryLimit)) << peer.Output();
        H().Stop(SIGKILL);

        auto rows = RowsTo(victim);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].state, c.reserved ? 2 : 3);
        // Instead of waiting out the reservation and the killed session's
        // mark of the address (15 minutes).
        if (c.reserved) {
            ASSERT_TRUE(ClearMsgRetryAt(db_, rows[0].id));
        }
        ClearTriedDestIP(db_, "D:far.test");
        ASSERT_TRUE(H().Start());
        ASSERT_EQ(Swaks(trigger, "trigger", &output), 0) << output;
        ASSERT_TRUE(peer.WaitForOutput("DELIVERED " + trigger, kDeliveryLimit)) << peer.Output();
        ASSERT_TRUE(peer.WaitForOutputCount("SEEN QUIT", c.reserved ? 1 : 2, kDeliveryLimit));
        EXPECT_EQ(H().Stop(), 0);

        EXPECT_EQ(peer.Count("DELIVERED " + victim), 1) << peer.Output();
        EXPECT_EQ(RowsTo(victim)[0].state, 3);
        EXPECT_EQ(RowsTo(trigger)[0].state, 3);
    }
}

} // namespace
} // namespace e2e
