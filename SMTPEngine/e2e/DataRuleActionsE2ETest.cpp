// A DATA rule's actions from the SMTP session to their end in the running
// gateway: discard, the spam and hold folders, and redirect with and
// without a copy, whose mail arrives at smtp-sink as far.test's exchanger.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "database/connection/MessageCodes.h"
#include "database/screendata/FilterScripts.h"
#include "platform/tests/TestDnsServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Each case's text picks its action.
const char* const kActionsRule =
    "require [\"quillmere\",\"fileinto\",\"body\"];\n"
    "if body :contains \"discard-case\" { discard; }\n"
    "elsif body :contains \"spam-case\" { fileinto \"spam\"; }\n"
    "elsif body :contains \"hold-case\" { fileinto \"hold\"; }\n"
    "elsif body :contains \"copy-case\" { redirect :copy \"copy@far.test\"; }\n"
    "elsif body :contains \"move-case\" { redirect \"moved@far.test\"; }";

class DataRuleActionsE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        // Addresses tried by an earlier test would be avoided for a while.
        ExecuteSQL("delete from destinationips", db_);
        mxAddress_ = ServeFarTestMx(dns_);
        UseDataRule("data rule actions e2e", kActionsRule);
    }

    void Send(const std::string& to, const std::string& which) {
        std::string output;
        EXPECT_EQ(RunCommand("swaks --to " + to + " --from sender@example.org --server 127.0.0.1:" +
                                 std::to_string(port_) + " --body 'The text of " + which + ".'",
                             &output),
                  0)
            << output;
        EXPECT_NE(output.find("<-  250 "), std::string::npos) << output;
    }
    std::vector<EngineHarness::Row> RowsTo(const std::string& rcpt) {
        std::vector<EngineHarness::Row> rows;
        for (const auto& row : H().Messages())
            if (row.rcptto == rcpt) rows.push_back(row);
        return rows;
    }
    // The rows with their transcripts, for a failure's message.
    std::string Rows() {
        std::string text;
        for (const auto& row : H().Messages())
            text += row.rcptto + " " + std::to_string(row.state) + "\n" + H().Transcript(row.logid);
        return text;
    }
    // The router and the send threads work on their own: their outcome is
    // awaited by looking again, within a limit.
    static bool Eventually(const std::function<bool()>& done) {
        return qmtest::WaitUntil(done, std::chrono::seconds(90));
    }
    bool RowInState(const std::string& rcpt, int state) {
        return Eventually([&] {
            const auto rows = RowsTo(rcpt);
            return std::any_of(rows.begin(), rows.end(), [state](const auto& row) { return row.state == state; });
        });
    }

    qmtest::TestDnsServer dns_;
    std::string mxAddress_;
};

TEST_F(DataRuleActionsE2E, DiscardAndTheFoldersStoreTheirStates) {
    deliverytest::Sink mx(mxAddress_, {});
    ASSERT_TRUE(mx.Ready()) << mx.Output();
    ASSERT_TRUE(H().Start());
    struct Case {
        const char* rcpt;
        const char* which;
        int state;
    };
    const Case cases[] = {
        {"gone@far.test", "discard-case", kMsgDeleted},
        {"junk@far.test", "spam-case", kMsgQuarantined}, // no user of its own: the system quarantine
        {"wait@far.test", "hold-case", kMsgHeld},
    };
    for (const Case& c : cases) Send(c.rcpt, c.which);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        EXPECT_TRUE(RowInState(c.rcpt, c.state)) << Rows();
    }
    EXPECT_EQ(H().Stop(), 0);
    for (const Case& c : cases) EXPECT_EQ(RowsTo(c.rcpt).size(), 1u) << Rows();
    // None of them left the gateway.
    EXPECT_TRUE(mx.Messages().empty());
}

TEST_F(DataRuleActionsE2E, ARedirectedCopyArrivesAndTheOriginalFollowsItsRule) {
    deliverytest::Sink mx(mxAddress_, {});
    ASSERT_TRUE(mx.Ready()) << mx.Output();
    ASSERT_TRUE(H().Start());
    // With :copy the original is kept and delivered too; without, only the
    // redirect address gets the message.
    Send("kept@far.test", "copy-case");
    Send("away@far.test", "move-case");
    for (const char* rcpt : {"kept@far.test", "copy@far.test", "moved@far.test"}) {
        SCOPED_TRACE(rcpt);
        EXPECT_TRUE(RowInState(rcpt, kMsgDelivered)) << Rows();
    }
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_TRUE(RowsTo("away@far.test").empty()) << Rows();

    const auto received = mx.Messages();
    ASSERT_EQ(received.size(), 3u);
    auto count = [&received](const std::string& text) {
        return std::count_if(received.begin(), received.end(),
                             [&text](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("for <copy@far.test>"), 1);
    EXPECT_EQ(count("for <moved@far.test>"), 1);
    EXPECT_EQ(count("for <kept@far.test>"), 1);
    EXPECT_EQ(count("The text of copy-case."), 2);
    EXPECT_EQ(count("The text of move-case."), 1);
}

} // namespace
} // namespace e2e
