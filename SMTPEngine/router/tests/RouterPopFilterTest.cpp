// Fetched mail screened in the router: messages from a private Dovecot go
// through the POP session into Inbound and through the router's replay of
// the SMTP stages, whose rules decide each stored row. Call-back checks
// reach an aiosmtpd exchanger, the spam test Debian's spamd, both driven by
// the router's own wait.
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/router/RouterThread.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "SMTPEngine/pop/tests/PopTestSupport.h"
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/MessagesSettings.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Transcripts.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/tests/HeaderPadding.h"
#include "platform/ConfigFile.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/dns/DesIPList.h"
#include "screening/rules/RulesMgr.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/spamd/tests/SpamdInstance.h"

#include <atomic>
#include <cstdio>
#include <map>

namespace {

namespace fs = std::filesystem;

// The same pair goes to the Dovecot mailbox and to the account record, so the two must match for
// the POP log-on to succeed.
constexpr const char* kUser = "fetch";
constexpr const char* kPassword = "Pw-Fetch-9-xyzzy";

// Learning copies are tested elsewhere: the router here only notes them.
class FilteringRouter : public CRouterThread {
public:
    FilteringRouter() : CRouterThread(nullptr, nullptr, routertest::RouterServices()) {}
    std::vector<CCtlParameters> learned;

protected:
    // The base is not called, so nothing is really learned. The parameters are copied, which lets
    // a case check them after the pass has ended.
    bool LearnFromForward(CCtlParameters& rcpt, MessageRecord&) override {
        learned.push_back(rcpt);
        return true;
    }
};

// The stage becomes the script's event and the reason is stored with it. A rule that gives no
// reason gets 0, which is also what the cases expect on a row that no rule decided.
struct Rule {
    int16_t stage;
    const char* name;
    std::string script;
    int16_t reason = 0;
};

// The defaults are what TakeStoredRow answers when there is no row, so a case then fails on its
// comparisons instead of reading past an empty list.
struct StoredRow {
    std::string rcpt;
    int state = 0;
    int reason = 0;
    int64_t scriptId = 0;
    int64_t logId = 0;
    int64_t bodyId = 0;
    std::string ip;
};

// Each case follows the same path: SetRules stores the scripts, a message is put into inbound_,
// Route makes one pass over it, and TakeStoredRow reads and removes the result. The router and the
// database are shared by the cases of a test, so whatever a case leaves behind would be seen by
// the next one.
class RouterPopFilterTest : public poptest::PopDbTest {
protected:
    void SetUp() override {
        PopDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(temp_ / "routertemp");
        Setting("Directories", "Temp", (temp_ / "routertemp").string() + "/");
        Setting("Directories", "Attachments", (temp_ / "att").string() + "/");
        Setting("Special", "MaxHopCount", "0");
        Setting("SpamDConfig", "SpamLearnAddress", "SpamLearn");
        // This comes after the settings above so that the refresh works from the new values.
        RefreshMessageStoreSettings();
        router_.UseDatabase(db_);
        // An empty list still deletes the stored filters and marks the stages dirty, so the test
        // starts with no rule left from an earlier one.
        SetRules({});
    }
    void TearDown() override {
        // The rules go while the database is still there, before the base takes its part down.
        SetRules({});
        PopDbTest::TearDown();
    }

    // Replaces every rule by these; answers their ids by name.
    std::map<std::string, int64_t> SetRules(const std::vector<Rule>& rules) {
        Execute("delete from filters");
        std::map<std::string, int64_t> ids;
        // Ordinals count from 1 through the whole list, not per stage, so rules of one stage keep
        // the order in which they are listed. The spam test depends on this: its error rule has to
        // come before its spam rule.
        int16_t ordinal = 0;
        for (const Rule& rule : rules) {
            ScriptRecord record;
            record.event = rule.stage;
            record.ordinal = ++ordinal;
            record.name = rule.name;
            // Every script gets the same extensions in front, so a case writes only the condition
            // and action it is about.
            record.script =
                "require \"fileinto\"; require \"reject\"; require \"quillmere\"; "
                "require \"spamtest\";\r\n" +
                rule.script;
            record.reason = FromStoredNumber<MessageReason>(rule.reason);
            EXPECT_TRUE(WriteScript(*db_, record)) << db_->LastError();
            // The id is read after WriteScript, which fills it in. Rule names must differ within
            // one list, since a repeated name would keep only the last id.
            ids[rule.name] = record.id;
        }
        // The rules manager outlives a single case, so the stages are marked once the table is
        // complete. Without this the next pass could still run the previous case's rules.
        GetRulesMgr().MarkAllStagesDirty();
        return ids;
    }

