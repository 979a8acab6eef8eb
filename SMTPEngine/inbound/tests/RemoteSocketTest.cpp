// The SMTP session on its own, with the clock injected: the idle time-out
// and the rows of connections that end without a message.
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "database/screendata/FilterScripts.h"
#include "platform/Tick.h"
#include "platform/Wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using sessiontest::SessionTest;

TEST_F(SessionTest, AnIdleConnectionTimesOutWithReason31) {
    struct Case {
        const char* name;
        const char* before; // what the client says first
        unsigned idleMs;    // how far the injected clock moves on
        bool closes;
    };
    const Case cases[] = {
        {"silent client", "", 181000, true},
        {"after HELO", "HELO client.example\r\n", 181000, true},
        {"within the limit", "HELO client.example\r\n", 179000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Execute("delete from messages");
        CRemoteSocket session;
        session.Bind(db_, 0, nullptr);
        int server = -1, client = -1;
        Connect(server, client);
        session.StartSession(qm::UniqueFd(server), 2525);
        EXPECT_EQ(Read(client).substr(0, 4), "220 ");
        if (*c.before) {
            send(client, c.before, std::strlen(c.before), 0);
            // The session reads the line when its event says so.
            while (session.BytesReceived() < int(std::strlen(c.before))) {
                qm::Waitable* handles[] = {session.SocketEventHandle()};
                ASSERT_EQ(qm::WaitForAny(handles, false, 10000), 0u);
                session.HandleNetworkEvents();
            }
            EXPECT_EQ(Read(client).substr(0, 4), "250 ");
        }
        session.CheckTimeouts(session.LastActivity() + c.idleMs);
        auto rows = StatesAndReasons();
        if (c.closes) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], std::make_pair(9, 31));
            EXPECT_EQ(Read(client), ""); // the server closed without a reply
        } else {
            EXPECT_TRUE(rows.empty());
            session.Close();
            rows = StatesAndReasons();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], std::make_pair(9, 25));
        }
        close(client);
    }
}

// A stage refused by its rules: the refusal goes out as the rule wrote it,
// with its row and the rule's reason, and the session goes on as the stage
// decides.
TEST_F(SessionTest, AStageRefusedByItsRulesAnswersWithItsText) {
    const std::string k503 = "503 Unexpected command or sequence of commands.\r\n";
    struct Step {
        std::string command;
        std::string reply; // a value ending in "*" is a prefix
    };
    struct Case {
        const char* name;
        int stage;
        bool disconnect;
        std::string greeting; // what the client reads first
        std::vector<Step> steps;
        size_t rows = 1;
    };
    const std::string refusal = "554 No service for you\r\n";
    // DATA writes its message into the queue folder.
    const std::string inbound = install_->Root() + "Inbound/";
    std::filesystem::create_directories(inbound);
    CGlobalSettingsMap& directories = GlobalSettings("Directories");
    directories.SetString("Inbound", inbound);
    directories.MergeChanges();
    const std::vector<Case> cases = {
        {"connection refused: no greeting, 503 to all but QUIT",
         1,
         false,
         refusal,
         {{"HELO client.example", k503},
          {"EHLO client.example", k503},
          {"MAIL FROM:<s@example.org>", k503},
          {"NOOP", k503},
          {"QUIT", "221 *"}}},
        {"connection refused with a disconnect", 1, true, refusal, {}},
        {"HELO refused: no transaction",
         2,
         false,
         "220 *",
         {{"HELO client.example", refusal}, {"MAIL FROM:<s@example.org>", k503}, {"QUIT", "221 *"}}},
        {"MAIL refused: no recipient",
         4,
         false,
         "220 *",
         {{"HELO client.example", "250 *"},
          {"MAIL FROM:<s@example.org>", refusal},
          {"RCPT TO:<r@example.com>", k503},
          {"QUIT", "221 *"}}},
        {"RCPT refused: no DATA",
         5,
         false,
         "220 *",
         {{"HELO client.example", "250 *"},
          {"MAIL FROM:<s@example.org>", "250 *"},
          {"RCPT TO:<r@example.com>", refusal},
          {"DATA", k503},
          {"QUIT", "221 *"}}},
        {"DATA refused for every recipient: a row each, then the client goes",
         6,
         false,
         "220 *",
         {{"HELO client.example", "250 *"},
          {"MAIL FROM:<s@example.org>", "250 *"},
          {"RCPT TO:<r1@example.com>", "250 *"},
          {"RCPT TO:<r2@example.com>", "250 *"},
          {"DATA", "354 *"},
          {"Subject: refused\r\n\r\nbody\r\n.", refusal}},
         2},
    };
    auto matches = [](const std::string& reply, const std::string& expected) {
        if (!expected.empty() && expected.back() == '*')
            return reply.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
        return reply == expected;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Execute("delete from messages");
        ScriptRecord rule;
        rule.event = int16_t(c.stage);
        rule.ordinal = 1;
        rule.reason = MessageReason::HeloLookup;
        rule.name = "refuses its stage";
        rule.script = std::string("require [\"quillmere\"];\n") + (c.disconnect ? "disconnect" : "error") +
                      " \"554\" \"No service for you\";";
        ASSERT_TRUE(WriteScript(*db_, rule)) << db_->LastError();
        CRemoteSocket session;
        session.Bind(db_, 0, nullptr);
        int server = -1, client = -1;
        Connect(server, client);
        session.StartSession(qm::UniqueFd(server), 2525);
        std::string greeting = Read(client);
        EXPECT_TRUE(matches(greeting, c.greeting)) << greeting;
        for (const auto& step : c.steps) {
            std::string reply = Say(session, client, step.command);
            EXPECT_TRUE(matches(reply, step.reply)) << step.command << " -> " << reply;
        }
        if (c.disconnect || c.stage == 6) {
            EXPECT_EQ(Read(client), ""); // closed after the refusal
        }
        if (session.State() == CEventSocket::Connected) session.Close();
        ASSERT_TRUE(DeleteScript(*db_, rule.id)) << db_->LastError();
        auto rows = StatesAndReasons();
        ASSERT_EQ(rows.size(), c.rows);
        for (const auto& row : rows) EXPECT_EQ(row, std::make_pair(8, 3));
        close(client);
    }
    // Nothing of a refused message stays in the queue.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(inbound))
        if (entry.path().filename() != "HIWATER.MRK") left.push_back(entry.path().filename()); // the name counter
    EXPECT_TRUE(left.empty()) << left.front();
}

} // namespace
