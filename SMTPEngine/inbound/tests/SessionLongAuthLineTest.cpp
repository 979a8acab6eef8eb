// A line too long for the session ends a log-on exchange, as "*" does: the
// lines after it are commands again, never read as a name, a password or a
// CRAM-MD5 response, and a new exchange can start.
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/connection/GlobalSettings.h"
#include "database/directory/Users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sessiontest::LoopbackClient;
using sessiontest::SessionTest;

const std::string kUserPrompt = "334 VXNlcm5hbWU6\r\n";
const std::string kPasswordPrompt = "334 UGFzc3dvcmQ6\r\n";
const std::string kTooLong = "500 Line too long.\r\n";
const std::string kNoop = "250 NOOP completed.\r\n";
const char* kName = "bGVuYUBleGFtcGxlLmNvbQ=="; // lena@example.com
const char* kPassword = "bGVuYS1TZWNyZXQtNA=="; // lena-Secret-4

class LongAuthLineTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        SessionTest::SetUpTestSuite();
        if (!opened_) return;
        UserRecord user;
        user.Mailbox = "lena";
        user.Password = "lena-Secret-4";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(*db_, id, user, 1));
        CGlobalSettingsMap& special = GlobalSettings("Special");
        special.SetString("AllowPlainTextPasswords", "YES");
        special.MergeChanges();
    }
    static void TearDownTestSuite() {
        CGlobalSettingsMap& special = GlobalSettings("Special");
        special.SetString("AllowPlainTextPasswords", "");
        special.MergeChanges();
        SessionTest::TearDownTestSuite();
    }
};

TEST_F(LongAuthLineTest, ALineTooLongEndsTheExchangeAtEveryStep) {
    // Over the 512 bytes of a command line with its line end.
    const std::string longLine(CRemoteSocket::kMaxCommandLine, 'A');
    struct Case {
        const char* name;
        std::string start;
        std::string prompt; // a prefix
    };
    const Case cases[] = {
        {"AUTH LOGIN, the name line", "AUTH LOGIN", kUserPrompt},
        {"AUTH LOGIN, the password line", "AUTH LOGIN " + std::string(kName), kPasswordPrompt},
        {"AUTH LOGIN, the password line after the name line", "", kPasswordPrompt},
        {"AUTH CRAM-MD5, the response line", "AUTH CRAM-MD5", "334 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRemoteSocket session;
        session.Bind(db_, 0, nullptr);
        LoopbackClient client(session);
        ASSERT_EQ(client.Say("EHLO client.example").substr(0, 4), "250-");
        if (c.start.empty()) {
            EXPECT_EQ(client.Say("AUTH LOGIN"), kUserPrompt);
            EXPECT_EQ(client.Say(kName).substr(0, c.prompt.size()), c.prompt);
        } else {
            EXPECT_EQ(client.Say(c.start).substr(0, c.prompt.size()), c.prompt);
        }
        EXPECT_EQ(client.Say(longLine), kTooLong);
        EXPECT_EQ(session.CurrentAuthState(), CRemoteSocket::AuthNone);
        // A command again: neither a name nor a password.
        EXPECT_EQ(client.Say("UGFzcw==").substr(0, 4), "500 ");
        EXPECT_EQ(client.Say("NOOP"), kNoop);
        EXPECT_FALSE(session.IsAuthenticated());
        // And a new exchange logs on.
        EXPECT_EQ(client.Say("AUTH LOGIN " + std::string(kName)), kPasswordPrompt);
        EXPECT_EQ(client.Say(kPassword).substr(0, 4), "235 ");
        EXPECT_EQ(session.State(), CEventSocket::Connected);
        session.Close();
    }
}

} // namespace