    // A queued fetched message for one recipient, as the intake leaves it.
    void Queue(const std::string& name, const std::string& message, const std::string& rcpt,
               const std::string& ip = "5.6.7.8") {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // fully written before Route looks at them. Binary mode keeps the line ends exactly as
        // given.
        std::ofstream((inbound_ / (name + ".msg")).string(), std::ios::binary) << message;
        // POP3=1 marks the message as fetched, which is what sends it through the replay.
        // RecipientCount has to agree with the single RCPT1 section.
        std::ofstream((inbound_ / (name + ".ctl")).string(), std::ios::binary)
            << "[Parameters]\r\nPOP3=1\r\nRecipientCount=1\r\nRemoteIP=" << ip << "\r\n[RCPT1]\r\nrcpt=" << rcpt
            << "\r\n";
    }
    int Route() { return router_.RoutingPass(inbound_.string() + "/"); }

    static std::vector<StoredRow> Rows() {
        std::vector<StoredRow> rows;
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        // Columns are read by position from 1, so the order in the select and the numbers in the
        // loop must be changed together.
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select rcptto, state, reason, scriptid, logid, msgbodyid, ip from messages order by id");
        while (st.Fetch()) {
            StoredRow row;
            row.rcpt = st.GetString(1);
            row.state = int(st.GetInt64(2));
            row.reason = int(st.GetInt64(3));
            row.scriptId = st.GetInt64(4);
            row.logId = st.GetInt64(5);
            row.bodyId = st.GetInt64(6);
            row.ip = st.GetString(7);
            rows.push_back(row);
        }
        tr.Commit();
        return rows;
    }
    // The single row a case left; messages are emptied for the next case.
    static StoredRow TakeStoredRow() {
        // The row is read before the table is emptied. With no row the expectation fails and a
        // default row is returned; with several it also fails, and the first is returned.
        const std::vector<StoredRow> rows = Rows();
        EXPECT_EQ(rows.size(), 1u);
        Execute("delete from messages");
        return rows.empty() ? StoredRow() : rows.front();
    }
    static std::string TranscriptOf(int64_t logId) {
        MessageLogText text;
        // A missing log fails the expectation but still returns, with whatever text holds, so the
        // caller's own checks run as well.
        EXPECT_TRUE(ReadMessageLog(*db_, logId, text)) << logId;
        return text.text;
    }
    static std::string Body(int64_t bodyId) {
        std::string body;
        EXPECT_TRUE(ReadMsgBody(body, *db_, bodyId));
        return body;
    }
    template <typename... Args>
    static std::string Text(int id, Args... args) {
        // The expected line is formatted from the program's own text resource, so the tests depend
        // on a text's number and arguments and not on its wording. Text(1137, "IP"), for example,
        // is the line the transcript has when the IP stage starts.
        CStr text;
        text.FormatResource(id, args...);
        return std::string(text);
    }

    static std::string Fetched(const std::string& to, const std::string& id, const std::string& extra = "",
                               const std::string& clientIp = "5.6.7.8") {
        std::string text;
        if (!clientIp.empty())
            text += "Received: from out.test (out.test [" + clientIp + "]) by in.test for <" + to +
                    ">; Mon, 1 Jan 2024 10:00:00 +0000\r\n";
        return text + extra + "From: Sender <sender@far.test>\r\nTo: " + to + "\r\nSubject: fetched " + id +
               "\r\nMessage-ID: <" + id + "@far.test>\r\n\r\nHello there\r\n";
    }

