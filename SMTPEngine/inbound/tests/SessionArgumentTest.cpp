// Control characters in the arguments of HELO, MAIL, RCPT and AUTH: each is
// refused as an invalid argument, nothing is taken or recorded under a name
// cut short at the character, and the session goes on; a line too long ends
// a log-on exchange.
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/connection/GlobalSettings.h"
#include "database/directory/Users.h"
#include "database/fb/FbStatement.h"
#include "foundation/text/TextFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace sessionargs {
namespace {

using sessiontest::LoopbackClient;
using sessiontest::SessionTest;

const std::string kInvalid = "501 Invalid characters detected\r\n";
const std::string kPassword = "ali-Secret-1";

std::string Base64Of(const std::string& text) {
    std::string buffer(4 * ((text.size() + 2) / 3) + 1, '\0');
    std::memcpy(buffer.data(), text.data(), text.size());
    buffer.resize(size_t(Base64Encode(int(text.size()), buffer.data())));
    return buffer;
}

class SessionArgumentTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        SessionTest::SetUpTestSuite();
        if (!opened_) return;
        // ali@example.com: a name that a NUL after "ali" would make.
        UserRecord user;
        user.Mailbox = "ali";
        user.Password = kPassword;
        int64_t id = 0;
        WriteUser(*db_, id, user, 1);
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

    // The refusals' rows: state, reason and the recipient they name.
    static std::vector<std::tuple<int, int, std::string>> RefusedRows() {
        std::vector<std::tuple<int, int, std::string>> rows;
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select state, reason, rcptto from messages where state=8 order by id");
        while (st.Fetch()) rows.emplace_back(st.GetInt16(1), st.GetInt16(2), st.GetString(3));
        tr.Commit();
        return rows;
    }
};

