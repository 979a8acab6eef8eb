// The SMTP log-on pieces that need no connection: the password check, the
// CRAM-MD5 challenges and what the session log keeps of AUTH lines.
#include "SMTPEngine/inbound/RemoteSocket.h"

#include "SMTPEngine/inbound/tests/SessionTestSupport.h"
#include "SMTPEngine/maintenance/EhloDelayExemptions.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Users.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using sessiontest::LoopbackClient;

void ClearExemptions() {
    std::lock_guard<std::mutex> hold(EhloDelayExemptions().lock);
    EhloDelayExemptions().addresses.clear();
}

bool IsExempt(uint32_t address) {
    std::lock_guard<std::mutex> hold(EhloDelayExemptions().lock);
    return EhloDelayExemptions().addresses.count(address) != 0;
}

// RFC 2195's example exchange.
const char* kRfcChallenge = "<1896.697170952@postoffice.reston.mci.net>";
const char* kRfcSecret = "tanstaaftanstaaf";

TEST(SmtpAuthPassword, CramAndPlainComparisons) {
    struct Case {
        const char* name;
        const char* stored;
        const char* given;
        bool cram;
        bool match;
    };
    const Case cases[] = {
        {"RFC 2195 example", kRfcSecret, "tim b913a602c7eda7a495b4e6e7334d3890", true, true},
        {"digest in upper case", kRfcSecret, "tim B913A602C7EDA7A495B4E6E7334D3890", true, true},
        {"wrong digest", kRfcSecret, "tim b913a602c7eda7a495b4e6e7334d3891", true, false},
        {"digest cut short", kRfcSecret, "tim b913a602c7eda7a495b4e6e7334d389", true, false},
        {"no blank before the digest", kRfcSecret, "timb913a602c7eda7a495b4e6e7334d3890", true, false},
        {"wrong secret", "other", "tim b913a602c7eda7a495b4e6e7334d3890", true, false},
        {"empty stored secret, CRAM", "", "tim 00000000000000000000000000000000", true, false},
        {"empty response", kRfcSecret, "", true, false},
        {"plain equal", "Secret-1", "Secret-1", false, true},
        {"plain differs in case", "Secret-1", "secret-1", false, false},
        {"plain longer", "Secret-1", "Secret-12", false, false},
        {"empty stored password", "", "anything", false, false},
        {"empty given password", "Secret-1", "", false, false},
        {"both empty", "", "", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRemoteSocket::CheckPassword(c.stored, c.given, c.cram, kRfcChallenge), c.match) << c.name;
}

TEST(SmtpAuthPassword, ChallengesAreDistinctMessageIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string challenge = CRemoteSocket::MakeCramChallenge("mx.example.com");
        ASSERT_EQ(challenge.front(), '<');
        ASSERT_NE(challenge.find("MD"), std::string::npos);
        ASSERT_NE(challenge.find("@mx.example.com>"), std::string::npos) << challenge;
        seen.insert(challenge);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(SmtpAuthLog, SecretsNeverReachTheLog) {
    CRemoteSocket session;
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {"AUTH LOGIN", "AUTH LOGIN"},
        {"AUTH CRAM-MD5", "AUTH CRAM-MD5"},
        {"AUTH LOGIN YWxpY2U=", "AUTH LOGIN ******"},
        {"auth plain AGFsaWNlAHNlY3JldA==", "auth plain ******"},
        {"MAIL FROM:<a@example.com>", "MAIL FROM:<a@example.com>"},
        {"AUTHX secret", "AUTHX secret"},
    };
    for (const Case& c : cases) EXPECT_EQ(session.LoggedCommandLine(c.line), c.logged) << c.line;
}

// A log-on exempts the client address from the EHLO delay only while the
// tarpit is on and exempts authenticated clients.
TEST(SmtpAuthSession, LogOnExemptsTheClientFromTheEhloDelay) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    dbtest::TestInstallation install("qmauth");
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    UserRecord user;
    user.Mailbox = "dora";
    user.Password = "dora-Secret-7";
    int64_t id = 0;
    ASSERT_TRUE(WriteUser(db, id, user, 1));
    CGlobalSettingsMap& special = GlobalSettings("Special");
    special.SetString("AllowPlainTextPasswords", "YES");
    special.MergeChanges();

    struct Case {
        const char* enable;
        const char* exemptAuth;
        const char* password; // base64
        bool loggedOn;
        bool exempt;
    };
    const Case cases[] = {
        {"YES", "YES", "ZG9yYS1TZWNyZXQtNw==", true, true},
        {"YES", "NO", "ZG9yYS1TZWNyZXQtNw==", true, false},
        {"NO", "YES", "ZG9yYS1TZWNyZXQtNw==", true, false},
        {"YES", "YES", "d3Jvbmc=", false, false}, // a failed log-on
    };
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enable) + " " + c.exemptAuth + " " + c.password);
        CGlobalSettingsMap& tarpit = GlobalSettings("Tarpit");
        tarpit.SetString("Enable", c.enable);
        tarpit.SetString("EHLODelayExemptAuth", c.exemptAuth);
        tarpit.MergeChanges();
        ClearExemptions();
        CRemoteSocket session;
        session.Bind(&db, 0, nullptr);
        LoopbackClient client(session);
        EXPECT_EQ(client.Say("EHLO client.test").substr(0, 4), "250-");
        EXPECT_EQ(client.Say("AUTH LOGIN ZG9yYUBleGFtcGxlLmNvbQ=="), "334 UGFzc3dvcmQ6\r\n");
        EXPECT_EQ(client.Say(c.password).substr(0, 4), c.loggedOn ? "235 " : "535 ");
        EXPECT_EQ(IsExempt(loopback), c.exempt);
        session.Close();
    }
    ClearExemptions();
    special.SetString("AllowPlainTextPasswords", "");
    special.MergeChanges();
    CloseDatabase(db);
}

