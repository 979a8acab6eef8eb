// The session's own services: the control-file parameters, the text for the
// spam daemon, the message object, the reset for the next connection and
// the list masks.
#include <gtest/gtest.h>

#include "database/connection/GlobalSettings.h"
#include "screening/tests/SieveQMTestSession.h"
#include "testsupport/TestSupport.h"

#include <algorithm>
#include <functional>

namespace {

using qmtest::TestSession;

// Tests what a session does outside rule evaluation, mostly by filling its record and state
// directly and comparing results with literal expectations. FilledState and FillSession build one
// thoroughly filled session, which the parameter test writes out and the two reset tests clear in
// different degrees. Other tests cover the list masks, the cached message object, the verification
// hooks and the text for the spam daemon. Expected parameter lines pass through Lines, which sorts
// them and ends each with CRLF, so cases may list them in a convenient order.
std::string Lines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// The parameters of a session that has learned nothing. Empty texts and zero counts are still
// written, whereas the SPF, Sender ID, DomainKeys, DKIM and signing parameters of the filled case
// are absent altogether.
std::vector<std::string> EmptySessionLines() {
    return {"ActualFrom=",
            "Authenticated=0",
            "AuthenticatedUser=",
            "EnvelopeSender=",
            "FromDES=0",
            "FromDomain=",
            "FromDomainID=0",
            "FromIsLocal=0",
            "FromUser=",
            "FromUserID=0",
            "Helo=",
            "HeloLookupResult=",
            "HopCount=0",
            "LocalPort=0",
            "LogID=0",
            "MailLookupResult=",
            "MessageID=",
            "PTRHostName=",
            "PtrLookupResult=",
            "RBLHeaderWarning=",
            "RBLIPWarning=",
            "RecipientCount=0",
            "RemoteIP=",
            "SSL=0",
            "Subject=",
            "VBRResult=",
            "VirusName=",
            "alert_count=0"};
}

ScreeningState ListsMatched(const ListSteps& matched) {
    ScreeningState state;
    // Only the matched bits are set. The checked bits stay empty, so whatever reads this state
    // must be content with the matches alone.
    state.ListMatchedBits = matched;
    return state;
}

// A client that greeted with `helo`, its address's PTR name `ptr`.
ScreeningState GreetedBy(const std::string& helo, const std::string& ptr) {
    ScreeningState state;
    state.envelope.Helo = helo;
    state.lookups.PTRHostName = ptr;
    return state;
}

// What a session has learned by the end of a screened DATA.
ScreeningState FilledState() {
    // The reset test demands that each of its probes differs from a fresh session, so a value set
    // here has to differ from its construction value. A new field that a probe reads needs a value
    // here too, unless the shared starting state supplies one.
    ScreeningState state = qmtest::ScreenedMessageState();
    state.envelope.clientAddress = 0x070200C0;
    state.ResultBits = Finding::OwnMailServer | Finding::Authenticated | Finding::Tls | Finding::HeloExists;
    // Longer than the parameter file takes: of these 100 characters the expected AuthenticatedUser
    // line holds the first 79.
    state.envelope.AuthenticatedUser = std::string(100, 'u');
    state.envelope.LocalPort = 25;
    // These bits decide which results are reported. The SPF and Sender ID values below reach the
    // parameters because both checks are marked as evaluated.
    state.EvaluatedBits =
        ScreenCheck::Spf | ScreenCheck::SenderId | ScreenCheck::DomainKeys | ScreenCheck::Dkim | ScreenCheck::PtrLookup;
    state.LookupErrorBits = ScreenCheck::HeloLookup;
    state.ListCheckedBits.white = kClientAddressSteps | kClientHostSteps | kMailFromSteps | kFromHeaderSteps;
    state.ListMatchedBits.white = ListStep::GlobalAddress;
    state.lookups.LastDnsStatus = 9003;
    state.spf.spfState.result = 1;
    state.spf.spfState.mechanism = "ip4:192.0.2.0/24";
    state.spf.senderIdState.mechanism = "-all";
    state.spf.senderIdState.error = "none";
    // Differs from the Spf value that a fresh session holds, which the SPF probe shows as "other"
    // against "spf".
    state.spf.evaluating = ScreeningState::Spf::Evaluation::SenderId;
    state.spf.depth = 2;
    state.spf.done = true;
    // Zero is a real change here, because the status starts at -1.
    state.signatures.dk.status = 0;
    state.signatures.DKIMApproved = true;
    state.signatures.DKIMResult = "pass";
    state.signatures.dkim.overallCode = 5;
    state.verdicts.outbreak.virusClass = 0;
    state.signatures.verifiedIdentities = {{"spf", "sender.test"}};
    state.envelope.RecipientCount = 2;
    state.message.alert_count = 1;
    // Zero is distinct from kNoVirusScan, the value before any scan, so the probe can tell the two
    // apart.
    state.verdicts.virusScanResult = 0;
    state.lookups.mxHosts.emplace(10, "mx.sender.test");
    state.lookups.ptrNames = {"mx.sender.test"};
    state.message.headers.AddLine("Subject: Quarterly report");
    state.message.headers.Flush();
    state.envelope.recipientLocal = "bob";
    state.envelope.recipientDomain = "quillmere.test";
    state.envelope.recipientIsLocal = true;
    state.verification.senderFailed = true;
    state.verification.recipientFailed = true;
    // One nested entry is enough to make the size differ from that of a fresh session, which is
    // what the probe looks at.
    state.spf.nested.emplace_back();
    state.content.attachmentExtractions = 1;
    return state;
}

void FillSession(TestSession& s) {
    MessageRecord& r = s.Record();
    qmtest::FillScreenedRecord(r);
    r.subject = "Quarterly report";
    // The file does not exist. The expected parameters come from the record and the state, so
    // nothing has to be read from it.
    r.messageFile = "/nonexistent/queued.eml";
    s.state_ = FilledState();
    // Gives the action recorder an entry, without which its probe could not show that the reset
    // empties it.
    s.Recorder().AddRecipient("bob@quillmere.test");
}

// The whole text is compared, so a parameter that is missing, extra, out of order or differently
// cut fails the case. The filled session also checks that ids beyond 32 bits, such as 4294967297,
// are written in full.
TEST(SieveQMParametersTest, WrittenByteForByte) {
    struct Case {
        const char* label;
        std::function<void(TestSession&)> fill;
        std::vector<std::string> expected;
    } cases[] = {
        {"filled session",
         FillSession,
         {"ActualFrom=Alice <alice@sender.test>",
          "Authenticated=1",
          "AuthenticatedUser=" + std::string(79, 'u'),
          "BATVResult=valid",
          "DKApproved=1",
          "DKDetails=d=sender.test",
          "DKIMApproved=1",
          "DKIMDetails=header.d=sender.test",
          "DKIMResult=pass",
          "DKIMSign=1",
          "DKIMSignSelector=s2",
          "DKResult=pass",
          "DKSign=1",
          "DKSignSelector=s1",
          "EnvelopeSender=alice@sender.test",
          "FromDES=1",
          "FromDomain=sender.test",
          "FromDomainID=4294967297",
          "FromIsLocal=1",
          "FromUser=alice",
          "FromUserID=3000000000",
          "Helo=mx.sender.test",
          "HeloLookupResult=helo ok",
          "HopCount=2",
          "LocalPort=25",
          "LogID=5000000001",
          "MailLookupResult=mail ok",
          "MessageID=<r1@sender.test>",
          "OP-Header=ref-77 (_st=3 _vt=0 _iwf=1)",
          "PTRHostName=mx.sender.test",
          "PtrLookupResult=ptr ok",
          "RBLHeaderWarning=listed on^^bl.test",
          "RBLIPWarning=192.0.2.7 on zen.test",
          "RecipientCount=2",
          "RemoteIP=192.0.2.7",
          "SIDFDetails=header.from=alice@sender.test",
          "SPFError=",
          "SPFMechanism=ip4:192.0.2.0/24",
          "SPFResult=1",
          "SSL=1",
          "SenderIDError=none",
          "SenderIDMechanism=-all",
          "SenderIDResult=2",
          "Subject=Quarterly report",
          "VBRHosts=vouch.test",
          "VBRResult=pass",
          "VBRSign=1",
          "VirusName=Eicar-Test",
          "alert_count=1"}},
        {"HELO-less session", [](TestSession&) {}, EmptySessionLines()},
        {"SPF state of an earlier transaction",
         [](TestSession& s) {
             // Results are present but only PtrLookup is marked as evaluated. The SPF and Sender
             // ID lines must therefore be left out, and the output equals that of an empty
             // session.
             ScreeningState state;
             state.spf.spfState.result = 3;
             state.spf.spfState.mechanism = "-all";
             state.spf.senderIdState.result = 2;
             state.EvaluatedBits = ScreenCheck::PtrLookup;
             s.state_ = state;
         },
         EmptySessionLines()},
        {"warnings at their caps",
         [](TestSession& s) {
             ScreeningState state;
             // The line break becomes "^" and the value is cut at 998 characters: 997 letters and
             // the "^" remain, while the tab and "cut" are lost.
             state.blocklists.rblHeaderWarning = std::string(997, 'h') + "\n\tcut";
             // Without a line break the same cap applies, so 998 of the 1200 letters remain.
             state.blocklists.rblIpWarning = std::string(1200, 'i');
             s.state_ = state;
         },
         [] {
             // Starts from the empty session's lines and extends the two warnings, which also
             // states that nothing else changes.
             auto lines = EmptySessionLines();
             for (auto& line : lines) {
                 if (line == "RBLHeaderWarning=") line += std::string(997, 'h') + "^";
                 if (line == "RBLIPWarning=") line += std::string(998, 'i');
             }
             return lines;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSession session;
        c.fill(session);
        CCtlParameters params;
        // No case expects this entry, so WriteParameters has to discard what the object held
        // before.
        params.Set("Stale", "from before");
        session.WriteParameters(params);
        std::string text;
        params.WriteTo(text);
        EXPECT_EQ(text, Lines(c.expected));
    }
}

TEST(SieveQMResetTest, NextConnectionStartsFromTheConstructionValues) {
    using Probe = std::function<std::string(const TestSession&)>;
    // Each probe turns a group of members into one string, so the same table can show first that
    // the group was filled and later that it was reset. An unequal result proves only that
    // something in the group differs, while an equal one covers the whole string.
    const std::pair<const char*, Probe> members[] = {
        {"record",
         [](const TestSession& s) { return s.Record().mailfrom + s.Record().ip + std::to_string(s.Record().logid); }},
        {"client address", [](const TestSession& s) { return std::to_string(s.state_.envelope.clientAddress); }},
        {"headers", [](const TestSession& s) { return std::to_string(s.state_.message.headers.Headers().size()); }},
        {"bit sets",
         [](const TestSession& s) {
             // The empty tests print as 1 for a fresh session. The slashes keep neighbouring
             // numbers apart, so that different values cannot run together into the same text.
             return std::to_string(s.state_.EvaluatedBits.Empty()) + "/" +
                    std::to_string(s.state_.LookupErrorBits.Empty()) + "/" +
                    std::to_string(s.state_.ResultBits.Empty()) + "/" +
                    std::to_string(s.state_.ListCheckedBits == ListSteps{}) + "/" +
                    std::to_string(s.state_.ListMatchedBits == ListSteps{}) + "/" +
                    std::to_string(s.state_.lookups.LastDnsStatus);
         }},
        {"lookup texts",
         [](const TestSession& s) {
             // The two container sizes are added up, so the sum returns to the fresh value only
             // when both are emptied.
             return s.state_.envelope.Helo + s.state_.lookups.PTRHostName + s.state_.lookups.PtrLookupResult +
                    s.state_.lookups.HeloLookupResult + s.state_.lookups.MailLookupResult +
                    std::to_string(s.state_.lookups.mxHosts.size() + s.state_.lookups.ptrNames.size());
         }},
        {"SPF states",
         [](const TestSession& s) {
             return std::to_string(s.state_.spf.spfState.result) + s.state_.spf.spfState.mechanism +
                    s.state_.spf.spfState.qualifier + std::to_string(s.state_.spf.senderIdState.result) +
                    s.state_.spf.senderIdState.error + s.state_.spf.SIDFDetails +
                    (s.state_.spf.evaluating == ScreeningState::Spf::Evaluation::Spf ? "spf" : "other") +
                    std::to_string(s.state_.spf.depth) + (s.state_.spf.done ? "done" : "");
         }},
        {"DK and DKIM",
         [](const TestSession& s) {
             return std::to_string(s.state_.signatures.dk.status) + s.state_.signatures.dk.result +
                    s.state_.signatures.dk.details + (s.state_.signatures.DKApproved ? "a" : "") +
                    (s.state_.signatures.DKIMApproved ? "b" : "") + s.state_.signatures.DKIMResult +
                    s.state_.signatures.DKIMDetails + std::to_string(s.state_.signatures.dkim.overallCode);
         }},
        {"signing",
         [](const TestSession& s) {
             // The three signing flags are summed as 0 or 1 each, so a single flag left on after
             // the reset changes the number.
             return std::to_string(s.state_.signing.dkSign + s.state_.signing.dkimSign + s.state_.signing.vbrSign) +
                    s.state_.signing.DKSignSelector;
         }},
        {"sender",
         [](const TestSession& s) {
             // The sum of the two ids stands for both records; the other members of those records
             // are not compared.
             return std::to_string(s.state_.envelope.senderDomainRecord.id + s.state_.envelope.senderUserRecord.id) +
                    s.state_.envelope.ActualFrom + std::to_string(s.state_.envelope.FromIsLocal);
         }},
        {"warnings",
         [](const TestSession& s) { return s.state_.blocklists.rblHeaderWarning + s.state_.blocklists.rblIpWarning; }},
        {"VBR and identities",
         [](const TestSession& s) {
             return s.state_.signatures.VBRResult + s.state_.signing.VBRHosts +
                    std::to_string(s.state_.signatures.verifiedIdentities.size());
         }},
        {"outbreak",
         [](const TestSession& s) {
             return s.state_.verdicts.outbreak.reference + std::to_string(s.state_.verdicts.outbreak.spamClass);
         }},
        {"virus scan result", [](const TestSession& s) { return std::to_string(s.state_.verdicts.virusScanResult); }},
        {"counters",
         [](const TestSession& s) {
             return std::to_string(s.state_.envelope.RecipientCount) + "/" +
                    std::to_string(s.state_.message.alert_count) + "/" + std::to_string(s.state_.message.hopCount) +
                    "/" + std::to_string(s.state_.envelope.LocalPort);
         }},
        {"recipient and verification",
         [](const TestSession& s) {
             // For the filled session the string begins "bobquillmere.test111/", the three ones
             // being the local recipient and the two failed verifications. The number of nested
             // SPF entries and the extraction count follow.
             return s.state_.envelope.recipientLocal + s.state_.envelope.recipientDomain +
                    std::to_string(s.state_.envelope.recipientIsLocal) +
                    std::to_string(s.state_.verification.senderFailed) +
                    std::to_string(s.state_.verification.recipientFailed) + "/" +
                    std::to_string(s.state_.spf.nested.size()) + "/" + std::to_string(s.AttachmentExtractions());
         }},
        {"authentication and BATV",
         [](const TestSession& s) { return s.state_.envelope.AuthenticatedUser + s.state_.verdicts.BATVResult; }},
        {"action recorder",
         [](const TestSession& s) { return std::to_string(const_cast<TestSession&>(s).Recorder().Entries().size()); }},
    };
    // Never filled or reset, so it shows the construction values throughout and serves as the
    // reference for both passes over the table.
    const TestSession fresh;
    TestSession session;
    FillSession(session);
    // This pass has to come before the reset. Without it, a member that FillSession forgot would
    // equal the fresh one afterwards and seem to have been cleared.
    for (const auto& [name, probe] : members) EXPECT_NE(probe(session), probe(fresh)) << name << " was not filled";
    session.ResetScreening();
    for (const auto& [name, probe] : members) EXPECT_EQ(probe(session), probe(fresh)) << name;
    // The table only compares two sessions with each other. These three lines pin the actual
    // construction values where they are not zero or empty.
    EXPECT_EQ(fresh.state_.verdicts.virusScanResult, CSieveQM::kNoVirusScan);
    EXPECT_EQ(fresh.state_.signatures.dk.status, -1);
    EXPECT_EQ(fresh.state_.spf.spfState.qualifier, '?');
}

// The next transaction evaluates the envelope's and the message's checks
// anew; what resolution and verification set is set again when they run.
TEST(SieveQMResetTest, NextTransactionKeepsTheConnectionsFacts) {
    TestSession session;
    FillSession(session);
    // A copy, taken before the reset, because after refers to the live state and would otherwise
    // be compared with itself.
    const ScreeningState before = session.state_;
    session.ResetTransactionScreening();
    const ScreeningState& after = session.state_;
    // Of the bits that were set, exactly those in the connection and HELO groups remain. A bit
    // that was clear before must not appear, and any other check has to be evaluated again.
    EXPECT_TRUE(after.EvaluatedBits == (before.EvaluatedBits & (kConnectionChecks | kHeloChecks)));
    EXPECT_TRUE(after.LookupErrorBits == (before.LookupErrorBits & (kConnectionChecks | kHeloChecks)));
    // The warning about the message's headers goes with the message, while the warning about the
    // client's address stays with the connection.
    EXPECT_EQ(after.blocklists.rblHeaderWarning, "");
    EXPECT_EQ(after.blocklists.rblIpWarning, before.blocklists.rblIpWarning);
    EXPECT_EQ(after.envelope.Helo, before.envelope.Helo);
    EXPECT_EQ(after.envelope.recipientLocal, "bob");
    EXPECT_EQ(after.envelope.recipientDomain, "quillmere.test");
    EXPECT_TRUE(after.envelope.recipientIsLocal);
    EXPECT_TRUE(after.verification.senderFailed);
    EXPECT_TRUE(after.verification.recipientFailed);
    // The extraction count outlives the transaction, although ResetScreening does clear it, as the
    // recipient and verification probe shows.
    EXPECT_EQ(session.AttachmentExtractions(), 1);
}

TEST(SieveQMListTest, MasksReadTheirKindsBits) {
    const auto white = [](ListStepSet steps) { return ListSteps{steps, {}}; };
    const auto black = [](ListStepSet steps) { return ListSteps{{}, steps}; };
    // Each row sets matched steps, asks about one or more kinds and gives the answer for each
    // colour. A kind reads its own steps from the global, domain and user lists: white DomainHost
    // answers for ClientHost, whereas white GlobalAddress does not.
    struct Case {
        ListSteps matched;
        ListKindSet kinds;
        bool white, black;
    } cases[] = {
        {{}, kAllListKinds, false, false},
        {white(ListStep::GlobalAddress), ListKind::ClientAddress, true, false},
        {white(ListStep::DomainAddress), ListKind::ClientAddress, true, false},
        {white(ListStep::GlobalAddress), ListKind::ClientHost, false, false},
        {white(ListStep::DomainHost), ListKind::ClientHost, true, false},
        {black(ListStep::GlobalHost), ListKind::ClientHost, false, true},
        {white(ListStep::UserMail), ListKind::MailFrom, true, false},
        {black(ListStep::DomainMail), ListKind::MailFrom, false, true},
        {black(ListStep::GlobalMail), ListKind::FromHeader, false, false},
        {white(ListStep::DomainFrom), ListKind::FromHeader, true, false},
        {black(ListStep::UserFrom), ListKind::FromHeader | ListKind::ClientAddress, false, true},
        {{ListStep::GlobalFrom, ListStep::GlobalAddress}, ListKind::FromHeader | ListKind::ClientAddress, true, true},
        {white(ListStep::GlobalFrom), ListKind::MailFrom | ListKind::ClientHost, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        // The rows have no labels, so their index, counted from 0, identifies a failing one.
        SCOPED_TRACE(row++);
        TestSession session;
        session.state_ = ListsMatched(c.matched);
        // Several kinds are joined by "or", and the colours are read separately. With GlobalFrom
        // white and GlobalAddress black, asking for FromHeader and ClientAddress together answers
        // yes to both.
        EXPECT_EQ(session.IsWhitelisted(c.kinds), c.white);
        EXPECT_EQ(session.IsBlacklisted(c.kinds), c.black);
    }
}

TEST(SieveQMMessageObjectTest, AFailedLoadStaysFailedUntilReleased) {
    qmtest::TempDir dir("qmsieveqm");
    const std::string path = (dir.Path() / "message.eml").string();
    TestSession session;
    session.Record().messageFile = path;
    // No file has been written yet, so the load fails, and the session has to remember that it
    // tried.
    EXPECT_FALSE(session.LoadMessageObject());
    // The file appearing later changes nothing for this message.
    dir.WriteFile("message.eml", "From: a@sender.test\r\nSubject: loaded\r\n\r\nbody\r\n");
    EXPECT_FALSE(session.LoadMessageObject());
    EXPECT_EQ(session.MessageObject(), nullptr);
    // Releasing clears the remembered failure as well as any object, which is why the next load
    // finds the file written above.
    session.ReleaseMessageObject();
    ASSERT_TRUE(session.LoadMessageObject());
    CMimeMessage* loaded = session.MessageObject();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->Subject(), "loaded");
    EXPECT_TRUE(session.LoadMessageObject());
    // The same pointer shows that the second call returned the object already held and did not
    // parse the file again.
    EXPECT_EQ(session.MessageObject(), loaded); // loaded once
    session.ReleaseMessageObject();
    EXPECT_EQ(session.MessageObject(), nullptr);
}

TEST(SieveQMVerificationTest, SourceBecomesTheServerOfTheCheck) {
    // Overrides the call to the server and records its arguments, so the test sees how a
    // verification source is translated without any connection.
    struct Verifier : TestSession {
        bool VerifyAtServer(const std::string& address, const std::string& domain,
                            const MailServerRecord& server) override {
            seen = address + "|" + domain + "|" + server.Server + ":" + std::to_string(server.smtpport) + "|" +
                   server.AuthLogon + "|" + server.AuthPassword;
            return true;
        }
        std::string seen;
    } verifier;
    AuthServerRecord source;
    source.Host = "verify.quillmere.test";
    source.port = 587;
    source.AuthLogon = "checker";
    source.AuthPassword = "secret";
    EXPECT_TRUE(verifier.VerifyAtVerificationSource(source, "bob@a@quillmere.test"));
    EXPECT_EQ(verifier.seen, "bob@a@quillmere.test|a@quillmere.test|verify.quillmere.test:587|checker|secret");
    // A session without the override answers false to verification at a source, to the callback
    // and to the spam daemon check. A caller that needs a real answer has to supply these
    // functions in a derived class.
    TestSession plain;
    EXPECT_FALSE(plain.VerifyAtVerificationSource(source, "bob@quillmere.test"));
    bool error = true;
    std::string errorText;
    EXPECT_FALSE(
        plain.VerifyByCallback("quillmere.test", {}, 0, DomainRecord(), "bob@quillmere.test", 1, error, errorText));
    EXPECT_TRUE(error);
    CSieveQM::SpamdResult spamd;
    EXPECT_FALSE(plain.CheckWithSpamd("text", spamd));
    EXPECT_FALSE(spamd.spam);
}

TEST(SieveQMSpamdTextTest, PreparedAsTheDaemonGetsIt) {
    qmtest::HeloDomainSetting by("gw.quillmere.test");
    const std::string plain = "From: a@sender.test\r\nSubject: hi\r\n\r\nbody\r\n";
    // Far longer than any usual name, to show that neither the HELO name nor the sender is cut
    // when the header lines are built.
    const std::string longName(65536, 'h');
    const std::string longSender = std::string(65536, 's') + "@sender.test";
    struct Case {
        const char* label;
        std::string message;
        // The file must be strictly smaller than the limit. With 0 the size equals the limit and
        // nothing is prepared, and with 1 the text is produced.
        int64_t limitOver; // limit = file size + this
        std::string helo, ip, ptr, sender;
        std::string received; // up to "; " and the date; empty: nothing prepared
        std::string body;     // what follows the two new lines
    } cases[] = {
        {"at the limit", plain, 0, "mx.sender.test", "192.0.2.7", "", "a@sender.test", "", ""},
        {"one byte below", plain, 1, "mx.sender.test", "192.0.2.7", "ptr.sender.test", "a@sender.test",
         "Received: from mx.sender.test (ptr.sender.test[192.0.2.7]) by gw.quillmere.test (--Quillmere Spam "
         "Filter--)",
         plain},
        {"result header with a continuation line",
         "X-QMSPF-Result: pass\r\n\tsmtp.mailfrom=a@sender.test\r\nSubject: hi\r\n\r\nbody\r\n", 1, "h.test",
         "192.0.2.7", "", "a@sender.test",
         "Received: from h.test ([192.0.2.7]) by gw.quillmere.test (--Quillmere Spam Filter--)",
         "\tsmtp.mailfrom=a@sender.test\r\nSubject: hi\r\n\r\nbody\r\n"},
        {"subject quoting a result header",
         "Subject: about X-QMDK-Result: spoofed\r\nx-qmdk-result: pass\r\nX-QM-HoldQ-FromDES: 1\r\nFrom: "
         "a@sender.test\r\n\r\nX-QMDK-Result: in the body\r\n",
         1, "h.test", "192.0.2.7", "", "a@sender.test",
         "Received: from h.test ([192.0.2.7]) by gw.quillmere.test (--Quillmere Spam Filter--)",
         "Subject: about X-QMDK-Result: spoofed\r\nFrom: a@sender.test\r\n\r\nX-QMDK-Result: in the body\r\n"},
        {"unknown client with PTR name", plain, 1, "h.test", "0.0.0.0", "ptr.test", "a@sender.test",
         "Received: from h.test (ptr.test ) by gw.quillmere.test (--Quillmere Spam Filter--)", plain},
        {"unknown client without PTR name", plain, 1, "h.test", "0.0.0.0", "", "a@sender.test",
         "Received: from h.test () by gw.quillmere.test (--Quillmere Spam Filter--)", plain},
        {"no HELO: the sender domain", plain, 1, "", "192.0.2.7", "", "a@sender.test",
         "Received: from sender.test ([192.0.2.7]) by gw.quillmere.test (--Quillmere Spam Filter--)", plain},
        {"64 KB HELO and sender", plain, 1, longName, "192.0.2.7", "", longSender,
         "Received: from " + longName + " ([192.0.2.7]) by gw.quillmere.test (--Quillmere Spam Filter--)", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qmtest::TempDir dir("qmspamdtext");
        TestSession session;
        session.Record().messageFile = dir.WriteFile("message.eml", c.message).string();
        session.Record().ip = c.ip;
        session.Record().mailfrom = c.sender;
        // The same in all cases, but it shows up only in the case without a HELO name.
        session.Record().fromdomain = "sender.test";
        session.state_ = GreetedBy(c.helo, c.ptr);
        size_t length = 0;
        auto text = session.PrepareSpamdMessage(int64_t(c.message.size()) + c.limitOver, length);
        if (c.received.empty()) {
            EXPECT_FALSE(text.has_value());
            // A refused message still reports its file size, so the caller can tell how large it
            // was.
            EXPECT_EQ(length, c.message.size());
            continue;
        }
        ASSERT_TRUE(text.has_value());
        // On success the length is that of the prepared text, with the two new lines included, and
        // no longer the size of the file.
        EXPECT_EQ(length, text->size());
        const std::string front = "Return-Path: <" + c.sender + ">\r\n" + c.received + "; ";
        // Only the part before the date is compared, since the date changes from run to run. A
        // failure prints the first 200 characters, which keeps the 64 KB case readable.
        ASSERT_EQ(text->compare(0, front.size(), front), 0) << text->substr(0, 200);
        // The search begins behind the compared part, so the break it finds is the one that ends
        // the Received line and its date.
        const size_t lineEnd = text->find("\r\n", front.size());
        ASSERT_NE(lineEnd, std::string::npos);
        // The rest must match in full. Result headers are recognised at the start of a line and in
        // any letter case, so "x-qmdk-result: pass" is gone, while the same name quoted in the
        // subject or standing in the body stays.
        EXPECT_EQ(text->substr(lineEnd + 2), c.body);
    }
    TestSession missing;
    // A file that cannot be read gives no text either, even though the limit of 1000 is not what
    // stops it.
    missing.Record().messageFile = "/nonexistent/message.eml";
    size_t length = 7;
    EXPECT_FALSE(missing.PrepareSpamdMessage(1000, length).has_value());
}

} // namespace
