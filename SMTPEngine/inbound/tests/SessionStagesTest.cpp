// The screening steps of the SMTP stages, on the session alone with the
// clock and the waits injected: greylisting, dynamic screening, the EHLO
// delay, the tarpit and VRFY.
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "SMTPEngine/maintenance/EhloDelayExemptions.h"
#include "database/connection/DbUtilities.h"
#include "database/messages/Transcripts.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/GreyList.h"
#include "database/screendata/Lists.h"
#include "database/screendata/RuleChanges.h"
#include "foundation/log/LogQueue.h"
#include "foundation/net/EventSocket.h"
#include "platform/Dns.h"
#include "screening/verify/BatvTag.h"
#include "screening/dns/DesIPList.h"
#include "screening/tests/DnsmasqSuite.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sessiontest::SessionTest;

// Drives an SMTP session through its stages over a local connection, with the clock and the waits
// replaced, and checks the replies, the rows in the messages table and the control files in the
// Inbound directory. Bind attaches the database and the fakes, Open starts the session and reads
// its greeting, Envelope and Say carry the dialogue, and End closes both sides. Some tests write
// real rules, while others force a screening request at a numbered stage. Settings go through Set,
// which remembers them so that TearDown can blank them. Rules, list entries and process-wide state
// are put back by the tests that change them.
constexpr SessionRequest kTarpit = SessionRequest::Tarpit;
constexpr SessionRequest kDynamicScreen = SessionRequest::DynamicScreen;
constexpr SessionRequest kGreylist = SessionRequest::Greylist;
// It divides evenly by 60, giving minute 30,000,000, so the greylist times below, which are kept
// in minutes, come out without rounding.
constexpr int64_t kStart = 1'800'000'000; // seconds since 1970, a fixed "now"

// Shared ground for the stage tests. The usual order is Set, Bind, SetRequestsForTesting where a
// request is forced, Open, the dialogue, and End. Bind's lambdas hold a pointer to the fixture, so
// a session must not outlive it.
class StagesTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        // Greylist triplets and dynamic screening counts live in the database and outlast a
        // session, so rows left by an earlier test would shift the thresholds and waiting times
        // here.
        Execute("delete from greylist");
        Execute("delete from dynamicscreen");
        inbound_ = install_->Root() + "Inbound/";
        std::filesystem::create_directories(inbound_);
        Set("Directories", "Inbound", inbound_);
    }
    void TearDown() override {
        std::vector<std::pair<std::string, std::string>> changed;
        // Set appends to changed_, so walking that vector directly while calling Set would grow it
        // under the loop. The swap gives the loop its own list, and the clear afterwards drops the
        // entries the resets added.
        changed.swap(changed_);
        for (const auto& [section, name] : changed) Set(section, name, "");
        changed_.clear();
    }

    // One setting, in the database and in the process's global map.
    void Set(const std::string& section, const std::string& name, const std::string& value) {
        // Both places are written so that code reading the database and code reading the map see
        // the same value. A name set twice is recorded twice, which merely blanks it twice.
        PutGlobalSetting(*db_->Handle(), section, name, value);
        CGlobalSettingsMap& map = GlobalSettings(section);
        map.SetString(name, value);
        map.MergeChanges();
        changed_.emplace_back(section, name);
    }

    // The first rule of `stage`, written to the database; the test deletes it.
    ScriptRecord WriteRule(int stage, const std::string& name, const std::string& condition) {
        // The returned record carries the id that DeleteScript needs. A failed write is reported
        // by EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        ScriptRecord rule;
        rule.event = stage;
        rule.ordinal = 1;
        rule.name = name;
        rule.script = "require [\"quillmere\"];\n" + condition;
        EXPECT_TRUE(WriteScript(*db_, rule)) << db_->LastError();
        return rule;
    }
    // A connection of `session` from the test; the greeting is read.
    int Open(CRemoteSocket& session, unsigned port = 2525) {
        // The port is only what the session is told it was reached on; nothing listens there.
        // Reading the greeting here keeps it from being taken for the reply to the first command.
        // It is empty when the session closes without speaking.
        int server = -1, client = -1;
        Connect(server, client);
        session.StartSession(qm::UniqueFd(server), port);
        greeting_ = Read(client);
        return client;
    }
    void Bind(CRemoteSocket& session) {
        session.Bind(db_, 0, nullptr);
        // The clock reads now_ at each call, so a test may move the time after Bind, even in the
        // middle of a connection.
        session.SetClockForTesting([this] { return now_; });
        // Records the requested wait in milliseconds and returns at once, so a test with minutes
        // of tarpit delay runs without sleeping.
        session.SetWaitForTesting([this](uint32_t ms) {
            waits_.push_back(ms);
            return false;
        });
    }
    // HELO and MAIL, answered.
    static void Envelope(CRemoteSocket& session, int client, const std::string& sender = "s@example.org") {
        Say(session, client, "HELO client.example");
        Say(session, client, "MAIL FROM:<" + sender + ">");
    }
    static void End(CRemoteSocket& session, int client) {
        // The session may already have closed itself after a refusal or QUIT, so Close is called
        // only while it is connected. The client's descriptor belongs to the test and is closed
        // either way.
        if (session.State() == CEventSocket::Connected) session.Close();
        close(client);
    }
    // The loopback client in the EHLO-delay exemptions, or the set empty.
    static void SetExempt(bool exempt) {
        EhloDelayExemptionSet& set = EhloDelayExemptions();
        // The set is shared by the whole process, so it is changed under its own lock. The address
        // goes in as network byte order, hence htonl.
        std::lock_guard<std::mutex> hold(set.lock);
        set.addresses.clear();
        if (exempt) set.addresses.insert(htonl(INADDR_LOOPBACK));
    }
    static int Recipients(const std::string& ctlText) {
        int sections = 0;
        // A search hit is stepped over by one byte before the next search, since otherwise the
        // same section would be found forever.
        for (size_t at = 0; (at = ctlText.find("[RCPT", at)) != std::string::npos; ++at) ++sections;
        return sections;
    }
    // Returns the first control file the directory yields, or an empty string when there is none.
    // With several messages queued the choice would be arbitrary, so tests that send more than one
    // clear the directory in between.
    std::string ControlFileText() {
        for (const auto& entry : std::filesystem::directory_iterator(inbound_))
            if (entry.path().extension() == ".ctl") {
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
        return "";
    }

    int64_t now_ = kStart;
    std::vector<uint32_t> waits_;
    std::string greeting_;
    std::string inbound_;
    std::vector<std::pair<std::string, std::string>> changed_;
};

