// POP3 retrieval against a private Dovecot, and the text rules of the intake.
#include "SMTPEngine/pop/DomainStoreTurns.h"
#include "SMTPEngine/pop/PopIntake.h"
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "SMTPEngine/pop/tests/PopTestSupport.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"
#include "foundation/text/HeaderList.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// ---- text rules ------------------------------------------------------------

CMsgHeaders Headers(const std::vector<std::string>& lines) {
    // A test passes whole header lines; Flush comes after the last one and before the copy is
    // returned, so the rules under test see a finished list.
    CMsgHeaders headers;
    for (const std::string& line : lines) headers.AddLine(line.c_str());
    headers.Flush();
    return headers;
}

// The address is read after the word "for", with or without angle brackets and up to the
// semicolon. A bare name such as carol gets the domain passed in. A "for" inside parentheses does
// not count, and without a usable one the answer is empty.
TEST(PopIntakeRules, RecipientFromReceived) {
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"from a.test (a.test [1.2.3.4]) by mx.test with ESMTP id 1 for <bob@pop.test>; Mon, 1 Jan 2024",
         "bob@pop.test"},
        {"from a.test by mx.test for bob@pop.test; Mon, 1 Jan 2024", "bob@pop.test"},
        {"from a.test by mx.test for <carol>; Mon, 1 Jan 2024", "carol@pop.test"},
        {"from a.test by mx.test (for <x@other.test>) id 4", ""},
        {"from a.test by mx.test id 4; Mon, 1 Jan 2024", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(RecipientFromReceived(c.value, "pop.test"), c.expected) << c.value;
}

