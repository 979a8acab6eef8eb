// Delivery notices through the real Quillmere: a local user's mail that the
// next hop refuses comes back to the user as a failure notice, delivered to
// the user's own domain's mail server; a late message brings the delay
// notice; a refused notice brings no further one. The peers are smtp-sink.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "services/tests/SystemMessageTestSupport.h"

#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "database/messages/Messages.h"
#include "platform/tests/TestDnsServer.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace e2e {
namespace {

using deliverytest::OwnAddress;
using deliverytest::Sink;

// The SQL in MakeLocalDomain writes this id as a literal 40, so the two must change together. The
// id also appears in the notice's destination, "L:40".
constexpr int64_t kOwnDomain = 40;

// Each test plays both ends with two sinks: one at mxAddress_ as far.test's exchanger, one at
// OwnAddress(26) as the sender's home server. The engine between them relays the mail out and
// brings the notice back.
class NoticeE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(true);
        if (!Ready()) return;
        Set("Domain", "HeloDomainName", "gateway.test");
        Set("Domain", "DefaultDomainID", std::to_string(kOwnDomain));
        Set("RemoteDelivery", "FirstHourPeriod", "5");
        Set("RemoteDelivery", "RetryPeriod", "240");
        Set("RemoteDelivery", "FailDays", "5");
        // Addresses tried by an earlier test would be avoided for a while.
        ExecuteSQL("delete from destinationips", db_);
        // The database outlives the single test and nothing here deletes the domain, user and mail
        // server rows, so only the first test that gets this far inserts them. The flag is static
        // because GoogleTest builds a new fixture object for each test.
        if (!localDomainMade_) {
            MakeLocalDomain();
            localDomainMade_ = true;
        }

        mxAddress_ = ServeFarTestMx(dns_);
    }

    // own.test with the user sender, whose mail server listens on port 25 of
    // the test's second address.
    void MakeLocalDomain() {
        for (const std::string& sql : {
                 std::string("insert into domains (id, name) values (40, 'own.test')"),
                 std::string("insert into users (id, isvalid, isenabled, mailbox, realname) values (41, 1, 1, "
                             "'sender', 'Sam Sender')"),
                 std::string("insert into domainusers (id, domainid, userid) values (gen_id(gen_domainusers, 1), "
                             "40, 41)"),
             })
            ExecuteSQL(sql, db_);
        MailServerRecord server;
        // Address 26 differs from the 25 that ServeFarTestMx uses, so the home server and the far
        // exchanger can both use port 25. The tests must start their home sink at this same
        // address.
        server.Name = server.Server = OwnAddress(26);
        server.smtpport = 25;
        int64_t id = 0;
        ASSERT_TRUE(WriteMailServer(db_, server, id)) << db_.LastError();
        ASSERT_TRUE(AddDomainForMailServer(db_, kOwnDomain, id)) << db_.LastError();
    }

    // The body stands between single quotes in a shell command, so it must not contain a single
    // quote itself. The result is 0 when the engine accepted the message, which says nothing yet
    // about its delivery.
    int Swaks(const std::string& to, const std::string& body, std::string& output) {
        return RunCommand("swaks --to " + to + " --from sender@own.test --server 127.0.0.1:" + std::to_string(port_) +
                              " --body '" + body + "' 2>&1",
                          &output);
    }
    std::vector<EngineHarness::Row> RowsTo(const std::string& rcpt) {
        std::vector<EngineHarness::Row> rows;
        for (const auto& row : H().Messages())
            if (row.rcptto == rcpt) rows.push_back(row);
        return rows;
    }
    std::string Rows() {
        std::string text;
        for (const auto& row : H().Messages())
            text += row.rcptto + " " + std::to_string(row.state) + " " + row.destination + "\n";
        return text;
    }
    // The send threads work on their own: their outcome is awaited by
    // looking again, within a limit.
    static bool Eventually(const std::function<bool()>& done) {
        return qmtest::WaitUntil(done, std::chrono::seconds(90));
    }
    // Waits until at least `count` rows for the recipient have the state, so further rows do not
    // make it fail. In these tests 3 is delivered, 4 is failed and 10 is deferred, to be tried
    // again.
    bool RowInState(const std::string& rcpt, int state, size_t count = 1) {
        return Eventually([&] {
            size_t n = 0;
            for (const auto& row : RowsTo(rcpt)) n += row.state == state;
            return n >= count;
        });
    }
    // What the sender's mail reader shows of the notice the sink received.
    std::map<std::string, std::string> ReadNotice(const Sink& sink) {
        const auto messages = sink.Messages();
        // This check does not end the function, hence the separate return for an empty list. The
        // caller's at() then throws on the empty map, which also fails the test.
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty()) return {};
        std::string eml;
        // Puts a CR before each LF to give the message CRLF line ends: "a\nb" becomes "a\r\nb".
        // Input that already had CRLF would get a second CR.
        for (char c : messages[0]) {
            if (c == '\n') eml += '\r';
            eml += c;
        }
        return systemmsgtest::ReadAsMailReader(eml, H().Root());
    }

    static bool localDomainMade_;
    qmtest::TestDnsServer dns_;
    std::string mxAddress_;
};

bool NoticeE2E::localDomainMade_ = false;