TEST_F(StagesTest, GreylistingCountsDownAndLetsTheTripletPass) {
    Set("GreyListing", "RefuseInterval", "15");
    struct Step {
        int64_t minutesLater;
        std::string reply;
    };
    // The steps build on one another: the first refusal starts the 15-minute wait, five minutes
    // later 15 - 5 = 10 remain, and at 16 minutes the wait is over. Their order must stay as it
    // is.
    const Step steps[] = {
        {0, "451 Greylisting enabled, try again in 15 minutes\r\n"},
        {5, "451 Greylisting enabled, try again in 10 minutes\r\n"},
        {16, "250 <r@example.com>, Recipient ok\r\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.minutesLater);
        // A new session for each attempt shows that the waiting time is remembered outside the
        // connection, as it must be for a client that hangs up and retries later.
        CRemoteSocket session;
        Bind(session);
        // Stage 5 is the one asked at RCPT. Forcing the request there exercises greylisting
        // without a rule in the database.
        session.SetRequestsForTesting(5, kGreylist);
        now_ = kStart + step.minutesLater * 60;
        int client = Open(session);
        Envelope(session, client);
        EXPECT_EQ(Say(session, client, "RCPT TO:<r@example.com>"), step.reply);
        End(session, client);
    }
    // Each refusal left its row with reason 17.
    int refused = 0;
    // Two of the three steps were refused, so two rows of state 8 are expected. The accepted one
    // sent no message and must not add a refusal.
    for (const auto& row : StatesAndReasons()) refused += row == std::make_pair(8, 17);
    EXPECT_EQ(refused, 2);
}

TEST_F(StagesTest, GreylistingWithNoIPIgnoresTheClientAddress) {
    Set("GreyListing", "RefuseInterval", "15");
    struct Case {
        const char* noIp;
        std::string reply;
    };
    const Case cases[] = {
        {"YES", "250 <r@example.com>, Recipient ok\r\n"},
        {"NO", "451 Greylisting enabled, try again in 15 minutes\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noIp);
        // Emptied for each case so that the row inserted below is the only one the session can
        // match.
        Execute("delete from greylist");
        // The triplet waited long enough, but from another address.
        GreyListRecord old;
        // Twenty minutes before the session's clock: 30,000,000 - 20 = 29,999,980, in minutes
        // since 1970.
        old.first = int32_t(kStart / 60 - 20);
        old.ip = "192.0.2.7";
        old.sender = "s@example.org";
        old.recipient = "r@example.com";
        InsertGreyList(old, *db_);
        Set("GreyListing", "NoIP", c.noIp);
        CRemoteSocket session;
        Bind(session);
        session.SetRequestsForTesting(5, kGreylist);
        int client = Open(session);
        Envelope(session, client);
        EXPECT_EQ(Say(session, client, "RCPT TO:<r@example.com>"), c.reply);
        End(session, client);
    }
}

TEST_F(StagesTest, AGreylistedRecipientIsNotDeliveredWithTheAcceptedOne) {
    Set("GreyListing", "RefuseInterval", "15");
    GreyListRecord passed;
    passed.first = int32_t(kStart / 60 - 20);
    passed.ip = "127.0.0.1";
    passed.sender = "s@example.org";
    passed.recipient = "old@example.com";
    InsertGreyList(passed, *db_);
    CRemoteSocket session;
    Bind(session);
    session.SetRequestsForTesting(5, kGreylist);
    int client = Open(session);
    Envelope(session, client);
    EXPECT_EQ(Say(session, client, "RCPT TO:<new@example.com>").substr(0, 8), "451 Grey");
    EXPECT_EQ(Say(session, client, "RCPT TO:<old@example.com>").substr(0, 4), "250 ");
    Say(session, client, "DATA");
    EXPECT_EQ(Say(session, client, "Subject: x\r\n\r\nbody\r\n."), "250 Ok, message saved\r\n");
    const std::string ctl = ControlFileText();
    // The message is accepted for one recipient, so a second section would mean that the deferred
    // address is delivered now and again when the client retries.
    EXPECT_EQ(Recipients(ctl), 1) << ctl;
    EXPECT_EQ(ctl.find("new@example.com"), std::string::npos) << ctl;
    End(session, client);
    for (const auto& entry : std::filesystem::directory_iterator(inbound_))
        if (entry.path().filename() != "HIWATER.MRK") std::filesystem::remove(entry.path());
}

// The router's Received line says ESMTP only for a client that greeted
// with EHLO: the control file carries the greeting.
TEST_F(StagesTest, TheControlFileSaysWhetherTheClientGreetedWithEhlo) {
    for (const auto& [greeting, flag] : {std::pair{"HELO client.example", "EhloSent=0\r\n"},
                                         {"EHLO client.example", "EhloSent=1\r\n"}}) {
        SCOPED_TRACE(greeting);
        CRemoteSocket session;
        Bind(session);
        int client = Open(session);
        // Three characters are compared because the two greetings are answered differently: HELO
        // with "250 " and EHLO with the first line of a longer reply, "250-".
        EXPECT_EQ(sessiontest::SayTo(session, client, greeting, sessiontest::ReadReply).substr(0, 3), "250");
        EXPECT_EQ(Say(session, client, "MAIL FROM:<s@example.org>").substr(0, 4), "250 ");
        EXPECT_EQ(Say(session, client, "RCPT TO:<r@example.com>").substr(0, 4), "250 ");
        Say(session, client, "DATA");
        EXPECT_EQ(Say(session, client, "Subject: x\r\n\r\nbody\r\n."), "250 Ok, message saved\r\n");
        const std::string ctl = ControlFileText();
        EXPECT_NE(ctl.find(flag), std::string::npos) << ctl;
        End(session, client);
        for (const auto& entry : std::filesystem::directory_iterator(inbound_))
            if (entry.path().filename() != "HIWATER.MRK") std::filesystem::remove(entry.path());
    }
}

// A connection of many messages hands its log on after each message's reply
// once past the bound: the log file has the lines before the connection
// ends, and the one transcript that the control files and the refusal's row
// name holds the whole dialogue in order.
TEST_F(StagesTest, ALongConnectionStoresItsTranscriptInPartsUnderOneId) {
    Set("Special", "MaxSMTPMessageSize", "1"); // 1,000 bytes: the last message is refused
    LogQueueEntry entry;
    // The log queue is shared by the process. Lines left by earlier tests are thrown away first,
    // so that what is popped later comes from this connection.
    while (CLogQueue::Instance().Pop(entry)) {
    }
    CRemoteSocket session;
    Bind(session);
    session.SessionLog().SetHandOnBound(1); // every message's end hands on
    int client = Open(session);
    Say(session, client, "HELO client.example");
    const std::string bodies[] = {"Subject: first\r\n\r\nbody\r\n.", "Subject: second\r\n\r\nbody\r\n.",
                                  "Subject: third\r\n\r\n" + std::string(1200, 'x') + "\r\n."};
    // The first two messages fit within 1,000 bytes. The third has a body line of 1,200, so it
    // leaves a refusal row in the messages table instead of a control file, and both ways of
    // naming the transcript get covered.
    const char* replies[] = {"250 ", "250 ", "552 "};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Say(session, client, "MAIL FROM:<s@example.org>");
        Say(session, client, "RCPT TO:<r@example.com>");
        Say(session, client, "DATA");
        EXPECT_EQ(Say(session, client, bodies[i]).substr(0, 4), replies[i]);
        // The session keeps no lines back once the message has been answered: with a bound of 1,
        // anything at all is enough to be handed on.
        EXPECT_TRUE(session.SessionLog().Lines().empty());
    }
    // Collected before QUIT is said, which proves that the lines left the session while the
    // connection was still open.
    std::string handedOn;
    while (CLogQueue::Instance().Pop(entry)) handedOn += entry.text;
    EXPECT_NE(handedOn.find("HELO client.example"), std::string::npos) << handedOn;
    Say(session, client, "QUIT");
    End(session, client);

    // A set collapses equal ids, so a single element at the end means that the control files and
    // the refused message's row name the same transcript.
    std::set<std::string> logIds;
    for (const auto& file : std::filesystem::directory_iterator(inbound_)) {
        if (file.path().extension() != ".ctl") continue;
        std::ifstream in(file.path());
        // The file's lines end in CR LF and getline removes only the LF, so the id is cut at the
        // CR. The prefix "LogID=" is 6 characters, hence the offset.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("LogID=", 0) == 0) logIds.insert(line.substr(6, line.find_first_of("\r") - 6));
        std::filesystem::remove(file.path());
    }
    std::int64_t refusedRow = 0;
    {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select logid from messages where state=8");
        while (st.Fetch()) refusedRow = st.GetInt64(1);
        tr.Commit();
    }
    logIds.insert(std::to_string(refusedRow));
    ASSERT_EQ(logIds.size(), 1u);
    // Checked apart from the set's size, since ids that were all zero would also collapse to one
    // element while naming no transcript.
    ASSERT_NE(refusedRow, 0);

    MessageLogText transcript;
    ASSERT_TRUE(ReadMessageLog(*db_, refusedRow, transcript));
    std::size_t at = 0;
    for (const char* said : {"HELO client.example", "250 Ok, message saved", "250 Ok, message saved", "--> 552 ",
                             "QUIT"}) {
        at = transcript.text.find(said, at);
        ASSERT_NE(at, std::string::npos) << said << " in\n" << transcript.text;
    }
    EXPECT_EQ(transcript.text.find("HELO client.example", transcript.text.find("HELO client.example") + 1),
              std::string::npos); // nothing stored twice
}

// The header block reaches the DATA rules and the hop count, a folded
// header and one longer than a read's piece included.
TEST_F(StagesTest, TheDataRulesAndTheHopCountSeeTheHeaders) {
    ScriptRecord rule;
    rule.event = 6;
    rule.ordinal = 1;
    rule.reason = MessageReason::HeloLookup;
    rule.name = "refuses by a header";
    rule.script = "require [\"quillmere\"];\n"
                  "if header :contains \"x-tail\" \"refuse-me\" { error \"554\" \"Refused by its header\"; }";
    ASSERT_TRUE(WriteScript(*db_, rule)) << db_->LastError();
    // Longer than one read's piece by 100 bytes, so the field is bound to be split between reads
    // and has to be joined again before the fields after it can be found.
    const std::string longValue(CRemoteSocket::kDataPiece + 100, 'v');
    // Two Received fields on three lines. The line that starts with a tab continues the first
    // field, so the expected hop count is 2, not 3.
    const std::string received = "Received: from a.example\r\n\tby b.example\r\nReceived: from c.example\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::string reply;
    };
    const Case cases[] = {
        {"a header that no rule refuses", received + "X-Long: " + longValue + "\r\nX-Tail: fine\r\n",
         "250 Ok, message saved\r\n"},
        {"the refused value after a header longer than a piece",
         received + "X-Long: " + longValue + "\r\nX-Tail: please refuse-me\r\n", "554 Refused by its header\r\n"},
        {"the refused value in a folded line", received + "X-Tail: please\r\n refuse-me\r\n",
         "554 Refused by its header\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRemoteSocket session;
        Bind(session);
        int client = Open(session);
        Envelope(session, client);
        EXPECT_EQ(Say(session, client, "RCPT TO:<r@example.com>").substr(0, 4), "250 ");
        Say(session, client, "DATA");
        EXPECT_EQ(Say(session, client, c.headers + "Subject: x\r\n\r\nbody\r\n."), c.reply);
        // Only an accepted message has a control file to read the hop count from.
        if (c.reply.rfind("250", 0) == 0) {
            const std::string ctl = ControlFileText();
            EXPECT_NE(ctl.find("HopCount=2\r\n"), std::string::npos) << ctl;
        }
        End(session, client);
        for (const auto& entry : std::filesystem::directory_iterator(inbound_))
            if (entry.path().filename() != "HIWATER.MRK") std::filesystem::remove(entry.path());
    }
    ASSERT_TRUE(DeleteScript(*db_, rule.id)) << db_->LastError();
}

// The rules see the port the client connected to from the first stage on,
// and the DATA rules the message's From (else its Sender) as the From lists'
// address, before the control file is written.
TEST_F(StagesTest, TheRulesSeeTheLocalPortAndTheMessagesFrom) {
    // Stage 2 is asked at HELO, so this rule shows that the port is known before any envelope
    // exists. The From rule waits for stage 6, where the header has been read.
    const ScriptRecord portRule =
        WriteRule(2, "refuses a port", "if port \"2526\" { error \"554\" \"Refused on this port\"; }");
    const ScriptRecord fromRule =
        WriteRule(6, "refuses a From", "if blacklisted \"from\" { error \"554\" \"Refused by its From\"; }");
    ListEntryRecord blocked;
    blocked.listtype = ListType::BlackAddress;
    blocked.Value = "blocked@example.org";
    ASSERT_TRUE(WriteListEntry(*db_, blocked, 0)) << db_->LastError();
    // Announced after the entry is written, so that whoever reads the list again on this signal
    // finds the new address. The removal at the end follows the same order.
    AnnounceListChanged(ListType::BlackAddress, 0);
    const std::string kSaved = "250 Ok, message saved\r\n";
    const std::string kRefusedFrom = "554 Refused by its From\r\n";
    struct Case {
        const char* name;
        unsigned port;
        std::string headers;
        std::string heloReply; // a prefix
        std::string dataReply;
    };
    // An empty dataReply marks a session that is over at HELO. In the last case the listed Sender
    // comes first in the header, yet the unlisted From decides and the message is saved, so it is
    // the field's name and not its position that counts.
    const Case cases[] = {
        {"the refused port", 2526, "", "554 Refused on this port", ""},
        {"another port, a listed From", 2525, "From: Blocked <blocked@example.org>\r\n", "250 ", kRefusedFrom},
        {"a listed Sender without a From", 2525, "Sender: blocked@example.org\r\n", "250 ", kRefusedFrom},
        {"a From before a listed Sender", 2525,
         "Sender: blocked@example.org\r\nFrom: other@example.org\r\n", "250 ", kSaved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRemoteSocket session;
        Bind(session);
        int client = Open(session, c.port);
        const std::string helo = Say(session, client, "HELO client.example");
        EXPECT_EQ(helo.substr(0, c.heloReply.size()), c.heloReply) << helo;
        if (!c.dataReply.empty()) {
            Say(session, client, "MAIL FROM:<s@example.org>");
            EXPECT_EQ(Say(session, client, "RCPT TO:<r@example.com>").substr(0, 4), "250 ");
            Say(session, client, "DATA");
            EXPECT_EQ(Say(session, client, c.headers + "Subject: x\r\n\r\nbody\r\n."), c.dataReply);
        }
        End(session, client);
        for (const auto& entry : std::filesystem::directory_iterator(inbound_))
            if (entry.path().filename() != "HIWATER.MRK") std::filesystem::remove(entry.path());
    }
    EXPECT_TRUE(DeleteListEntry(*db_, blocked.id, 0, ListType::BlackAddress)) << db_->LastError();
    AnnounceListChanged(ListType::BlackAddress, 0);
    ASSERT_TRUE(DeleteScript(*db_, fromRule.id)) << db_->LastError();
    ASSERT_TRUE(DeleteScript(*db_, portRule.id)) << db_->LastError();
}

TEST_F(StagesTest, ADataRuleThatGreylistsRefusesTheMessageForEveryRecipient) {
    Set("GreyListing", "RefuseInterval", "15");
    CRemoteSocket session;
    Bind(session);
    // Stage 6 is reached after both recipients were accepted, so the refusal can no longer be
    // given per recipient and one reply must stand for the whole message.
    session.SetRequestsForTesting(6, kGreylist);
    int client = Open(session);
    Envelope(session, client);
    Say(session, client, "RCPT TO:<r1@example.com>");
    Say(session, client, "RCPT TO:<r2@example.com>");
    Say(session, client, "DATA");
    EXPECT_EQ(Say(session, client, "Subject: x\r\n\r\nbody\r\n."),
              "451 Greylisting enabled, try again in 15 minutes\r\n");
    EXPECT_EQ(Read(client), ""); // the connection is closed
    End(session, client);
    // One row for each of the two recipients, although the client saw a single refusal.
    const std::vector<std::pair<int, int>> expected = {{8, 17}, {8, 17}};
    EXPECT_EQ(StatesAndReasons(), expected);
}

TEST_F(StagesTest, DynamicScreeningClosesTheConnectionOverTheThreshold) {
    Set("DynamicScreen", "Enable", "YES");
    Set("DynamicScreen", "ScreenConnections", "YES");
    Set("DynamicScreen", "ConnectionThreshold", "3");
    // Connections one to three are served, as a count equal to the threshold is still allowed, and
    // the fourth is closed. Each iteration is a separate session, so the count has to be kept
    // outside them.
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        CRemoteSocket session;
        Bind(session);
        session.SetRequestsForTesting(1, kDynamicScreen);
        int client = Open(session);
        if (n <= 3) {
            EXPECT_EQ(greeting_.substr(0, 4), "220 ");
            EXPECT_EQ(Say(session, client, "QUIT").substr(0, 4), "221 ");
        } else {
            EXPECT_EQ(greeting_, ""); // closed without a word
        }
        End(session, client);
    }
    // The fourth connection's row; the others ended cleanly with QUIT.
    const auto rows = StatesAndReasons();
    // Counts just the rows of this refusal, so that a row of some other kind from the served
    // connections would not disturb the result.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(8, 2)), 1);
}

TEST_F(StagesTest, BadRecipientsOverTheThresholdCloseWithRowsForEveryEntry) {
    Set("DynamicScreen", "Enable", "YES");
    Set("DynamicScreen", "BadRcptThreshold", "2");
    Set("DynamicScreen", "CloseOnRcptError", "YES");
    CRemoteSocket session;
    Bind(session);
    session.SetRequestsForTesting(1, kDynamicScreen);
    int client = Open(session);
    Envelope(session, client);
    EXPECT_EQ(Say(session, client, "RCPT TO:<r1@example.com>").substr(0, 4), "250 ");
    // The second RCPT brings the count to the threshold of 2. It gets the 550 and the session
    // closes, even though the first recipient had been accepted.
    EXPECT_EQ(Say(session, client, "RCPT TO:<r2@example.com>"),
              "550 Dynamic screening configuration requires closing this session\r\n");
    EXPECT_EQ(Read(client), "");
    End(session, client);
    const auto rows = StatesAndReasons();
    ASSERT_EQ(rows.size(), 2u); // the refused RCPT and the entry it had
    // The recipient accepted earlier is turned into a refusal too, since its message can no longer
    // arrive on the closed connection.
    for (const auto& row : rows) EXPECT_EQ(row, std::make_pair(8, 2));
}

TEST_F(StagesTest, TheEhloDelayWaitsOnlyWhereItApplies) {
    Set("Tarpit", "Enable", "YES");
    Set("Tarpit", "EHLODelay", "60");
    Set("Tarpit", "ExcludeTrusted", "NO");
    Set("Domain", "SmtpInAuth", "587");
    // The loopback client is a domain mail server.
    MailServerRecord own;
    own.Server = "127.0.0.1";
    // The address is listed for all the cases, but it matters only where ExcludeDES is YES. The
    // first case shows that being listed does not by itself spare the client the wait.
    ASSERT_TRUE(CDesIPList::Instance().Rebuild({own}));
    struct Case {
        const char* name;
        unsigned port;
        bool exempt;
        const char* excludeDes;
        std::vector<uint32_t> waits;
    };
    // Each later case changes one thing from the first, namely the port, the exemption or
    // ExcludeDES, so an empty list of waits can be put down to that one thing. The setting is in
    // seconds and the waits in milliseconds: 60 becomes 60,000.
    const Case cases[] = {
        {"plain SMTP port", 2525, false, "NO", {60000}},
        {"submission port", 587, false, "NO", {}},
        {"exempt after a log-on", 2525, true, "NO", {}},
        {"domain mail server with ExcludeDES", 2525, false, "YES", {}},
    };
    Set("Tarpit", "EHLODelayExemptAuth", "YES");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set("Tarpit", "ExcludeDES", c.excludeDes);
        SetExempt(c.exempt);
        waits_.clear();
        CRemoteSocket session;
        Bind(session);
        int client = Open(session, c.port);
        EXPECT_EQ(Say(session, client, "EHLO client.example").substr(0, 4), "250-");
        Say(session, client, "EHLO again.example"); // once per connection
        // Compared after the second EHLO, so a delay applied twice would show as two entries.
        EXPECT_EQ(waits_, c.waits);
        End(session, client);
    }
    // The exemptions and the mail server list are not settings, so TearDown does not restore them
    // and later tests would find the loopback client still in both.
    SetExempt(false);
    CDesIPList::Instance().Rebuild({});
}