TEST_F(SessionArgumentTest, ControlCharactersInArgumentsAreRefusedAndTheSessionGoesOn) {
    struct Step {
        std::string command;
        std::string reply; // exact; a value ending in "*" is a prefix
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::tuple<int, int, std::string>> rows;
    };
    const std::string nul(1, '\0');
    const std::string hello = "HELO client.example";
    const std::string mail = "MAIL FROM:<s@example.org>";
    const std::string userPrompt = "334 VXNlcm5hbWU6\r\n", passwordPrompt = "334 UGFzc3dvcmQ6\r\n";
    const std::string loggedOn = "235 Authentication successful\r\n";
    const std::string badMechanism = "504 Unrecognized authentication type\r\n";
    const std::string ali = Base64Of("ali@example.com"), password = Base64Of(kPassword);
    const std::vector<Case> cases = {
        {"NUL inside the HELO name",
         {{"HELO client" + nul + ".example", kInvalid}, {hello, "250 *"}, {mail, "250 *"}},
         {{8, 20, ""}}},
        {"Ctrl-Z ending the EHLO name",
         {{"EHLO client.example\x1a", kInvalid}, {"EHLO client.example", "250-*"}},
         {{8, 20, ""}}},
        {"escape inside the HELO name", {{"HELO cli\x1b" "ent", kInvalid}, {hello, "250 *"}}, {{8, 20, ""}}},
        {"NUL inside the sender",
         {{hello, "250 *"},
          {"MAIL FROM:<ali" + nul + "ce@example.com>", kInvalid},
          {"MAIL FROM:<alice@example.org>", "250 <alice@example.org>, Sender ok\r\n"}},
         {{8, 21, ""}}},
        {"Ctrl-Z inside the sender, with a size",
         {{hello, "250 *"}, {"MAIL FROM:<ali\x1a" "ce@example.com> SIZE=10", kInvalid}, {mail, "250 *"}},
         {{8, 21, ""}}},
        {"tab inside a sender without brackets",
         {{hello, "250 *"}, {"MAIL FROM:ali\tce@example.com", kInvalid}, {mail, "250 *"}},
         {{8, 21, ""}}},
        {"NUL inside a recipient",
         {{hello, "250 *"},
          {mail, "250 *"},
          {"RCPT TO:<bob" + nul + "by@example.com>", kInvalid},
          {"RCPT TO:<bob@example.com>", "250 <bob@example.com>, Recipient ok\r\n"}},
         {{8, 20, "bob?by@example.com"}}},
        {"a recipient refused for its syntax shows its control character",
         {{hello, "250 *"},
          {mail, "250 *"},
          {"RCPT TO:<bob" + nul + "by@example.com.>", "513 <bob?by@example.com.>, Invalid syntax\r\n"},
          {"RCPT TO:<bob@example.com>", "250 *"}},
         {{8, 21, "bob?by@example.com."}}},
        {"NUL ending the AUTH mechanism",
         {{hello, "250 *"},
          {"AUTH LOGIN" + nul + ali, badMechanism},
          {"AUTH CRAM-MD5" + nul, badMechanism},
          {"AUTH LOGIN", userPrompt},
          {ali, passwordPrompt},
          {password, loggedOn}},
         {}},
        {"NUL inside the initial response's user name",
         {{hello, "250 *"},
          {"AUTH LOGIN " + Base64Of("ali" + nul + "ce@example.com"), kInvalid},
          {"AUTH LOGIN " + ali, passwordPrompt},
          {password, loggedOn}},
         {}},
        {"NUL inside the user name line",
         {{hello, "250 *"},
          {"AUTH LOGIN", userPrompt},
          {Base64Of("ali" + nul + "ce@example.com"), kInvalid},
          {"AUTH LOGIN " + ali, passwordPrompt},
          {password, loggedOn}},
         {}},
        {"NUL after the password: no log-on with the part before it",
         {{hello, "250 *"},
          {"AUTH LOGIN " + ali, passwordPrompt},
          {Base64Of(kPassword + nul + "tail"), kInvalid},
          {"AUTH LOGIN " + ali, passwordPrompt},
          {password, loggedOn}},
         {}},
        {"control character in a CRAM-MD5 response",
         {{hello, "250 *"},
          {"AUTH CRAM-MD5", "334 *"},
          {Base64Of("ali\x01 0123456789abcdef0123456789abcdef"), kInvalid},
          {"AUTH LOGIN " + ali, passwordPrompt},
          {password, loggedOn}},
         {}},
    };
    auto matches = [](const std::string& reply, const std::string& expected) {
        if (!expected.empty() && expected.back() == '*')
            return reply.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
        return reply == expected;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Execute("delete from messages");
        CRemoteSocket session;
        session.Bind(db_, 0, nullptr);
        {
            LoopbackClient client(session);
            for (const Step& step : c.steps) {
                const std::string reply = client.Say(step.command);
                EXPECT_TRUE(matches(reply, step.reply)) << step.command.substr(0, 40) << " -> " << reply;
            }
            EXPECT_EQ(session.State(), CEventSocket::Connected);
            session.Close();
        }
        EXPECT_EQ(RefusedRows(), c.rows);
    }
}

// A line too long for the session ends a log-on exchange, as "*" does: the
// lines after it are commands again, never read as a name, a password or a
// CRAM-MD5 response, and a new exchange can start.
TEST_F(SessionArgumentTest, ALineTooLongEndsTheLogOnExchangeAtEveryStep) {
    const std::string kUserPrompt = "334 VXNlcm5hbWU6\r\n";
    const std::string kPasswordPrompt = "334 UGFzc3dvcmQ6\r\n";
    const std::string kTooLong = "500 Line too long.\r\n";
    const std::string kNoop = "250 NOOP completed.\r\n";
    const std::string name = Base64Of("ali@example.com");
    // Over the 512 bytes of a command line with its line end.
    const std::string longLine(CRemoteSocket::kMaxCommandLine, 'A');
    struct Case {
        const char* name;
        std::string start;
        std::string prompt; // a prefix
    };
    const Case cases[] = {
        {"AUTH LOGIN, the name line", "AUTH LOGIN", kUserPrompt},
        {"AUTH LOGIN, the password line", "AUTH LOGIN " + name, kPasswordPrompt},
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
            EXPECT_EQ(client.Say(name).substr(0, c.prompt.size()), c.prompt);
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
        EXPECT_EQ(client.Say("AUTH LOGIN " + name), kPasswordPrompt);
        EXPECT_EQ(client.Say(Base64Of(kPassword)).substr(0, 4), "235 ");
        EXPECT_EQ(session.State(), CEventSocket::Connected);
        session.Close();
    }
}

} // namespace
} // namespace sessionargs