// The input lists end with a comma, the form JoinHeaderValues leaves. A comma inside quotes does
// not split an item; display names, group names, bracketed remarks and surrounding quotes fall
// away. An address with a non-ASCII byte is dropped without harming its neighbour.
TEST(PopIntakeRules, RecipientItems) {
    // "@pop.test" has 9 characters, so the two addresses are exactly 255 and 256 long. The first
    // passes whole. The second is cut to 254, not 255: 247 letters and "@pop.te" remain.
    const std::string item255 = std::string(255 - 9, 'a') + "@pop.test";
    const std::string item256 = std::string(256 - 9, 'a') + "@pop.test";
    struct Case {
        std::string list;
        std::vector<std::string> expected;
    } cases[] = {
        {"Bob Smith <bob@pop.test>,", {"bob@pop.test"}},
        {"\"Smith, Bob\" <bob@pop.test>, carol@pop.test,", {"bob@pop.test", "carol@pop.test"}},
        {"friends: dan@pop.test, \"Eve\" <eve@pop.test>;,", {"dan@pop.test", "eve@pop.test"}},
        {"frank (the boss),", {"frank@pop.test"}},
        {"'gina@pop.test',", {"gina@pop.test"}},
        {item255 + ",", {item255}},
        {item256 + ",", {item256.substr(0, 254)}},
        {"h\xc3\xa9@pop.test, ivan@pop.test,", {"ivan@pop.test"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RecipientItems(c.list, "pop.test"), c.expected) << c.list;
}

// The first value takes 3009 characters, which leaves fewer than 2000 for the second and nothing
// for the third. The second is therefore cut and "late" does not appear.
TEST(PopIntakeRules, JoinedHeaderValuesStopAt5000Characters) {
    CMsgHeaders headers =
        Headers({"To: " + std::string(3000, 'a') + "@pop.test", "To: " + std::string(3000, 'b'), "To: late@pop.test"});
    const std::string list = JoinHeaderValues(headers, "To");
    EXPECT_EQ(list.size(), 5000u);
    // The closing comma is counted in the 5000, so even a truncated list ends the way
    // RecipientItems is given its input.
    EXPECT_EQ(list.back(), ',');
    EXPECT_EQ(list.find("late"), std::string::npos);
}

// Exactly four numbers from 0 to 255 are accepted, with no empty part and no blank before or
// after. Text taken from a header must therefore be trimmed before it is checked.
TEST(PopIntakeRules, DottedQuads) {
    for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(IsDottedQuad(good)) << good;
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.a", "1..2.3", " 1.2.3.4", "1.2.3.4 "})
        EXPECT_FALSE(IsDottedQuad(bad)) << bad;
}

TEST(PopIntakeRules, ClientAddress) {
    PopSourceRecord account;
    // With both sources switched on the X-Originating-IP header wins, although the Received
    // headers would yield an address too.
    account.use_ip_header = 1;
    account.use_ip_received = 1;
    account.ip_skip_received = 1;
    CMsgHeaders headers = Headers({"Received: from in.test [9.9.9.9] by mx", "Received: from out.test [5.6.7.8] by in",
                                   "X-Originating-IP: [1.2.3.4]"});
    EXPECT_EQ(ClientIpFromHeaders(headers, account), "1.2.3.4");
    account.use_ip_header = 0;
    EXPECT_EQ(ClientIpFromHeaders(headers, account), "5.6.7.8");
    account.ip_skip_received = 0;
    EXPECT_EQ(ClientIpFromHeaders(headers, account), "9.9.9.9");
    // Both sources hold something that is not an address: 999 exceeds 255, and "nowhere" is no
    // number. The answer is then empty, not the raw text.
    CMsgHeaders invalid = Headers({"Received: from in.test [999.1.1.1] by mx", "X-Originating-IP: nowhere"});
    account.use_ip_header = 1;
    EXPECT_EQ(ClientIpFromHeaders(invalid, account), "");
}

// The Message-ID without its angle brackets is the key. If it is missing or just "<>", the key is
// an MD5 over From, Subject and Date joined without separators, so rows three and four give the
// same key. To plays no part in it.
TEST(PopIntakeRules, DuplicateKey) {
    struct Case {
        std::vector<std::string> fields;
        const char* key;
    } cases[] = {
        {{"Message-ID: <abc@x.test>", "From: a@b"}, "abc@x.test"},
        {{"Message-ID: abc@x.test"}, "abc@x.test"},
        // MD5 of "a@bsd".
        {{"From: a@b", "Subject: s", "Date: d"}, "a9b3c70a0da5dd8026f588ccd917c06a"},
        {{"Message-ID: <>", "From: a@b", "Subject: s", "Date: d"}, "a9b3c70a0da5dd8026f588ccd917c06a"},
        // Nothing tells the message from another: no key.
        {{"To: bob@pop.test"}, ""},
        {{"Message-ID: <>", "To: bob@pop.test"}, ""},
    };
    for (const Case& c : cases) {
        CMsgHeaders headers = Headers(c.fields);
        EXPECT_EQ(DuplicateKey(headers), c.key) << c.fields.front();
    }
}

// The rows agree with an allowance of 16 bytes plus a thirty-second of the listed size, in either
// direction. For 82 listed that is 16 + 2 = 18, just the distance to 64, while 83 lies 19 away and
// is far. For 1000000 it is 16 + 31250 = 31266, so 1031266 still passes and 1031267 does not.
TEST(PopIntakeRules, ASizeFarFromTheListedOne) {
    struct Case {
        int64_t received;
        int64_t listed;
        bool far;
    } cases[] = {
        {64, 64, false},
        {66, 64, false},
        {64, 60, false},
        {64, 80, false},
        {64, 82, false},
        {64, 83, true},
        {64, 6000, true},
        {64, 3, true},
        {1031266, 1000000, false},
        {1031267, 1000000, true},
        {968750, 1000000, false},
        {968733, 1000000, true},
        {0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FarFromListedSize(c.received, c.listed), c.far) << c.received << " " << c.listed;
}

// ---- sessions against Dovecot ---------------------------------------------

constexpr const char* kUser = "alice";
// Unusual enough that finding it in a log or a test result can only mean the log-on wrote it
// there; two tests search for it.
constexpr const char* kPassword = "Pw-4-alice-xyzzy";

std::string Message(const std::string& to, const std::string& body, const std::string& id = "") {
    std::string text = "Received: from out.test (out.test [5.6.7.8]) by in.test for <" + to +
                       ">; Mon, 1 Jan 2024 10:00:00 +0000\r\nFrom: sender@far.test\r\nTo: " + to +
                       "\r\nSubject: test\r\n";
    if (!id.empty()) text += "Message-ID: <" + id + ">\r\n";
    return text + "\r\n" + body;
}

class PopSessionTest : public poptest::PopDbTest {
protected:
    // The two servers are shared by all tests of the suite, so a test has to set the mailbox it
    // needs and cannot count on an empty one.
    static void SetUpTestSuite() {
        PopDbTest::SetUpTestSuite();
        const fs::path base = Base();
        tls_ = new poptest::Dovecot(base / "tls", {{kUser, kPassword}}, true);
        plain_ = new poptest::Dovecot(base / "plain", {{kUser, kPassword}}, false);
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete plain_;
        tls_ = plain_ = nullptr;
        // Comes after both servers are deleted, because their directories lie under this one.
        fs::remove_all(Base());
        PopDbTest::TearDownTestSuite();
    }
    void SetUp() override {
        PopDbTest::SetUp();
        // A skip in the base class returns from its SetUp alone, so without this check the rest
        // would run without what the base was to prepare.
        if (IsSkipped()) return;
        ASSERT_TRUE(tls_->Ok()) << tls_->Output();
        ASSERT_TRUE(plain_->Ok()) << plain_->Output();
        // The log queue belongs to the whole process. Entries left from before would otherwise
        // show up in the text of this test's first Run.
        DrainLog();
    }

    // The mode in ssl does not choose the port; implicitTls does. Each call creates another
    // account, which the test with two accounts of one domain relies on.
    PopSourceRecord Account(const poptest::Dovecot& server, int ssl, bool implicitTls = false) {
        return NewAccount(implicitTls ? server.SslPort() : server.Port(), ssl, kUser, kPassword);
    }

    // Runs one session to its end, doing whileRunning once it started;
    // answers what it logged.
    std::string Run(const PopSourceRecord& account, std::string* testResult = nullptr,
                    const std::function<void()>& whileRunning = {}) {
        int released = 0;
        // A place for the result is what turns the session into a test of the account.
        CPopThread thread(account, testResult != nullptr, testResult, &shutdown_);
        thread.SetHostRelease([&] { ++released; });
        EXPECT_EQ(thread.Start(), 0);
        // Runs on the caller's thread between start and wait, so it can act while the session is
        // held up. Whatever the session waits for must be released in here, or the wait below runs
        // its full 60 seconds.
        if (whileRunning) whileRunning();
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        // Checked after the wait, when the session has had its chance to release the host: zero or
        // two releases would both be wrong.
        EXPECT_EQ(released, 1);
        return DrainLog();
    }

    // Pop removes what it returns, so a call gives just the text logged since the previous one.
    // That is how two Runs in one test get separate logs.
    static std::string DrainLog() {
        std::string text;
        LogQueueEntry entry;
        while (CLogQueue::Instance().Pop(entry)) text += entry.text;
        return text;
    }

    std::vector<fs::path> Queued(const char* extension) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(inbound_))
            if (entry.path().extension() == extension) files.push_back(entry.path());
        // Directory iteration has no defined order; sorting makes an index into the result
        // repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }
    static std::string Read(const fs::path& path) {
        // Binary mode keeps CR LF as it is, since the tests compare stored messages byte for byte.
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    void AddUidl(int64_t source, const std::string& uidl, int ageDays) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Prepare("insert into externalmailUIDLs (source, uidl, received) values (?, ?, ?)");
        st.Set(1, source);
        st.Set(2, uidl);
        // The extra 60 seconds put the entry safely past the full number of days: 7 days become
        // 604860 seconds ago. A limit of 7 days is then reached whatever the exact second of the
        // run.
        st.Set(3, fb::Timestamp::FromUnixTime(int64_t(std::time(nullptr)) - int64_t(ageDays) * 86400 - 60));
        st.Execute();
        // Until the commit no other transaction sees the row, so a session started before it would
        // take the message for a new one.
        tr.Commit();
    }
    int64_t Count(const std::string& sql) {
        // A new transaction for each query lets it see what a session has committed meanwhile. A
        // query without a row counts as 0.
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute(sql);
        int64_t n = st.Fetch() ? st.GetInt64(1) : 0;
        tr.Commit();
        return n;
    }
    // Read from the database again, because the record a test holds still has the value from when
    // the account was made.
    fb::Timestamp LastCheck(int64_t id) {
        PopSourceRecord record;
        EXPECT_TRUE(ReadPopSource(*db_, record, id));
        return record.lastcheck;
    }

    // The process id keeps test runs going on at the same time apart, and gives the same path at
    // set-up and at tear-down.
    static fs::path Base() { return fs::temp_directory_path() / ("qmpop-" + std::to_string(::getpid())); }
    static poptest::Dovecot* tls_;
    static poptest::Dovecot* plain_;
};

poptest::Dovecot* PopSessionTest::tls_ = nullptr;
poptest::Dovecot* PopSessionTest::plain_ = nullptr;

TEST_F(PopSessionTest, LogOnInEveryTlsModeAndBodiesArriveUnstuffed) {
    // On the wire the three dot lines travel as "..", "..x" and "...". A reader that stops at the
    // first or keeps an added dot stores something else than the text compared below.
    const std::string body = "first\r\n.\r\n.x\r\n..\r\nlast line without an end";
    // Mode 0 stays in the clear even where TLS is offered, mode 1 uses STLS if it is offered and
    // goes on without it otherwise, and mode 3 has TLS from the first byte. The server alone
    // decides between USER and APOP in these rows.
    struct Case {
        const char* name;
        bool tlsServer;
        int mode;
        bool implicitTls;
        const char* expectedLogOn; // command in the log
        bool tlsExpected;
    } cases[] = {
        {"user/pass in the clear", false, 0, false, "USER alice", false},
        {"mode 1 without STLS", false, 1, false, "USER alice", false},
        {"apop in the clear", true, 0, false, "APOP alice", false},
        {"mode 1 with STLS", true, 1, false, "APOP alice", true},
        {"mode 2 with STLS", true, 2, false, "APOP alice", true},
        {"mode 3 on pop3s", true, 3, true, "APOP alice", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sends the same message under the same UIDL. With the old rows left, bob would
        // count as served already and the UIDL count below, which spans all accounts, would exceed
        // 1.
        Execute("delete from externalmailUIDLs");
        Execute("delete from externalmailrcpts");
        fs::remove_all(inbound_);
        fs::create_directories(inbound_);
        poptest::Dovecot& server = c.tlsServer ? *tls_ : *plain_;
        const std::string stored = Message("bob@pop.test", body);
        server.SetMailbox(kUser, {{"1700000001.m1.test", stored}});
        const PopSourceRecord account = Account(server, c.mode, c.implicitTls);
        const std::string log = Run(account);
        EXPECT_NE(log.find(c.expectedLogOn), std::string::npos) << log;
        // On pop3s the connection is encrypted from the start, so the expected value is true and
        // not true, that is false: STLS must not be sent there.
        EXPECT_EQ(log.find("--> STLS") != std::string::npos, c.tlsExpected && !c.implicitTls) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
        const auto messages = Queued(".MSG");
        ASSERT_EQ(messages.size(), 1u) << log;
        // The server ends the last line; every dot-led line lost its added dot.
        EXPECT_EQ(Read(messages[0]), stored + "\r\n");
        // RemoteIP is the address from the message's Received header, not that of the server the
        // session talks to.
        const std::string control = Read(fs::path(messages[0]).replace_extension(".ctl"));
        EXPECT_EQ(control,
                  "[Parameters]\r\nPOP3=1\r\nRecipientCount=1\r\nRemoteIP=5.6.7.8\r\n[RCPT1]\r\n"
                  "rcpt=bob@pop.test\r\n");
        EXPECT_TRUE(Queued(".LCK").empty());
        EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl='1700000001.m1.test'"), 1);
        EXPECT_EQ(server.MailboxSize(kUser), 1u); // leave_messages 1
        // 1000000000 is a moment in September 2001: a time written by this session lies well above
        // it, an unset one near the epoch does not.
        EXPECT_GT(LastCheck(account.id).ToUnixTime(), 1000000000);
    }
}

TEST_F(PopSessionTest, RequiredTlsThatIsNotOfferedSendsNoCredential) {
    plain_->SetMailbox(kUser, {{"1700000001.m1.test", Message("bob@pop.test", "x\r\n")}});
    const std::string log = Run(Account(*plain_, 2));
    EXPECT_NE(log.find("offers no TLS"), std::string::npos) << log;
    EXPECT_NE(log.find("QUIT"), std::string::npos) << log;
    // This server is logged on to with USER, as the clear-text rows of the test above show, so the
    // missing command means that not even the name was sent.
    EXPECT_EQ(log.find("--> USER"), std::string::npos) << log;
    EXPECT_TRUE(Queued(".MSG").empty());
}

TEST_F(PopSessionTest, LeftMessagesAreDeletedAfterTheirDays) {
    tls_->SetMailbox(kUser, {{"1700000001.old.test", Message("bob@pop.test", "old\r\n")},
                             {"1700000002.young.test", Message("bob@pop.test", "young\r\n")}});
    PopSourceRecord account = Account(*tls_, 1);
    // The pair encloses the account's limit: an entry of 7 days is due, one of 6 is not. Both
    // UIDLs are known, so neither message is retrieved again.
    AddUidl(account.id, "1700000001.old.test", 7);
    AddUidl(account.id, "1700000002.young.test", 6);
    const std::string log = Run(account);
    EXPECT_NE(log.find("DELE 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("RETR"), std::string::npos) << log;
    EXPECT_EQ(tls_->MailboxSize(kUser), 1u);
    EXPECT_TRUE(Queued(".MSG").empty());
}

TEST_F(PopSessionTest, WithoutLeavingKnownOnesGoFirstAndNewOnesAfterRetrieval) {
    tls_->SetMailbox(kUser, {{"1700000001.known.test", Message("bob@pop.test", "known\r\n")},
                             {"1700000002.new.test", Message("bob@pop.test", "new\r\n")}});
    PopSourceRecord account = Account(*tls_, 1);
    // Changed in the record handed to the session, which goes by that and not by the stored row.
    account.leave_messages = 0;
    AddUidl(account.id, "1700000001.known.test", 0);
    const std::string log = Run(account);
    const size_t dele1 = log.find("DELE 1"), retr2 = log.find("RETR 2"), dele2 = log.find("DELE 2");
    // The positions must exist before they are compared: npos is the largest size_t, so a missing
    // RETR 2 would pass as coming after DELE 1.
    ASSERT_NE(dele1, std::string::npos) << log;
    ASSERT_NE(retr2, std::string::npos) << log;
    ASSERT_NE(dele2, std::string::npos) << log;
    EXPECT_LT(dele1, retr2);
    EXPECT_LT(retr2, dele2);
    EXPECT_EQ(tls_->MailboxSize(kUser), 0u);
    EXPECT_EQ(Queued(".MSG").size(), 1u);
}

TEST_F(PopSessionTest, AnEmptyMailboxForgetsEveryUidl) {
    tls_->SetMailbox(kUser, {});
    PopSourceRecord account = Account(*tls_, 1);
    // Both entries are a day old, far from the age limit, so they go because the server no longer
    // lists them.
    AddUidl(account.id, "gone-1", 1);
    AddUidl(account.id, "gone-2", 1);
    const std::string log = Run(account);
    EXPECT_NE(log.find("QUIT"), std::string::npos) << log;
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs"), 0);
}

TEST_F(PopSessionTest, AMessageOverTheCutOffStaysOnTheServer) {
    // The value 1 puts the limit between the small message and the one with a body of 1200 bytes.
    Setting("Special", "EmergencyCutoff", "1");
    tls_->SetMailbox(kUser, {{"1700000001.big.test", Message("bob@pop.test", std::string(1200, 'b') + "\r\n")},
                             {"1700000002.small.test", Message("bob@pop.test", "s\r\n")}});
    PopSourceRecord account = Account(*tls_, 1);
    // The second session must pass over the big message again and must not fetch the small one
    // twice, so a single file is there after both.
    for (int session = 0; session < 2; ++session) {
        const std::string log = Run(account);
        EXPECT_EQ(log.find("RETR 1"), std::string::npos) << log;
        EXPECT_NE(log.find("emergency cut-off"), std::string::npos) << log;
    }
    EXPECT_EQ(Queued(".MSG").size(), 1u);
    // With no UIDL kept, the big message is still new to the next session, which decides about it
    // afresh.
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl='1700000001.big.test'"), 0);
}

TEST_F(PopSessionTest, ATestStopsAfterStatAndWritesNoLastCheck) {
    tls_->SetMailbox(kUser, {{"1700000001.m1.test", Message("bob@pop.test", "x\r\n")}});
    PopSourceRecord account = Account(*tls_, 2);
    // Read before the session, so that the comparison at the end shows the stored time unchanged,
    // whatever it was.
    const fb::Timestamp before = LastCheck(account.id);
    std::string result;
    const std::string log = Run(account, &result);
    EXPECT_EQ(log.find("--> UIDL"), std::string::npos) << log;
    EXPECT_NE(result.find("1 message"), std::string::npos) << result;
    EXPECT_EQ(result.find(kPassword), std::string::npos);
    EXPECT_EQ(LastCheck(account.id).ToUnixTime(), before.ToUnixTime());
    EXPECT_TRUE(Queued(".MSG").empty());
}

TEST_F(PopSessionTest, OneMessageReachesEachMailboxOnceAcrossAccounts) {
    // What was collected is remembered by domain, message key and mailbox, not by account or UIDL.
    // The two copies differ in UIDL and share the Message-ID, which is what makes the second one a
    // duplicate.
    const std::string both = Message("bob@pop.test", "x\r\n", "dup-1@far.test");
    // Two accounts of the domain see the same message: bob gets it once.
    tls_->SetMailbox(kUser, {{"1700000001.a.test", both}});
    Run(Account(*tls_, 1));
    tls_->SetMailbox(kUser, {{"1700000002.b.test", both}});
    const std::string log = Run(Account(*tls_, 1));
    EXPECT_NE(log.find("already collected"), std::string::npos) << log;
    EXPECT_EQ(Queued(".MSG").size(), 1u);
    // A copy for another mailbox is queued for it.
    tls_->SetMailbox(kUser, {{"1700000003.c.test", Message("carol@pop.test", "x\r\n", "dup-1@far.test")}});
    Run(Account(*tls_, 1));
    EXPECT_EQ(Queued(".MSG").size(), 2u);
    // Only other domains: left on the server, its UIDL not kept.
    tls_->SetMailbox(kUser, {{"1700000004.d.test", Message("x@elsewhere.test", "x\r\n")}});
    Run(Account(*tls_, 1));
    EXPECT_EQ(Queued(".MSG").size(), 2u);
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl='1700000004.d.test'"), 0);
}

TEST_F(PopSessionTest, AGroupIsTakenAfterTheDomainsPreviousGroupWasCommitted) {
    tls_->SetMailbox(kUser, {{"1700000001.a.test", Message("bob@pop.test", "x\r\n", "turn-1@far.test")}});
    const PopSourceRecord account = Account(*tls_, 1);
    DomainStoreTurns& turns = DomainStoreTurns::Process();
    // Another session of the domain stores a group while this one runs: it
    // records bob for the same message and commits before its turn ends.
    std::optional<DomainStoreTurns::Turn> otherSession(turns.Take(domainId_));
    const std::string log = Run(account, nullptr, [&] {
        // Waits until the session itself stands in line, so the record below is made while it is
        // held back. EXPECT is used on purpose here: leaving the function early would keep the
        // turn taken and the session stuck.
        EXPECT_TRUE(turns.WaitForWaiting(domainId_, 1, std::chrono::seconds(60)));
        PopRcptRecord bob;
        bob.domainid = domainId_;
        bob.msgid = "turn-1@far.test";
        bob.rcptid = "bob";
        EXPECT_TRUE(InsertPopRcpt(bob, *db_)) << db_->LastError();
        // Gives the turn back, after the insert: the other way round the session could look for
        // earlier recipients before bob is recorded, and queue the message.
        otherSession.reset();
    });
    EXPECT_NE(log.find("Message turn-1@far.test was already collected for bob@pop.test"), std::string::npos) << log;
    EXPECT_TRUE(Queued(".MSG").empty()) << log;
    EXPECT_EQ(Count("select count(*) from externalmailrcpts"), 1);
    // The UIDL is kept though nothing was queued, since the mailbox has its copy. A message for
    // other domains only is treated differently: its UIDL is not kept.
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl='1700000001.a.test'"), 1);
}

// The intake lines of the log, each message's with its outcome, in order.
std::vector<std::vector<std::string>> IntakeLinesByMessage(const std::string& log) {
    const char* const intake[] = {"Retrieved by POP3:", "Recipient ", "Client address", "No recipient of",
                                  "Message queued as"};
    std::vector<std::vector<std::string>> messages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Opens the new entry before the line is stored, so this line becomes the first of its own
        // message. Intake lines ahead of the first such line are dropped, as there is no entry to
        // hold them.
        if (line.find(intake[0]) != std::string::npos) messages.emplace_back();
        const bool isIntake = std::any_of(std::begin(intake), std::end(intake),
                                          [&](const char* text) { return line.find(text) != std::string::npos; });
        if (isIntake && !messages.empty()) messages.back().push_back(line);
    }
    return messages;
}

TEST_F(PopSessionTest, EachMessagesLinesComeTogetherWithItsOutcome) {
    // The refused message stands between two accepted ones, so a line logged under the wrong
    // message shows up on either side.
    plain_->SetMailbox(kUser, {{"1700000001.o1.test", Message("bob@pop.test", "1\r\n", "order-1@far.test")},
                               {"1700000002.o2.test", Message("x@elsewhere.test", "2\r\n", "order-2@far.test")},
                               {"1700000003.o3.test", Message("carol@pop.test", "3\r\n", "order-3@far.test")}});
    const std::string log = Run(Account(*plain_, 0));
    // All three asked for at once, so they are stored as one group.
    const size_t lastRetr = log.find("--> RETR 3"), firstTaken = log.find("Retrieved by POP3:");
    // If the third request came after the first message was taken in, the three would not form one
    // group and the test would prove nothing about their order.
    ASSERT_NE(lastRetr, std::string::npos) << log;
    ASSERT_LT(lastRetr, firstTaken) << log;

    const auto messages = IntakeLinesByMessage(log);
    ASSERT_EQ(messages.size(), 3u) << log;
    const struct {
        const char* key;
        const char* recipient;
        const char* outcome;
    } expected[] = {{"order-1@far.test", "Recipient bob@pop.test accepted", "Message queued as"},
                    {"order-2@far.test", "Recipient x@elsewhere.test is not", "No recipient of the account's domain"},
                    {"order-3@far.test", "Recipient carol@pop.test accepted", "Message queued as"}};
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        const std::vector<std::string>& lines = messages[i];
        // Four is the least a message can have: retrieval, recipient, client address, outcome. It
        // also keeps size() - 2 below from wrapping round.
        ASSERT_GE(lines.size(), 4u) << log;
        EXPECT_NE(lines.front().find(expected[i].key), std::string::npos) << log;
        EXPECT_NE(lines[1].find(expected[i].recipient), std::string::npos) << log;
        EXPECT_NE(lines[lines.size() - 2].find("Client address of the message: 5.6.7.8"), std::string::npos) << log;
        EXPECT_NE(lines.back().find(expected[i].outcome), std::string::npos) << log;
    }
    EXPECT_EQ(Queued(".MSG").size(), 2u);
}

TEST_F(PopSessionTest, ManyMessagesArriveOnceAndEachIsDeletedOnlyAfterItWasQueued) {
    // More than one group's worth, fetched with the commands pipelined.
    std::vector<std::pair<std::string, std::string>> mailbox;
    // Adding 10 gives the numbers 11 to 55, so the UIDLs have equal length and sort in the order
    // of the messages.
    for (int i = 1; i <= 45; ++i)
        mailbox.emplace_back("17000000" + std::to_string(10 + i) + ".many.test",
                             Message("bob@pop.test", "message " + std::to_string(i) + "\r\n",
                                     "many-" + std::to_string(i) + "@far.test"));
    plain_->SetMailbox(kUser, mailbox);
    PopSourceRecord account = Account(*plain_, 0);
    account.leave_messages = 0;
    const std::string log = Run(account);
    EXPECT_EQ(Queued(".MSG").size(), mailbox.size()) << log;
    EXPECT_EQ(Queued(".ctl").size(), mailbox.size()) << log;
    EXPECT_TRUE(Queued(".LCK").empty());
    EXPECT_EQ(plain_->MailboxSize(kUser), 0u) << log;
    // The UIDLs stay recorded though the messages were deleted; they are dropped by a later
    // session that no longer finds them listed.
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs"), int64_t(mailbox.size()));
    // The number of files alone would not show one message stored twice and another lost; 45
    // different contents do.
    std::set<std::string> bodies;
    for (const fs::path& file : Queued(".MSG")) bodies.insert(Read(file));
    EXPECT_EQ(bodies.size(), mailbox.size());
    // Every deletion in the transcript follows one more message queued.
    size_t queued = 0, deleted = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        queued += line.find("Message queued as") != std::string::npos;
        // At the k-th deletion at least k messages must have been reported as queued. After 20
        // such lines, a 21st DELE gives 21 <= 20 and fails.
        if (line.find("--> DELE") != std::string::npos) EXPECT_LE(++deleted, queued) << line;
    }
    // Needed because the loop would also pass if the log held no deletion at all.
    EXPECT_EQ(deleted, mailbox.size());
}

} // namespace