TEST_F(NoticeE2E, ARefusedRecipientBringsTheFailureNoticeToTheLocalSender) {
    // With -f the sink refuses RCPT for good, and -B sets the reply it gives. The same text is
    // looked for in the notice below, so the two strings must match.
    Sink mx(mxAddress_, {"-f", "RCPT", "-B", "550 5.1.1 <someone@far.test>: Recipient address rejected"});
    Sink home(OwnAddress(26), {});
    ASSERT_TRUE(mx.Ready() && home.Ready()) << mx.Output() << home.Output();
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    std::string output;
    ASSERT_EQ(Swaks("someone@far.test", "the original text", output), 0) << output;

    // Both outcomes are awaited before Stop, because a stopped engine would deliver nothing more.
    // The notice can only follow the failure of the original message.
    ASSERT_TRUE(RowInState("someone@far.test", 4)) << "the refused message did not fail";
    ASSERT_TRUE(RowInState("sender@own.test", 3)) << "the notice was not delivered";
    EXPECT_EQ(H().Stop(), 0);

    const auto notices = RowsTo("sender@own.test");
    ASSERT_EQ(notices.size(), 1u);
    // The empty sender marks the notice as a bounce, so that its own failure has nobody to be
    // reported to.
    EXPECT_EQ(notices[0].mailfrom, "");
    EXPECT_EQ(notices[0].destination, "L:" + std::to_string(kOwnDomain));
    const auto mail = ReadNotice(home);
    EXPECT_EQ(mail.at("subject"), "Delivery failed: someone@far.test");
    EXPECT_EQ(mail.at("auto-submitted"), "auto-replied");
    EXPECT_NE(mail.at("from").find("<noreply@own.test>"), std::string::npos) << mail.at("from");
    EXPECT_NE(mail.at("text").find("550 5.1.1 <someone@far.test>: Recipient address rejected"), std::string::npos)
        << mail.at("text");
    // Ties the GIF part to the content id reported under "cids"; an image under another id fails
    // here.
    EXPECT_NE(mail.at("part").find("image/gif;cid=" + mail.at("cids") + ";"), std::string::npos) << mail.at("part");
    EXPECT_NE(mail.at("part").find(".eml"), std::string::npos) << mail.at("part");
    EXPECT_GT(std::atoi(mail.at("attached-bytes").c_str()), 0);
    EXPECT_NE(mail.at("text").find("Recipient: someone@far.test"), std::string::npos) << mail.at("text");
    EXPECT_EQ(mail.at("defects"), "0");
}

TEST_F(NoticeE2E, AMessageLateAfterTheFirstHourBringsTheDelayNotice) {
    // With -r the refusal is a temporary one, so the message stays queued in state 10 instead of
    // failing.
    Sink mx(mxAddress_, {"-r", "RCPT"});
    Sink home(OwnAddress(26), {});
    ASSERT_TRUE(mx.Ready() && home.Ready()) << mx.Output() << home.Output();
    ASSERT_TRUE(H().Start());
    std::string output;
    ASSERT_EQ(Swaks("late@far.test", "first", output), 0) << output;
    ASSERT_TRUE(RowInState("late@far.test", 10));
    EXPECT_TRUE(RowsTo("sender@own.test").empty()) << "no notice within the first hour";

    // Seventy minutes old and due again: the next deferral tells the sender.
    const int64_t id = RowsTo("late@far.test")[0].id;
    ExecuteSQL(
        "update messages set datetime = dateadd(-70 minute to datetime), retryat = 0 where id = " + std::to_string(id),
        db_);
    // The first attempt left far.test's only address marked as tried, and such addresses are
    // avoided for a while. Clearing the mark lets the aged message reach the sink again.
    ClearTriedDestIP(db_, "D:far.test");
    ASSERT_EQ(Swaks("next@far.test", "second", output), 0) << output;
    ASSERT_TRUE(RowInState("sender@own.test", 3)) << "the delay notice was not delivered";
    ASSERT_TRUE(RowInState("next@far.test", 10));
    EXPECT_EQ(H().Stop(), 0);

    EXPECT_EQ(RowsTo("sender@own.test").size(), 1u);
    // A delay notice does not end the delivery: the late message is still deferred, not failed.
    EXPECT_EQ(RowsTo("late@far.test")[0].state, 10);
    const auto mail = ReadNotice(home);
    EXPECT_EQ(mail.at("subject"), "Delivery delayed: late@far.test");
    EXPECT_NE(mail.at("text").find("RCPT"), std::string::npos) << mail.at("text");
}

TEST_F(NoticeE2E, ARefusedNoticeBringsNoFurtherNotice) {
    Sink mx(mxAddress_, {"-f", "RCPT"});
    // The home server refuses for good as well, so first the message fails at mx and then its
    // notice fails here.
    Sink home(OwnAddress(26), {"-f", "RCPT"});
    ASSERT_TRUE(mx.Ready() && home.Ready()) << mx.Output() << home.Output();
    ASSERT_TRUE(H().Start());
    std::string output;
    ASSERT_EQ(Swaks("someone@far.test", "the original text", output), 0) << output;
    ASSERT_TRUE(RowInState("someone@far.test", 4)) << Rows();
    ASSERT_TRUE(RowInState("sender@own.test", 4)) << "the notice did not fail: " << Rows();
    // The rows are counted only after the engine has stopped, so no notice can be queued after the
    // count. The two expected are the original message and its one notice.
    EXPECT_EQ(H().Stop(), 0);
    // The failed notice had an empty sender: nothing more was queued.
    EXPECT_EQ(H().Messages().size(), 2u);
    EXPECT_EQ(RowsTo("sender@own.test")[0].mailfrom, "");
}

} // namespace
} // namespace e2e
