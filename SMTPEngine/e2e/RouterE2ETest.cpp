// The router inside the running gateway: each recipient's stored copy,
// disclaimers a DATA rule names, and a crash in the middle of a large message
// stores every recipient once.
#include "database/directory/Disclaimers.h"
#include "database/screendata/FilterScripts.h"
#include "testsupport/e2e/EngineHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace e2e {
namespace {

class RouterE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        ASSERT_TRUE(h_.DatabaseReady()) << h_.LastError();
        port_ = qmtest::UnusedLoopbackPort();
        h_.ListenOnLoopback(port_, qmtest::UnusedLoopbackPort());
        h_.SetGlobal("Domain", "HeloDomainName", "gw.example.test");
        h_.HoldDeliveriesAt(holdingHost_);
        h_.ClearMessages();
    }
    void TearDown() override {
        if (h_.Running()) h_.Stop();
    }
    EngineHarness h_;
    SilentListener holdingHost_;
    int port_ = 0;
};

TEST_F(RouterE2E, EachRecipientsCopyCarriesTheGatewaysReceivedHeader) {
    ASSERT_TRUE(h_.Start());
    std::string output;
    // Foreign recipients: their copies wait for the smart host that never greets.
    ASSERT_EQ(RunCommand("swaks --to one@example.net,two@example.net --from sender@example.org --server 127.0.0.1:" +
                             std::to_string(port_),
                         &output),
              0)
        << output;
    ASSERT_TRUE(h_.WaitRows([](size_t n) { return n >= 2; }, 60));
    EXPECT_EQ(h_.Stop(), 0);
    auto rows = h_.Messages();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.state, 2);
        std::string body = h_.Body(row.msgbodyid);
        // The gateway's trace headers come before the message's own.
        EXPECT_LT(body.find("Received: from "), body.find("Subject: ")) << body.substr(0, 300);
        EXPECT_NE(body.find("by example.net (gw.example.test)"), std::string::npos) << body.substr(0, 300);
        EXPECT_NE(body.find("for <" + row.rcptto + ">"), std::string::npos) << body.substr(0, 300);
        EXPECT_NE(body.find("This is a test mailing"), std::string::npos);
    }
}

// Each DATA entry runs under the recorder's iterator, so a rule's disclaimers
// land in that entry's section of the control file and the router inserts
// them.
TEST_F(RouterE2E, ADataRulesDisclaimersGoIntoTheStoredCopy) {
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    DisclaimerRecord disclaimer;
    disclaimer.name = "e2e";
    disclaimer.templ = "Stored e2e notice";
    ASSERT_TRUE(WriteDisclaimer(disclaimer, db, 0)) << db.LastError();
    ScriptRecord rule;
    rule.event = 6; // DATA
    rule.ordinal = 1;
    rule.name = "e2e disclaimers";
    rule.script =
        "disclaimer \"id: " + std::to_string(disclaimer.id) + "\"; disclaimer \"text:\nInline e2e notice\n.\"; keep;";
    ASSERT_TRUE(WriteScript(db, rule)) << db.LastError();
    // A local recipient: the relay rules let the message in.
    for (const char* sql :
         {"insert into domains (id, name) values (60, 'own.example')",
          "insert into users (id, isvalid, isenabled, mailbox) values (61, 1, 1, 'one')",
          "insert into domainusers (id, domainid, userid) values (gen_id(gen_domainusers, 1), 60, 61)"})
        ExecuteSQL(sql, db);

    ASSERT_TRUE(h_.Start());
    std::string output;
    ASSERT_EQ(RunCommand("swaks --to one@own.example --from sender@example.org --body 'The original words' "
                         "--server 127.0.0.1:" +
                             std::to_string(port_),
                         &output),
              0)
        << output;
    ASSERT_TRUE(h_.WaitRows([](size_t n) { return n >= 1; }, 60));
    EXPECT_EQ(h_.Stop(), 0);
    auto rows = h_.Messages();
    ASSERT_EQ(rows.size(), 1u);
    const std::string body = h_.Body(rows[0].msgbodyid);
    const size_t original = body.find("The original words"), stored = body.find("Stored e2e notice"),
                 inline_ = body.find("Inline e2e notice");
    ASSERT_NE(original, std::string::npos) << body;
    ASSERT_NE(stored, std::string::npos) << body;
    ASSERT_NE(inline_, std::string::npos) << body;
    // The stored one is prepared as type 0, above the original; an inline
    // template is inserted as written, without a placeholder of its own.
    EXPECT_LT(stored, original) << body;

    fb::Transaction tr(*db.Handle());
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Prepare("select count(*), min(msgid) from disclaimerusage where disclaimerid=?");
    st.Set(1, disclaimer.id);
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetInt64(1), 1);
    EXPECT_EQ(st.GetInt64(2), rows[0].id);
    tr.Commit();
    DeleteScript(db, rule.id);
    CloseDatabase(db);
}

TEST_F(RouterE2E, KillDuringRoutingLeavesOneRowPerRecipient) {
    h_.SetGlobal("Special", "MaxRCPTCount", "500");
    ASSERT_TRUE(h_.Start());
    std::string script = "import smtplib; s = smtplib.SMTP('127.0.0.1', " + std::to_string(port_) +
                         ", timeout=120); s.ehlo('client'); "
                         "r = s.sendmail('bulk@example.org', ['r%d@example.com' % i for i in range(200)], "
                         "'From: bulk@example.org\\r\\nSubject: bulk\\r\\n\\r\\n' + 'x' * 20000 + '\\r\\n'); "
                         "s.quit(); print('refused', len(r))";
    std::string output;
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"" + script + "\"", &output), 0) << output;
    ASSERT_NE(output.find("refused 0"), std::string::npos) << output;
    // Killed as soon as the first rows are stored (or after all of them,
    // when routing was quicker than the look).
    ASSERT_TRUE(h_.WaitRows([](size_t n) { return n > 0; }, 120));
    h_.Kill();
    ASSERT_TRUE(h_.Start());
    ASSERT_TRUE(h_.WaitRows([](size_t n) { return n >= 200; }, 180));
    EXPECT_EQ(h_.Stop(), 0);
    std::map<std::string, int> perRecipient;
    for (const auto& row : h_.Messages()) ++perRecipient[row.rcptto];
    EXPECT_EQ(perRecipient.size(), 200u);
    for (const auto& [rcpt, count] : perRecipient) EXPECT_EQ(count, 1) << rcpt;
    h_.SetGlobal("Special", "MaxRCPTCount", "");
}

} // namespace
} // namespace e2e
