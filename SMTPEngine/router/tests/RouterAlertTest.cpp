// Alerts from the alert files beside a routed message, against a real
// database: addresses, macros, escaping, the attached message, the deleted
// file, and an alert with nobody to go to.
#include "SMTPEngine/router/tests/RouterMailTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using namespace routertest;
using namespace systemmsgtest;

// Routes a message that has an alert file beside it and checks the alert mail this puts into the
// queue. SetUp adds the mailbox the alert goes to, Params builds the control values that the
// macros draw on, and the test writes the alert file before the routing pass, which has to find it
// there. The finished mail is then read back from the database and parsed as a mail reader would.
// Macro expansion is also tested directly, without a database.
class RouterAlertTest : public RouterMailTest {
protected:
    void SetUp() override {
        RouterMailTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that call, so it has to be
        // checked before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        Exec("insert into users (id, isvalid, isenabled, mailbox) values (12, 1, 1, 'admin')");
        Exec("insert into domainusers (id, domainid, userid) values (1, 3, 12)");
    }
    std::string Params(const std::string& sender, int alerts) {
        return "EnvelopeSender=" + sender +
               "\r\nSubject=Offer <script>alert(1)</script>\r\nMessageID=<m1@remote.test>\r\nHelo=client.test\r\n"
               "alert_count=" +
               std::to_string(alerts) + "\r\n";
    }
};

TEST_F(RouterAlertTest, AlertsAreQueuedFromTheirFiles) {
    struct Case {
        const char* name;
        const char* sender;
        const char* attachLine;
        bool queued;
        bool attached;
    };
    const Case cases[] = {
        {"attached for exactly yes", "s@remote.test", "X-Attach-Msg: yes", true, true},
        {"not for YES", "s@remote.test", "X-Attach-Msg: YES", true, false},
        {"a null sender leaves the to-address empty", "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database; without this the alert of an earlier case would be counted
        // again.
        Exec("delete from messages");
        const std::string message =
            Queue("QM00000005", kSimpleMessage,
                  Control(Params(c.sender, 1), {"rcpt=b@local.test\r\ndest=L:3\r\ndiscard=1\r\n"}));
        // Alert files are numbered from 0, so an alert_count of 1 means this one file.
        const std::string alertFile = message + ".alert.0";
        // For the null sender the To line holds only the macro, which expands to nothing and
        // leaves no address to send to.
        const std::string to = std::string(c.sender).empty() ? "$SENDER$" : "admin@local.test";
        std::ofstream(alertFile, std::ios::binary)
            << "RCPT: b@local.test\r\nTo: " << to << "\r\nFrom: $SENDER$\r\nSubject: Alert $SUBJECT$ from $SENDER$\r\n"
            << c.attachLine << "\r\n\r\n<p>Message $MESSAGEID$ from $Sender$ to $RECIPIENTMAILBOX$</p>\r\n";
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        // Checked before the cases part, because the file must go even when no alert was queued.
        EXPECT_FALSE(std::filesystem::exists(alertFile));
        std::vector<Queued> alerts;
        for (auto& row : QueuedMessages(db_, Dirs().Temp()))
            if (row.row.state == kMsgQueued) alerts.push_back(std::move(row));
        if (!c.queued) {
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        const MessageRecord& row = alerts[0].row;
        // The envelope sender is empty although the From header shows the original sender, so a
        // failed alert brings no bounce to that address.
        EXPECT_EQ(row.mailfrom, "");
        EXPECT_EQ(row.rcptto, "admin@local.test");
        EXPECT_EQ(row.destination, "L:3");
        EXPECT_EQ(row.touserid, 12);
        const auto mail = ReadAsMailReader(alerts[0].eml, Dirs().Temp());
        EXPECT_EQ(mail.at("subject"), "Alert Offer <script>alert(1)</script> from s@remote.test");
        EXPECT_NE(mail.at("from").find("s@remote.test"), std::string::npos) << mail.at("from");
        // The values show as text: nothing of them became markup.
        EXPECT_NE(mail.at("text").find("Message <m1@remote.test> from s@remote.test to b"), std::string::npos)
            << mail.at("text");
        EXPECT_EQ(mail.at("auto-submitted"), "auto-generated");
        EXPECT_EQ(mail.at("defects"), "0");
        EXPECT_EQ(mail.count("attached-bytes") != 0, c.attached) << mail.at("part");
        if (c.attached) {
            // The size equals the original message, so the attachment is neither shortened nor
            // rewritten.
            EXPECT_EQ(mail.at("attached-bytes"), std::to_string(std::strlen(kSimpleMessage)));
        }
    }
}

TEST(RouterAlertMacros, InBodyAndHeaderLines) {
    // The first value carries markup and a line break followed by a header name; the second is
    // itself the name of a macro.
    const std::vector<std::pair<std::string, std::string>> macros = {{"$SUBJECT$", "a <b> & \"c\"\r\nBcc: x"},
                                                                     {"$SENDER$", "$SUBJECT$"}};
    EXPECT_EQ(ExpandAlertMacros("<i>$subject$</i>", macros, true), "<i>a &lt;b&gt; &amp; &quot;c&quot;\r\nBcc: x</i>");
    // For a header line the CR LF is dropped, so "Bcc: x" stays inside the subject, and nothing is
    // escaped. In the body form above, the break is kept and the markup escaped.
    EXPECT_EQ(ExpandAlertMacros("Subject: $SUBJECT$", macros, false), "Subject: a <b> & \"c\"Bcc: x");
    // A value is not read for macros again.
    EXPECT_EQ(ExpandAlertMacros("$SENDER$ $", macros, false), "$SUBJECT$ $");
}

} // namespace