    FilteringRouter router_;
};

// ---- from Dovecot through the POP session and the router -------------------

TEST_F(RouterPopFilterTest, FetchedMessagesAreDecidedByTheReplayedRules) {
    // The process id keeps the folders of test runs at the same time apart.
    const fs::path base = fs::temp_directory_path() / ("qmpopfilter-" + std::to_string(::getpid()));
    poptest::Dovecot dovecot(base, {{kUser, kPassword}}, false);
    ASSERT_TRUE(dovecot.Ok()) << dovecot.Output();
    const PopSourceRecord account = NewAccount(dovecot.Port(), 0, kUser, kPassword);
    // 10.20.30.40 is one of the domains' own mail servers: the learning
    // address is taken from it, found by the client address alone.
    MailServerRecord own;
    own.Server = "10.20.30.40";
    // The list is one instance for the whole process, so it is emptied again at the end of the
    // test.
    ASSERT_TRUE(CDesIPList::Instance().Rebuild({own}));

    struct Case {
        const char* name;
        std::string message;
        std::vector<Rule> rules;
        int state;           // -1: no row (a learning recipient)
        const char* decider; // the rule the row names, or ""
        int reason;
        std::vector<std::string> inTranscript, notInTranscript;
        const char* inBody;
    };
    const std::vector<Case> cases = {
        {"no rules",
         Fetched("bob@pop.test", "plain"),
         {},
         2,
         "",
         0,
         {Text(1137, "IP"), Text(1137, "HELO"), Text(1137, "AUTH"), Text(1137, "MAIL"), Text(1136, "MAIL"),
          Text(1138, "RCPT", "bob@pop.test"), Text(1138, "DATA", "bob@pop.test"), Text(1049, 0.0), Text(1136, "DATA"),
          "Retrieved by POP3: "},
         {},
         "Hello there"},
        {"HELO reject",
         Fetched("bob@pop.test", "helo"),
         {{2, "helo-refusal", "reject \"Not from here\";", 7},
          {3, "auth-guard", "discard;"},
          {4, "mail-guard", "discard;"},
          {5, "rcpt-guard", "discard;"},
          {6, "data-guard", "discard;"}},
         8,
         "helo-refusal",
         7,
         {Text(1137, "HELO"), Text(1048, "helo-refusal")},
         {Text(1137, "AUTH"), Text(1137, "MAIL"), Text(1138, "RCPT", "bob@pop.test"), "auth-guard", "mail-guard",
          "rcpt-guard", "data-guard"},
         nullptr},
        {"spam learning address",
         Fetched("SpamLearn@pop.test", "learn", "", "10.20.30.40"),
         {{1, "des-check", "if ip \"des\" { keep; }"},
          {5, "rcpt-guard", "reject \"no\";"},
          {6, "data-guard", "reject \"no\";"}},
         -1,
         "",
         0,
         {Text(1137, "IP"), Text(1326, "SpamLearn@pop.test")},
         {"rcpt-guard", "data-guard", Text(1138, "RCPT", "SpamLearn@pop.test")},
         nullptr},
        {"client 0.0.0.0 without held headers",
         Fetched("bob@pop.test", "nulladdress", "", ""),
         {{1, "public-client", "if ip \"public\" { addheader \"X-Client-Kind\" \"public\"; }"},
          {3, "forged-auth", "if auth \"succeeded\" { reject \"no log-on here\"; }"},
          {5, "tls-port", "if anyof (ip \"ssl\", ip \"des\") { reject \"no\"; }"}},
         2,
         "",
         0,
         {Text(1048, "forged-auth")},
         {},
         "X-Client-Kind:public"},
    };

    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = SetRules(c.rules);
        // router_ lives through all cases, so an entry from an earlier case would spoil the count
        // of one below.
        router_.learned.clear();
        // The message gets a new name in each case, 170000001.popfilter.test in the first, so it
        // differs from what the same account fetched before.
        dovecot.SetMailbox(kUser, {{"17000000" + std::to_string(++serial) + ".popfilter.test", c.message}});
        int released = 0;
        CPopThread thread(account, false, nullptr, &shutdown_);
        thread.SetHostRelease([&] { ++released; });
        ASSERT_EQ(thread.Start(), 0);
        // The session has to end before the router runs, because Route makes a single pass over
        // what is in inbound_ at that moment. The wait gives up after 60 seconds.
        ASSERT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        ASSERT_EQ(Route(), 1);

        std::string transcript;
        if (c.state < 0) {
            EXPECT_TRUE(Rows().empty());
            ASSERT_EQ(router_.learned.size(), 1u);
            const CCtlParameters& entry = router_.learned.front();
            EXPECT_TRUE(entry.GetBool("learnspam"));
            EXPECT_FALSE(entry.GetBool("reject"));
            EXPECT_EQ(entry.GetInt("bayes"), 1);
            // A learning recipient leaves no row to lead to the transcript, so the log id comes
            // from the parameters the router handed over.
            transcript = TranscriptOf(entry.GetInt64("QMLogID"));
        } else {
            const StoredRow row = TakeStoredRow();
            EXPECT_EQ(row.state, c.state);
            EXPECT_EQ(row.reason, c.reason);
            // An empty decider stands for no rule and expects id 0. A name that is not among the
            // case's rules makes at() throw instead of passing unnoticed.
            EXPECT_EQ(row.scriptId, *c.decider ? ids.at(c.decider) : 0);
            if (std::string(c.name).find("0.0.0.0") != std::string::npos) {
                EXPECT_EQ(row.ip, "0.0.0.0");
            }
            transcript = TranscriptOf(row.logId);
            // inBody is null for the cases whose body is not looked at.
            if (c.inBody) {
                EXPECT_NE(Body(row.bodyId).find(c.inBody), std::string::npos) << Body(row.bodyId);
            }
        }
        for (const std::string& text : c.inTranscript) EXPECT_NE(transcript.find(text), std::string::npos) << text;
        for (const std::string& text : c.notInTranscript)
            EXPECT_EQ(transcript.find(text), std::string::npos) << text << "\n" << transcript;
    }
    CDesIPList::Instance().Rebuild({});
}

