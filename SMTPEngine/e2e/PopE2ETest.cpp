// Mail fetched from a POP3 mailbox by the running gateway: from a private
// Dovecot through Inbound and the router to one stored row per recipient.
#include "SMTPEngine/pop/tests/PopTestSupport.h"
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"
#include "testsupport/e2e/EngineHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace e2e {
namespace {

const char kFetched[] =
    "Received: from out.test (out.test [5.6.7.8]) by in.test; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "x-qm-holdq-authuser: boss\r\n"
    "X-QM-HoldQ-FromDES: 1\r\n"
    "From: Sender <sender@far.test>\r\n"
    "To: bob@pop.test, Carol <carol@pop.test>\r\n"
    "Subject: fetched\r\n"
    "Message-ID: <fetched-1@far.test>\r\n"
    "\r\n"
    "name: value\r\n"
    "..leading dot\r\n"; // as the maildir holds it: it arrives with both dots

class PopE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        ASSERT_TRUE(h_.DatabaseReady()) << h_.LastError();
        h_.ListenOnLoopback(qmtest::UnusedLoopbackPort(), qmtest::UnusedLoopbackPort());
        h_.SetGlobal("Domain", "HeloDomainName", "gw.example.test");
        h_.ClearMessages();
    }
    void TearDown() override {
        if (h_.Running()) h_.Stop();
    }
    // Every log file of the installation, for a failure's message.
    std::string LogFiles() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(h_.Root() + "Logs", error)) {
            std::ifstream file(entry.path());
            text += "== " + entry.path().filename().string() + "\n" +
                    std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return text;
    }
    std::string RoutingLog() const { return h_.Log("Routing"); }
    // The domain "pop.test" and its account of alice on the Dovecot port.
    void AddAccount(int port, int16_t leaveMessages) {
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db));
        DomainRecord domain;
        domain.Name = "pop.test";
        ASSERT_TRUE(WriteDomain(db, domain, 0)) << db.LastError();
        PopSourceRecord account;
        account.domainid = domain.id;
        account.Name = "e2e";
        account.Host = "127.0.0.1";
        account.port = int16_t(port);
        account.ssl = 0;
        account.leave_messages = leaveMessages;
        account.AuthLogon = "alice";
        account.AuthPassword = "E2e-Pop-Secret";
        ASSERT_TRUE(WritePopSource(db, account, 0)) << db.LastError();
        CloseDatabase(db);
    }
    EngineHarness h_;
};

TEST_F(PopE2E, FetchedMailBecomesOneRowPerRecipient) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qmpope2e-" + std::to_string(getpid()));
    poptest::Dovecot dovecot(dir, {{"alice", "E2e-Pop-Secret"}}, false);
    ASSERT_TRUE(dovecot.Ok()) << dovecot.Output();
    dovecot.SetMailbox("alice", {{"1700000001.e2e.test", kFetched}});
    ASSERT_NO_FATAL_FAILURE(AddAccount(dovecot.Port(), 1));
    ASSERT_TRUE(h_.Start());
    if (!h_.WaitRows([](size_t n) { return n >= 2; }, 90)) {
        h_.Stop();
        CSmtpDB db;
        std::vector<PopSourceRecord> due;
        const bool read = OpenDatabase(db) && ReadDuePopSources(db, due);
        FAIL() << "due read " << read << " count " << due.size() << "\n" << LogFiles() << dovecot.Output();
    }
    EXPECT_EQ(h_.Stop(), 0);

    const auto rows = h_.Messages();
    ASSERT_EQ(rows.size(), 2u);
    std::set<std::string> recipients;
    std::set<int64_t> logIds;
    for (const auto& row : rows) {
        recipients.insert(row.rcptto);
        logIds.insert(row.logid);
        // Queued (2); a send session may already have tried it (10).
        EXPECT_TRUE(row.state == 2 || row.state == 10) << row.state << h_.Transcript(row.logid);
        EXPECT_EQ(row.ip, "5.6.7.8");
        EXPECT_NE(row.logid, 0);
        const std::string body = h_.Body(row.msgbodyid);
        EXPECT_EQ(body.find("boss"), std::string::npos) << body;
        EXPECT_EQ(body.find("FromDES"), std::string::npos) << body;
        EXPECT_NE(body.find("\r\nname: value\r\n..leading dot\r\n"), std::string::npos) << body;
    }
    EXPECT_EQ(recipients, (std::set<std::string>{"bob@pop.test", "carol@pop.test"}));
    EXPECT_EQ(logIds.size(), 2u);
    const std::string routing = RoutingLog();
    size_t queued = 0;
    for (size_t at = routing.find("Queued;"); at != std::string::npos; at = routing.find("Queued;", at + 1)) ++queued;
    EXPECT_EQ(queued, 2u) << routing;
    EXPECT_EQ(h_.SystemLog().find("E2e-Pop-Secret"), std::string::npos);
}

TEST_F(PopE2E, KillDuringRetrievalLosesNoMessage) {
    // Each message has a recipient of its own, so its rows tell it apart.
    constexpr int kCount = 150;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qmpopkill-" + std::to_string(getpid()));
    poptest::Dovecot dovecot(dir, {{"alice", "E2e-Pop-Secret"}}, false);
    ASSERT_TRUE(dovecot.Ok()) << dovecot.Output();
    std::vector<std::pair<std::string, std::string>> mailbox;
    for (int i = 0; i < kCount; ++i)
        mailbox.emplace_back("17000" + std::to_string(10000 + i) + ".kill.test",
                             "From: sender@far.test\r\nTo: r" + std::to_string(i) + "@pop.test\r\nSubject: kill " +
                                 std::to_string(i) + "\r\nMessage-ID: <kill-" + std::to_string(i) +
                                 "@far.test>\r\n\r\n" + std::string(1000, 'k') + "\r\n");
    dovecot.SetMailbox("alice", mailbox);
    ASSERT_NO_FATAL_FAILURE(AddAccount(dovecot.Port(), 0));
    ASSERT_TRUE(h_.Start());
    // Killed as soon as the first fetched messages are routed (or after all
    // of them, when the retrieval was quicker than the look).
    ASSERT_TRUE(h_.WaitRows([](size_t n) { return n > 0; }, 90)) << LogFiles();
    h_.Kill();
    // The account is still due: its killed session never wrote its check.
    ASSERT_TRUE(h_.Start());
    const bool complete = h_.WaitRows([](size_t n) { return n >= size_t(kCount); }, 180);
    EXPECT_EQ(h_.Stop(), 0);
    std::map<std::string, int> perRecipient;
    for (const auto& row : h_.Messages()) ++perRecipient[row.rcptto];
    ASSERT_TRUE(complete) << perRecipient.size() << " recipients\n" << LogFiles();
    EXPECT_EQ(perRecipient.size(), size_t(kCount));
    // A message fetched again after the kill is one of the group that was
    // stored but not yet recorded: at most one group is doubled.
    int doubled = 0;
    for (const auto& [rcpt, count] : perRecipient) doubled += count - 1;
    EXPECT_LE(doubled, 32);
}

} // namespace
} // namespace e2e