TEST_F(StagesTest, TheTarpitDelaysEveryCommandButQuitLongerEachTime) {
    Set("Tarpit", "Threshold", "2");
    Set("Tarpit", "Interval", "1");
    Set("Tarpit", "Scale", "2");
    CRemoteSocket session;
    Bind(session);
    session.SetRequestsForTesting(1, kTarpit);
    int client = Open(session);
    Envelope(session, client);
    Say(session, client, "RCPT TO:<r1@example.com>");
    Say(session, client, "RCPT TO:<r2@example.com>"); // the threshold: from now on
    // The RCPT that reaches the threshold is itself answered without delay; the wait starts with
    // the command after it.
    EXPECT_TRUE(waits_.empty());
    for (int n = 0; n < 10; ++n) Say(session, client, "NOOP");
    // The wait starts at 1 second and is multiplied by the scale of 2 each time. The ninth would
    // be 256,000 ms, but it is held at 180,000, and the tenth stays there.
    const std::vector<uint32_t> expected = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 180000, 180000};
    EXPECT_EQ(waits_, expected);
    EXPECT_EQ(Say(session, client, "QUIT").substr(0, 4), "221 ");
    EXPECT_EQ(waits_.size(), expected.size()); // QUIT waits for nothing
    const std::string log = session.SessionLog().GetText();
    const std::string lead = CStr().LoadStringId(1648).substr(0, 10);
    EXPECT_EQ(log.find(lead), log.rfind(lead)) << "text 1648 once";
    End(session, client);
}