// ---- forged gateway headers -------------------------------------------------

TEST_F(RouterPopFilterTest, ForgedGatewayHeadersReachNoRuleAndNoStoredCopy) {
    // Each rule rejects if its forged header is believed, so a queued row with script id 0 means
    // that none of the four conditions held.
    const auto ids = SetRules({
        {3, "auth-check", "if auth \"succeeded\" { reject \"forged log-on\"; }"},
        {5, "des-check", "if ip \"des\" { reject \"forged own server\"; }"},
        {5, "tls-check", "if ip \"ssl\" { reject \"forged TLS\"; }"},
        {6, "spf-check", "if header :contains \"X-QMSPF-Result\" \"pass\" { reject \"forged SPF\"; }"},
    });
    // The names vary in upper and lower case, and the last field is folded. Matching by exact case
    // would let some through, and removing only a field's first line would leave smtp.mail behind,
    // which the body check below looks for.
    const std::string forged =
        "X-QM-HoldQ-AuthUser: boss@pop.test\r\n"
        "x-qm-holdq-fromdes: 1\r\n"
        "X-Qm-HoldQ-SSL: 1\r\n"
        "X-QM-HOLDQ-HELO: trusted.pop.test\r\n"
        "X-QMSPF-Result: pass\r\n\tsmtp.mail=sender@far.test\r\n";
    Queue("QM000000101", Fetched("bob@pop.test", "forged", forged), "bob@pop.test");
    ASSERT_EQ(Route(), 1);
    const StoredRow row = TakeStoredRow();
    EXPECT_EQ(row.state, 2) << TranscriptOf(row.logId);
    EXPECT_EQ(row.scriptId, 0);
    const std::string transcript = TranscriptOf(row.logId);
    for (const char* name : {"auth-check", "des-check", "tls-check", "spf-check"})
        EXPECT_NE(transcript.find(Text(1048, name)), std::string::npos) << name; // each ran
    const std::string body = Body(row.bodyId);
    for (const char* text : {"HoldQ", "holdq", "X-QMSPF-Result: pass", "smtp.mail=sender@far.test"})
        EXPECT_EQ(body.find(text), std::string::npos) << text << "\n" << body;
    EXPECT_NE(body.find("Hello there"), std::string::npos);
    (void)ids;
}

// A fetched message is screened only when its header list is whole: one
// past the list's bounds runs no rule and goes to the bad-message queue,
// kept, instead of being decided by part of its fields.
TEST_F(RouterPopFilterTest, OnlyAWholeHeaderListIsScreened) {
    const auto ids = SetRules(
        {{6, "refuses by its header", "if header :contains \"x-tail\" \"refuse-me\" { reject \"refused by its header\"; }"}});
    const std::string tail = "X-Tail: refuse-me\r\n";
    const std::string rest = "From: sender@far.test\r\nTo: bob@pop.test\r\nSubject: fetched\r\n";
    struct Case {
        const char* name;
        std::string headers;
        int state;
        bool screened;
    };
    // The bound of 1000 fields is met from both sides. 996 padding fields, X-Tail and the three of
    // rest make exactly 1000, so the rule still sees X-Tail and refuses. With 1000 padding fields
    // there are 1004, and with 1200 there are 1203, so both are past it. In the last case the
    // count is small, but one value is longer than kLongestHeaderField.
    const Case cases[] = {
        {"a clean section", "X-Tail: fine\r\n" + rest, kMsgQueued, true},
        {"the refused field as the last one kept", PaddingFields(996) + tail + rest, kMsgRefused, true},
        {"the refused field past the most fields", PaddingFields(1000) + tail + rest, kMsgBad, false},
        {"a clean section past the most fields", PaddingFields(1200) + rest, kMsgBad, false},
        {"the refused field longer than a field is kept",
         "X-Tail: " + std::string(kLongestHeaderField, 'v') + " refuse-me\r\n" + rest, kMsgBad, false},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue("QM0000002" + std::to_string(++serial), c.headers + "\r\nHello there\r\n", "bob@pop.test");
        ASSERT_EQ(Route(), 1);
        const StoredRow row = TakeStoredRow();
        const std::string transcript = TranscriptOf(row.logId);
        EXPECT_EQ(row.state, c.state) << transcript;
        // Only a refusal names the rule. A queued message did not match it, and a bad one never
        // came to it.
        EXPECT_EQ(row.scriptId, c.state == kMsgRefused ? ids.at("refuses by its header") : 0);
        // The bounds message has to be absent exactly when the case is screened, so this one
        // comparison covers both directions.
        EXPECT_EQ(transcript.find("The header section is past its bounds") == std::string::npos, c.screened)
            << transcript;
        // Not one stage ran for a section that is not whole.
        EXPECT_EQ(transcript.find(Text(1137, "IP")) != std::string::npos, c.screened) << transcript;
    }
}

