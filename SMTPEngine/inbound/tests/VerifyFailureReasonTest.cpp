// A sender or recipient whose verification source could not answer is
// refused for now (450) by the built-in rules, and its row says why
// (reason 40); a source that answers "no" gives the rule's refusal instead.
// The source is a real loopback peer, reached through the receive thread.
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/directory/AuthServers.h"
#include "database/screendata/FilterScripts.h"
#include "platform/Event.h"
#include "platform/Tick.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/rules/RulesMgr.h"
#include "screening/tests/LoopbackSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

using qmtest::PeerConnection;
using qmtest::RefusesForNow;
using qmtest::ScriptedPeer;
using sessiontest::SessionTest;
using sessiontest::TestReceiveThread;

constexpr int kReasonLookupFailed = StoredNumber(MessageReason::LookupFailed);
// Not a domain mail server: the new database's "localhost" makes
// 127.0.0.1 one, which the sender rules exempt.
constexpr const char* kClientAddress = "127.0.0.2";

// How the verification source behaves, besides refusing for now.
void HangsUp(PeerConnection&) {}
// Accepts and says nothing; the verifier's idle clock is moved on until it
// gives up and closes.
void NeverAnswers(PeerConnection& c) {
    uint32_t offset = 0;
    while (!c.ClosedWithin(50)) qm::SetTickOffsetForTesting(offset += 61000);
}
void KnowsNobody(PeerConnection& c) {
    c.Write("220 source.test ready\r\n");
    std::string line;
    while (c.ReadLine(line)) {
        if (line.rfind("RCPT", 0) == 0)
            c.Write("550 no such user\r\n");
        else if (line == "QUIT") {
            c.Write("221 bye\r\n");
            return;
        } else
            c.Write("250 ok\r\n");
    }
}

class VerifyFailureTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        SessionTest::SetUpTestSuite();
        // The built-in Invalid Recipient rule is what refuses here.
        if (opened_) Execute("update filters set enabled=1 where editor=15");
        GetRulesMgr().MarkAllStagesDirty();
    }
    static void TearDownTestSuite() {
        SessionTest::TearDownTestSuite();
        GetRulesMgr().MarkAllStagesDirty();
        GetAuthServerCache().Clear();
    }
    void SetUp() override {
        SessionTest::SetUp();
        if (!Ready()) return;
        qm::EnsureMessageQueue();
        const std::string inbound = install_->Root() + "Inbound/";
        std::filesystem::create_directories(inbound);
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        directories.SetString("Inbound", inbound);
        directories.MergeChanges();
        thread_.Session().Bind(db_, 0, nullptr);
        thread_.Session().SetReceiveThread(&thread_);
    }
    void TearDown() override {
        CRemoteSocket& session = thread_.Session();
        if (session.State() == CEventSocket::Connected) session.Close();
        qm::SetTickOffsetForTesting(0);
    }

    // The local domain's only verification source: the peer.
    void UseSource(int port) {
        ASSERT_TRUE(qmtest::LinkLoopbackSource(*db_, 1, port)) << db_->LastError();
        GetAuthServerCache().Clear();
    }
    // A connection of the session from the client address; the greeting is read.
    int Open() {
        int server = -1, client = -1;
        sessiontest::ConnectedPair(server, client, kClientAddress);
        thread_.Session().StartSession(qm::UniqueFd(server), 2525);
        sessiontest::ReadReply(client);
        return client;
    }
    // The reason of the last refusal row.
    static int LastRefusalReason() {
        int reason = -1;
        for (const auto& [state, rowReason] : StatesAndReasons())
            if (state == 8) reason = rowReason;
        return reason;
    }

    qm::Event stop_{qm::EventReset::Manual, false};
    TestReceiveThread thread_{&stop_};
};

