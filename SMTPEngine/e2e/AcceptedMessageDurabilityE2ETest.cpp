// A message the gateway acknowledged is never lost: the real Quillmere ends
// hard (SIGKILL, at the step QM_END_AT_QUEUE_STEP names) at each step
// between the last byte of the data and the 250, and is started again.
// Where the client heard 250 the message reaches the next hop, smtp-sink as
// far.test's mail exchanger; where it did not, the connection ended without
// a reply, and the message either went with it or, once committed, is
// delivered all the same.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"

#include "database/messages/Messages.h"
#include "platform/tests/TestDnsServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using deliverytest::Sink;
using Step = CRemoteSocket::QueueStep;

class AcceptedMessageDurabilityE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        Set("Domain", "HeloDomainName", "gateway.test");
        mxAddress_ = ServeFarTestMx(dns_);
    }
    void TearDown() override {
        ::unsetenv("QM_END_AT_QUEUE_STEP");
        SmtpSuite::TearDown();
    }

    // The engine, started to end itself at the step.
    bool StartToEndAt(Step step) {
        ::setenv("QM_END_AT_QUEUE_STEP", std::to_string(int(step)).c_str(), 1);
        const bool started = H().Start();
        ::unsetenv("QM_END_AT_QUEUE_STEP");
        return started;
    }
    // One message from 127.0.0.1 (the domain's own mail server, which may
    // relay); the reply to its data, empty when the connection ended first.
    std::string Send(const std::string& rcpt, const std::string& marker) {
        RawClient client(port_);
        if (!client.Connected() || client.Reply().substr(0, 4) != "220 ") return "(no greeting)";
        client.Command("EHLO client.example");
        if (client.Command("MAIL FROM:<sender@example.org>").substr(0, 4) != "250 ") return "(MAIL refused)";
        if (client.Command("RCPT TO:<" + rcpt + ">").substr(0, 4) != "250 ") return "(RCPT refused)";
        if (client.Command("DATA").substr(0, 4) != "354 ") return "(DATA refused)";
        client.Write("Subject: " + marker + "\r\nMessage-ID: <" + marker + "@example.org>\r\n\r\n" +
                     std::string(5000, 'x') + "\r\n" + marker + "\r\n.\r\n");
        return client.Reply();
    }
    // Polls the rows (the database sends no signal) until the recipient's is
    // delivered, at most 90 seconds. A row deferred by a busy machine is
    // stored all the same: it is made due again at once rather than after
    // its retry period.
    bool Delivered(const std::string& rcpt) {
        return qmtest::WaitUntil(
            [&] {
                for (const auto& row : H().Messages()) {
                    if (row.rcptto != rcpt) continue;
                    if (row.state == 3) return true;
                    if (row.state == 10) {
                        ClearMsgRetryAt(db_, row.id);
                        ClearTriedDestIP(db_, "D:far.test");
                    }
                }
                return false;
            },
            std::chrono::seconds(90));
    }
    // The queue files left in the Inbound folder.
    std::vector<std::string> QueueFiles() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(H().Inbound()))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("QM", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }
    // The recipient's rows and the queue files, for a failure's message.
    std::string Describe(const std::string& rcpt) {
        std::string text = "rows:";
        for (const auto& row : H().Messages())
            if (row.rcptto == rcpt) text += " state " + std::to_string(row.state) + "\n" + H().Transcript(row.logid);
        text += "; queue files:";
        for (const std::string& name : QueueFiles()) text += " " + name;
        return text;
    }
    static int CountContaining(const std::vector<std::string>& messages, const std::string& text) {
        int count = 0;
        for (const std::string& message : messages) count += message.find(text) != std::string::npos;
        return count;
    }

    qmtest::TestDnsServer dns_;
    std::string mxAddress_;
};

TEST_F(AcceptedMessageDurabilityE2E, AHardStopAtEachStepOfTheEndNeverLosesAnAcknowledgedMessage) {
    struct Case {
        const char* name;
        Step step;
        bool committed;    // the restart keeps the message
        bool acknowledged; // the client heard 250
    };
    const Case cases[] = {
        {"the end of the data read", Step::DataEnded, false, false},
        {"the message file synced", Step::MessageSynced, false, false},
        {"the message file closed", Step::MessageClosed, false, false},
        {"the rules done", Step::RulesDone, false, false},
        {"the control file written", Step::ControlWritten, true, false},
        {"the lock removed", Step::Unlocked, true, false},
        {"the 250 sent", Step::Acknowledged, true, true},
    };
    Sink mx(mxAddress_, {});
    ASSERT_TRUE(mx.Ready()) << mx.Output();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = "durable-" + std::to_string(int(c.step));
        const std::string rcpt = marker + "@far.test";
        ASSERT_TRUE(StartToEndAt(c.step)) << "the engine did not report READY=1";
        const std::string reply = Send(rcpt, marker);
        EXPECT_EQ(H().WaitEnded(), -1) << "the engine did not end by its signal";
        if (c.acknowledged)
            EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
        else
            EXPECT_EQ(reply, "") << "a reply before the end";

        // The start settles the queue before it listens.
        ASSERT_TRUE(H().Start()) << "the engine did not start again";
        if (c.committed) {
            EXPECT_TRUE(Delivered(rcpt)) << Describe(rcpt);
            // At least once; twice only if a deferred attempt had got through.
            EXPECT_GE(CountContaining(mx.Messages(), marker), 1);
        } else {
            EXPECT_EQ(QueueFiles(), std::vector<std::string>{});
            for (const auto& row : H().Messages()) EXPECT_NE(row.rcptto, rcpt);
        }
        EXPECT_EQ(H().Stop(), 0);
    }
}

} // namespace
} // namespace e2e