// ---- call-back verification through the router's wait ----------------------

TEST_F(RouterPopFilterTest, CallbackChecksReachTheSendersExchanger) {
    qmtest::ChildProcess peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/rcpt_smtpd.py";
    // The wait is only reached if the process started, and READY has to be there before the port
    // can be read from the output.
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, "good@cb.test", "450:busy@cb.test"}) &&
                peer.WaitForOutput("READY "))
        << "python3-aiosmtpd (scripts/setup.sh) did not start: " << peer.Output();
    // READY and its space are six characters, so the number starts right behind them. The wait
    // above has made sure that find succeeds.
    const int port = std::atoi(peer.Output().c_str() + peer.Output().find("READY ") + 6);

    using Dns = qmtest::TestDnsServer;
    Dns dns;
    // An exchanger takes two lookups: MX for the domain gives a host name, and A for that name
    // gives the address. Each sender's domain therefore gets a pair of answers below.
    auto exchanger = [](const char* host) {
        Dns::Reply reply;
        reply.answers.push_back(Dns::Named(qm::kDnsTypeMx, host, 10));
        return reply;
    };
    auto address = [](const char* ip) {
        Dns::Reply reply;
        reply.answers.push_back(Dns::A(ip));
        return reply;
    };
    dns.Add("cb.test", qm::kDnsTypeMx, exchanger("mx.cb.test"));
    dns.Add("mx.cb.test", qm::kDnsTypeA, address("127.0.0.1"));
    // Nothing listens on the exchanger of dead.test: no answer at all.
    dns.Add("dead.test", qm::kDnsTypeMx, exchanger("mx.dead.test"));
    dns.Add("mx.dead.test", qm::kDnsTypeA, address("127.0.0.2"));
    dns.Start();
    // The resolver and the two call-back settings hold for the whole process, so they are put back
    // at the end of the test.
    qm::SetDnsServer("127.0.0.1", dns.Port());
    // The check would otherwise go to the standard SMTP port, while the peer listens on the port
    // it reported. Both exchangers have loopback addresses, so private ones are allowed as well.
    qm::ConfigFile().SetDword("CallbackPort", uint32_t(port));
    qm::ConfigFile().SetDword("CallbackAllowPrivateAddresses", 1);

    // The error branch comes first so that a check without an answer is told apart from a refused
    // mailbox. good and busy enter neither branch and stay queued with script id 0. gone takes the
    // second and gets state 8 with the rule's reason 9. dead.test takes the first and also ends in
    // state 8, but with reason 40 in place of the rule's own.
    const auto ids = SetRules({{5, "callback",
                                "if cbv \"error\" { error \"451\" \"Try again later\"; }"
                                " elsif not cbv { reject \"Sender not verified\"; }",
                                9}});
    struct Case {
        const char* sender;
        int state;
        int reason;
        bool decided;
    };
    // A 4xx answer to RCPT counts as the mailbox existing; only a check that
    // got no answer is temporary.
    const Case cases[] = {
        {"good@cb.test", 2, 0, false},
        {"busy@cb.test", 2, 0, false},
        {"gone@cb.test", 8, 9, true},
        {"someone@dead.test", 8, 40, true},
    };
    // Numbering starts at 200, so the first message is QM000000201.
    int serial = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        const std::string message =
            std::string("From: <") + c.sender + ">\r\nTo: bob@pop.test\r\nSubject: cb\r\n\r\nCall me back\r\n";
        Queue("QM000000" + std::to_string(++serial), message, "bob@pop.test");
        ASSERT_EQ(Route(), 1);
        const StoredRow row = TakeStoredRow();
        EXPECT_EQ(row.state, c.state) << TranscriptOf(row.logId);
        EXPECT_EQ(row.reason, c.reason);
        EXPECT_EQ(row.scriptId, c.decided ? ids.at("callback") : 0);
        // Only the cb.test senders have an exchanger that answers, so only they can show up in the
        // peer's output. That output comes from another process and may lag behind the pass, hence
        // the wait of up to 20 seconds.
        if (std::string(c.sender).find("cb.test") != std::string::npos) {
            EXPECT_TRUE(peer.WaitForOutput(std::string("RCPT ") + c.sender, std::chrono::seconds(20))) << peer.Output();
            // The dialogue is part of the row's transcript.
            EXPECT_NE(TranscriptOf(row.logId).find(c.sender), std::string::npos);
        }
    }
    // This is read after the last pass, when no check may still be marked as running.
    EXPECT_EQ(router_.HelperRunningFlag(false), 0);
    qm::ConfigFile().SetDword("CallbackPort", 25);
    qm::ConfigFile().SetDword("CallbackAllowPrivateAddresses", 0);
    qm::SetDnsServer("", 0);
}