TEST_F(VerifyFailureTest, AnUnansweredVerificationRefusesForNowWithReason40) {
    struct Case {
        const char* name;
        std::function<void(PeerConnection&)> source;
        bool atMail; // the sender is verified, else the recipient
        std::string reply;
        bool reason40;
    };
    const Case cases[] = {
        {"recipient, source refuses for now", RefusesForNow, false,
         "450 <nobody@example.com>, Unable to verify recipient\r\n", true},
        {"recipient, source hangs up", HangsUp, false, "450 <nobody@example.com>, Unable to verify recipient\r\n",
         true},
        {"recipient, source never answers", NeverAnswers, false,
         "450 <nobody@example.com>, Unable to verify recipient\r\n", true},
        {"recipient, source knows nobody", KnowsNobody, false, "550 <nobody@example.com>, Recipient unknown\r\n",
         false},
        {"sender, source refuses for now", RefusesForNow, true, "450 <nobody@example.com>, Unable to verify sender\r\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Execute("delete from messages");
        // A user an earlier answer created would be answered from the cache.
        Execute("delete from domainusers where userid > 1");
        Execute("delete from users where id > 1");
        ScriptedPeer source(c.source);
        UseSource(source.Port());
        qm::SetTickOffsetForTesting(0);
        CRemoteSocket& session = thread_.Session();
        const int client = Open();
        EXPECT_EQ(Say(session, client, "HELO client.example").substr(0, 4), "250 ");
        if (c.atMail) {
            EXPECT_EQ(Say(session, client, "MAIL FROM:<nobody@example.com>"), c.reply);
        } else {
            EXPECT_EQ(Say(session, client, "MAIL FROM:<s@example.org>").substr(0, 4), "250 ");
            EXPECT_EQ(Say(session, client, "RCPT TO:<nobody@example.com>"), c.reply);
        }
        Say(session, client, "QUIT");
        source.Join();
        const int reason = LastRefusalReason();
        if (c.reason40)
            EXPECT_EQ(reason, kReasonLookupFailed);
        else
            EXPECT_NE(reason, kReasonLookupFailed);
        EXPECT_NE(reason, -1) << "no refusal row";
        if (session.State() == CEventSocket::Connected) session.Close();
        close(client);
    }
}

// At DATA the entry's row carries the reason: a rule that refuses for now
// because the spam daemon could not be asked.
TEST_F(VerifyFailureTest, ADataRefusalAfterAFailedSpamCheckHasReason40) {
    ASSERT_TRUE(WriteDomainAuthServers(*db_, 1, {}));
    GetAuthServerCache().Clear();
    ScriptRecord rule;
    rule.event = 6;
    rule.ordinal = 1;
    rule.reason = MessageReason::SenderId;
    rule.name = "spam check failed";
    rule.script =
        "require \"quillmere\"; require \"spamtest\";\r\n"
        "if spamtest \"error\" { error \"451\" \"Spam check failed, try again later\"; }";
    ASSERT_TRUE(WriteScript(*db_, rule)) << db_->LastError();
    GetRulesMgr().MarkAllStagesDirty();
    // The daemon drops the connection, and again when it is asked once more.
    ScriptedPeer daemon(HangsUp, 2);
    CGlobalSettingsMap& spamd = GlobalSettings("SpamDConfig");
    spamd.SetBool("LocalSpamD", false);
    spamd.SetString("Host", "127.0.0.1");
    spamd.SetInt("Port", daemon.Port());
    spamd.MergeChanges();

    CRemoteSocket& session = thread_.Session();
    const int client = Open();
    Say(session, client, "HELO client.example");
    EXPECT_EQ(Say(session, client, "MAIL FROM:<s@example.org>").substr(0, 4), "250 ");
    EXPECT_EQ(Say(session, client, "RCPT TO:<admin@example.com>").substr(0, 4), "250 ");
    EXPECT_EQ(Say(session, client, "DATA").substr(0, 4), "354 ");
    EXPECT_EQ(Say(session, client, "Subject: x\r\n\r\nbody\r\n."), "451 Spam check failed, try again later\r\n");
    daemon.Join();
    const std::vector<std::pair<int, int>> expected = {{8, kReasonLookupFailed}};
    EXPECT_EQ(StatesAndReasons(), expected);
    if (session.State() == CEventSocket::Connected) session.Close();
    close(client);
    DeleteScript(*db_, rule.id);
    for (const char* name : {"LocalSpamD", "Host", "Port"}) spamd.SetString(name, "");
    spamd.MergeChanges();
}

} // namespace