TEST_F(StagesTest, VrfyAnswersOnlyWhenAllowed) {
    struct Case {
        const char* allow;
        const char* command;
        std::string reply;
    };
    // VRFY is sent straight after the greeting, without HELO. With the setting on, an empty
    // address and an unknown user both get a 550, but with different texts, so the full reply is
    // compared.
    const Case cases[] = {
        {"NO", "VRFY someone@example.com", "502 command is not active\r\n"},
        {"YES", "VRFY <>", "550 Command not recognized.\r\n"},
        {"YES", "VRFY <nobody@example.com>", "550 <nobody@example.com>, no such user.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Set("Special", "AllowVRFY", c.allow);
        CRemoteSocket session;
        Bind(session);
        int client = Open(session);
        EXPECT_EQ(Say(session, client, c.command), c.reply);
        End(session, client);
    }
}

TEST_F(StagesTest, ABounceToABadlyTaggedRecipientIsRefusedOnlyWithReject) {
    Set("BATV", "Enable", "YES");
    // Loaded before the tags are built and the sessions start, so that a key exists when the
    // recipients' tags are checked.
    GetBATV().LoadKeys(*db_); // makes a key when there is none
    // A tag has room for three digits of the day number, so days are counted modulo 1,000.
    const int today = int(GetBATV().Today() % 1000);
    char expired[64], invalid[64];
    // A day gone by is expired whatever the digest; a later one with a wrong
    // digest is invalid.
    std::snprintf(expired, sizeof expired, "prvs=1%03d000000=r@example.com", (today + 990) % 1000);
    // Three days ahead, with the same wrap: day 998 gives 001. As this day has not gone by, the
    // wrong digest alone is what fails the tag.
    std::snprintf(invalid, sizeof invalid, "prvs=1%03d000000=r@example.com", (today + 3) % 1000);
    struct Case {
        const char* name;
        const char* reject;
        const char* sender;
        const char* recipient;
        const char* reply;
        const char* result; // the BATV result in the log; null: not checked
    };
    // The third case has the same bad tag as the first and still records "fail" while answering
    // 250, so Reject governs the reply and not the check. The last has a sender, so it is no
    // bounce and the tag costs it nothing.
    const Case cases[] = {
        {"invalid, Reject", "YES", "", invalid, "550 ", "fail"},
        {"expired, Reject", "YES", "", expired, "550 ", "fail (expired)"},
        {"invalid, no Reject", "NO", "", invalid, "250 ", "fail"},
        {"not a bounce", "YES", "s@example.org", invalid, "250 ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set("BATV", "Reject", c.reject);
        CRemoteSocket session;
        Bind(session);
        int client = Open(session);
        Envelope(session, client, c.sender);
        const std::string reply = Say(session, client, std::string("RCPT TO:<") + c.recipient + ">");
        EXPECT_EQ(reply.substr(0, 4), c.reply) << reply;
        if (std::string(c.reply) == "550 ")
            EXPECT_EQ(reply, "550 Backscatter Protection detected an invalid bounce address\r\n");
        if (c.result) EXPECT_EQ(session.state_.verdicts.BATVResult, c.result);
        End(session, client);
    }
    Set("BATV", "Enable", "NO");
}

TEST_F(StagesTest, TheGreetingSaysWhetherTheHeloNameResolvesToTheClient) {
    const int port = qmtest::UnusedLoopbackPort();
    qmtest::ChildProcess dnsmasq;
    ASSERT_TRUE(qmtest::StartDnsmasq(dnsmasq, port,
                                     {"--log-queries", "--host-record=client.quillmere.test,127.0.0.1",
                                      "--host-record=elsewhere.quillmere.test,192.0.2.9",
                                      "--ptr-record=1.0.0.127.in-addr.arpa,client.quillmere.test"}))
        << "dnsmasq (scripts/setup.sh) did not start: " << dnsmasq.Output();
    qm::SetDnsServer("127.0.0.1", uint16_t(port));
    qm::SetDnsTimeouts(500, 1);
    // The exclusions for domain mail servers are switched off so that they cannot suppress the
    // lookups this test counts.
    Set("ReverseLookup", "PTRExcludeDES", "NO");
    Set("ReverseLookup", "ExcludeDES", "NO");
    struct Case {
        const char* ipLookup;
        const char* helo;
        const char* textLead; // of the first reply line, after the code
        int ptrQueries;       // the zone server saw, in all
    };
    const Case cases[] = {
        {"YES", "client.quillmere.test", "Hello client.quillmere.test, pleased", 1},
        {"YES", "elsewhere.quillmere.test", "Hello client.quillmere.test (may be forged)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helo + std::string(" with IPLookup ") + c.ipLookup);
        Set("ReverseLookup", "IPLookup", c.ipLookup);
        CRemoteSocket session;
        Bind(session);
        int client = Open(session);
        const std::string reply = Say(session, client, std::string("HELO ") + c.helo);
        EXPECT_EQ(reply.substr(0, 4), "250 ");
        EXPECT_NE(reply.find(c.textLead), std::string::npos) << reply;
        End(session, client);
        // A marker question of our own: the server logs in order, so every
        // PTR question of the session is in the log before it.
        DnsQueryRequest marker;
        // The case's index is part of the name, so the wait below cannot be satisfied by the
        // marker of the previous case, which is still in the log.
        const std::string name = "marker" + std::to_string(&c - cases) + ".quillmere.test";
        std::snprintf(marker.name, sizeof marker.name, "%s", name.c_str());
        marker.type = qm::kDnsTypeA;
        RunDnsQuery(marker);
        ASSERT_TRUE(dnsmasq.WaitForOutput("query[A] " + name)) << dnsmasq.Output();
        const std::string& log = dnsmasq.Output();
        int ptr = 0;
        for (size_t at = 0; (at = log.find("query[PTR] 1.0.0.127", at)) != std::string::npos; ++at) ++ptr;
        EXPECT_EQ(ptr, c.ptrQueries) << log;
    }
    // The resolver's server and timeouts hold for the whole process and are not settings that
    // TearDown resets, so they are set again here before other tests use DNS.
    qm::SetDnsServer("", 0);
    qm::SetDnsTimeouts(2000, 2);
}

} // namespace