// Failed log-ons count towards dynamic screening once the rules asked for
// it: at the threshold the address is blocked, the refusal row written and
// the client sent away without a reply.
TEST(SmtpAuthSession, FailedLogOnsBlockTheClientAtTheThreshold) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    dbtest::TestInstallation install("qmauthds");
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    CGlobalSettingsMap& special = GlobalSettings("Special");
    special.SetString("AllowPlainTextPasswords", "YES");
    special.MergeChanges();
    CGlobalSettingsMap& screen = GlobalSettings("DynamicScreen");
    for (auto [name, value] : {std::pair{"Enable", "YES"},
                               {"ScreenFailedAuth", "YES"},
                               {"BadAuthThreshold", "2"},
                               {"CloseOnRcptError", "YES"},
                               {"ScreeningInterval", "10"}})
        screen.SetString(name, value);
    screen.MergeChanges();
    {
        CRemoteSocket session;
        session.Bind(&db, 0, nullptr);
        session.SetRequestsForTesting(2, SessionRequest::DynamicScreen); // the HELO rules issued it
        LoopbackClient client(session);
        EXPECT_EQ(client.Say("EHLO client.test").substr(0, 4), "250-");
        EXPECT_EQ(client.Say("AUTH LOGIN ZG9yYUBleGFtcGxlLmNvbQ=="), "334 UGFzc3dvcmQ6\r\n");
        EXPECT_EQ(client.Say("d3Jvbmc=").substr(0, 4), "535 ");
        EXPECT_EQ(client.Say("AUTH LOGIN ZG9yYUBleGFtcGxlLmNvbQ=="), "334 UGFzc3dvcmQ6\r\n");
        EXPECT_EQ(client.Say("d3Jvbmc="), "");
        EXPECT_NE(session.State(), CEventSocket::Connected);
    }
    fb::Transaction tr(*db.Handle());
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Execute("select count(*) from messages where state=8 and reason=2");
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetInt32(1), 1);
    st.Execute("select blocked from dynamicscreen where ip='127.0.0.1'");
    ASSERT_TRUE(st.Fetch());
    EXPECT_GT(st.GetInt32(1), 0);
    tr.Commit();
    for (const char* name : {"Enable", "ScreenFailedAuth", "BadAuthThreshold", "CloseOnRcptError", "ScreeningInterval"})
        screen.SetString(name, "");
    screen.MergeChanges();
    special.SetString("AllowPlainTextPasswords", "");
    special.MergeChanges();
    CloseDatabase(db);
}

} // namespace