// ---- the spam daemon through the router's wait -------------------------------

TEST_F(RouterPopFilterTest, SpamTestAsksTheDaemonOnceAndSeesItsError) {
    qmtest::SpamdInstance spamd;
    ASSERT_TRUE(spamd.Ready()) << "spamd did not start (scripts/setup.sh installs it):\n" << spamd.Output();
    // The peer's handler counts on another thread than the one that reads the number, so the
    // counter is atomic.
    std::atomic<int> dropped{0};
    qmtest::ScriptedPeer dropper(
        [&](qmtest::PeerConnection& connection) {
            ++dropped;
            std::string line;
            // The request's first line is read before closing, so the connection is lost after the
            // client has begun to talk and not while it connects.
            connection.ReadLine(line);
            connection.Close();
        },
        2);
    PutGlobalSetting(*db_->Handle(), "SpamD", "MessageSizeLimit", "1024");
    // The daemon is reached over the network at a given host and port, which lets each case point
    // the router at the real spamd or at the dropper.
    Setting("SpamDConfig", "LocalSpamD", "0");
    Setting("SpamDConfig", "Host", "127.0.0.1");
    // Both rules file the message and lead to the same state 6, so only the reason and the script
    // id tell which one decided. For GTUBE the error test is false and the second rule files it
    // with 12. For the dropped connection the first rule already does so with 11.
    const auto ids = SetRules({
        {6, "spamd-error", "if spamtest \"error\" { fileinto \"admin\"; }", 11},
        {6, "spamd-spam", "if spamtest { fileinto \"spam\"; }", 12},
    });
    struct Case {
        const char* name;
        int port;
        const char* body;
        const char* decider;
        int reason;
    };
    // GTUBE is the standard test text that SpamAssassin scores as spam, so the verdict does not
    // depend on training or on network lists.
    const Case cases[] = {
        {"GTUBE", spamd.Port(), "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n",
         "spamd-spam", 12},
        {"dropped connection", dropper.Port(), "Just a note\r\n", "spamd-error", 11},
    };
    int serial = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting("SpamDConfig", "Port", std::to_string(c.port));
        const std::string name = "QM000000" + std::to_string(++serial);
        Queue(name,
              "From: sender@far.test\r\nTo: bob@pop.test\r\nSubject: offer\r\nMessage-ID: <" + name +
                  "@far.test>\r\n\r\n" + c.body,
              "bob@pop.test");
        ASSERT_EQ(Route(), 1);
        const StoredRow row = TakeStoredRow();
        EXPECT_EQ(row.state, 6) << TranscriptOf(row.logId);
        EXPECT_EQ(row.reason, c.reason);
        EXPECT_EQ(row.scriptId, ids.at(c.decider));
    }
    // The peer is joined first, so the handler has finished and the count is final when it is
    // read.
    dropper.Join();
    EXPECT_EQ(dropped.load(), 1); // not tried again
    EXPECT_EQ(router_.HelperRunningFlag(true), 0);
}

} // namespace
