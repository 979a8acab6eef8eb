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

using namespace session_bits;
using qmtest::TestSession;

std::string Lines(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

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

void FillSession(TestSession& s) {
    MessageRecord& r = s.Record();
    r.mailfrom = "alice@sender.test";
    r.ip = "192.0.2.7";
    r.fromuser = "alice";
    r.fromdomain = "sender.test";
    r.subject = "Quarterly report";
    r.virusname = "Eicar-Test";
    r.logid = 5000000001LL;
    r.messageFile = "/nonexistent/queued.eml";
    s.clientAddress_ = 0x070200C0;
    s.Helo = "mx.sender.test";
    s.PTRHostName = "mx.sender.test";
    s.MailLookupResult = "mail ok";
    s.HeloLookupResult = "helo ok";
    s.PtrLookupResult = "ptr ok";
    s.ResultBits = kOwnMailServer | kAuthenticated | kTls | kHeloExists;
    s.AuthenticatedUser = std::string(100, 'u');
    s.senderDomainRecord_.id = 4294967297LL;
    s.senderUserRecord_.id = 3000000000LL;
    s.MessageID = "<r1@sender.test>";
    s.FromIsLocal = true;
    s.hopCount_ = 2;
    s.ActualFrom = "Alice <alice@sender.test>";
    s.LocalPort = 25;
    s.EvaluatedBits = kSpf | kSenderId | kDomainKeys | kDkim | kPtrLookup;
    s.LookupErrorBits = kHeloLookup;
    s.ListCheckedBits = 0xFFF;
    s.ListMatchedBits = 0x1;
    s.LastDnsStatus = 9003;
    s.spfState_.result = 1;
    s.spfState_.mechanism = "ip4:192.0.2.0/24";
    s.senderIdState_.result = 2;
    s.senderIdState_.mechanism = "-all";
    s.senderIdState_.error = "none";
    s.SIDFDetails = "header.from=alice@sender.test";
    s.currentSpfState_ = &s.senderIdState_;
    s.spfDepth_ = 2;
    s.spfDone_ = true;
    s.dk_.status = 0;
    s.dk_.result = "pass";
    s.dk_.details = "d=sender.test";
    s.DKApproved = true;
    s.DKIMApproved = true;
    s.DKIMResult = "pass";
    s.DKIMDetails = "header.d=sender.test";
    s.dkim_.overallCode = 5;
    s.dkSign_ = s.dkimSign_ = s.vbrSign_ = true;
    s.DKSignSelector = "s1";
    s.DKIMSignSelector = "s2";
    s.VBRHosts = "vouch.test";
    s.rblHeaderWarning_ = "listed on\n\tbl.test";
    s.rblIpWarning_ = "192.0.2.7 on zen.test";
    s.outbreak_.reference = "ref-77";
    s.outbreak_.spamClass = 3;
    s.outbreak_.virusClass = 0;
    s.outbreak_.flag = true;
    s.VBRResult = "pass";
    s.verifiedIdentities_ = {{"spf", "sender.test"}};
    s.RecipientCount = 2;
    s.BATVResult = "valid";
    s.alert_count = 1;
    s.virusScanResult_ = 0;
    s.mxHosts_.emplace(10, "mx.sender.test");
    s.ptrNames_ = {"mx.sender.test"};
    s.headers_.AddLine("Subject: Quarterly report");
    s.headers_.Flush();
    s.Recorder().AddRecipient("bob@quillmere.test");
}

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
             s.spfState_.result = 3;
             s.spfState_.mechanism = "-all";
             s.senderIdState_.result = 2;
             s.EvaluatedBits = kPtrLookup;
         },
         EmptySessionLines()},
        {"warnings at their caps",
         [](TestSession& s) {
             s.rblHeaderWarning_ = std::string(997, 'h') + "\n\tcut";
             s.rblIpWarning_ = std::string(1200, 'i');
         },
         [] {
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
        params.Set("Stale", "from before");
        session.WriteParameters(params);
        std::string text;
        params.WriteTo(text);
        EXPECT_EQ(text, Lines(c.expected));
    }
}

TEST(SieveQMResetTest, NextConnectionStartsFromTheConstructionValues) {
    using Probe = std::function<std::string(const TestSession&)>;
    const std::pair<const char*, Probe> members[] = {
        {"record",
         [](const TestSession& s) { return s.Record().mailfrom + s.Record().ip + std::to_string(s.Record().logid); }},
        {"client address", [](const TestSession& s) { return std::to_string(s.clientAddress_); }},
        {"headers", [](const TestSession& s) { return std::to_string(s.headers_.Headers().size()); }},
        {"bit sets",
         [](const TestSession& s) {
             return std::to_string(s.EvaluatedBits) + "/" + std::to_string(s.LookupErrorBits) + "/" +
                    std::to_string(s.ResultBits) + "/" + std::to_string(s.ListCheckedBits) + "/" +
                    std::to_string(s.ListMatchedBits) + "/" + std::to_string(s.LastDnsStatus);
         }},
        {"lookup texts",
         [](const TestSession& s) {
             return s.Helo + s.PTRHostName + s.PtrLookupResult + s.HeloLookupResult + s.MailLookupResult +
                    std::to_string(s.mxHosts_.size() + s.ptrNames_.size());
         }},
        {"SPF states",
         [](const TestSession& s) {
             return std::to_string(s.spfState_.result) + s.spfState_.mechanism + s.spfState_.qualifier +
                    std::to_string(s.senderIdState_.result) + s.senderIdState_.error + s.SIDFDetails +
                    (s.currentSpfState_ == &s.spfState_ ? "spf" : "other") + std::to_string(s.spfDepth_) +
                    (s.spfDone_ ? "done" : "");
         }},
        {"DK and DKIM",
         [](const TestSession& s) {
             return std::to_string(s.dk_.status) + s.dk_.result + s.dk_.details + (s.DKApproved ? "a" : "") +
                    (s.DKIMApproved ? "b" : "") + s.DKIMResult + s.DKIMDetails + std::to_string(s.dkim_.overallCode);
         }},
        {"signing",
         [](const TestSession& s) { return std::to_string(s.dkSign_ + s.dkimSign_ + s.vbrSign_) + s.DKSignSelector; }},
        {"sender",
         [](const TestSession& s) {
             return std::to_string(s.senderDomainRecord_.id + s.senderUserRecord_.id) + s.ActualFrom +
                    std::to_string(s.FromIsLocal);
         }},
        {"warnings", [](const TestSession& s) { return s.rblHeaderWarning_ + s.rblIpWarning_; }},
        {"VBR and identities",
         [](const TestSession& s) { return s.VBRResult + s.VBRHosts + std::to_string(s.verifiedIdentities_.size()); }},
        {"outbreak",
         [](const TestSession& s) { return s.outbreak_.reference + std::to_string(s.outbreak_.spamClass); }},
        {"virus scan result", [](const TestSession& s) { return std::to_string(s.virusScanResult_); }},
        {"counters",
         [](const TestSession& s) {
             return std::to_string(s.RecipientCount) + "/" + std::to_string(s.alert_count) + "/" +
                    std::to_string(s.hopCount_) + "/" + std::to_string(s.LocalPort);
         }},
        {"authentication and BATV", [](const TestSession& s) { return s.AuthenticatedUser + s.BATVResult; }},
        {"action recorder",
         [](const TestSession& s) { return std::to_string(const_cast<TestSession&>(s).Recorder().Entries().size()); }},
    };
    const TestSession fresh;
    TestSession session;
    FillSession(session);
    for (const auto& [name, probe] : members) EXPECT_NE(probe(session), probe(fresh)) << name << " was not filled";
    session.ResetScreening();
    for (const auto& [name, probe] : members) EXPECT_EQ(probe(session), probe(fresh)) << name;
    EXPECT_EQ(fresh.virusScanResult_, CSieveQM::kNoVirusScan);
    EXPECT_EQ(fresh.dk_.status, -1);
    EXPECT_EQ(fresh.spfState_.qualifier, '?');
}

TEST(SieveQMListTest, MasksReadTheirKindsBits) {
    struct Case {
        uint32_t matched;
        int kinds;
        bool white, black;
    } cases[] = {
        {0, 15, false, false},
        {0x1, kListClientAddress, true, false},
        {0x8, kListClientAddress, true, false},
        {0x1, kListClientHost, false, false},
        {0x10, kListClientHost, true, false},
        {0x2 << 12, kListClientHost, false, true},
        {0x200, kListMailFrom, true, false},
        {0x100 << 12, kListMailFrom, false, true},
        {0x80 << 12, kListFromHeader, false, false},
        {0x20, kListFromHeader, true, false},
        {0x40 << 12, kListFromHeader | kListClientAddress, false, true},
        {0x4 | (0x1 << 12), kListFromHeader | kListClientAddress, true, true},
        {0x4, kListMailFrom | kListClientHost, false, false},
    };
    for (const Case& c : cases) {
        TestSession session;
        session.ListMatchedBits = c.matched;
        EXPECT_EQ(session.IsWhitelisted(c.kinds), c.white) << std::hex << c.matched << " kinds " << c.kinds;
        EXPECT_EQ(session.IsBlacklisted(c.kinds), c.black) << std::hex << c.matched << " kinds " << c.kinds;
    }
}

TEST(SieveQMMessageObjectTest, AFailedLoadStaysFailedUntilReleased) {
    qmtest::TempDir dir("qmsieveqm");
    const std::string path = (dir.Path() / "message.eml").string();
    TestSession session;
    session.Record().messageFile = path;
    EXPECT_FALSE(session.LoadMessageObject());
    // The file appearing later changes nothing for this message.
    dir.WriteFile("message.eml", "From: a@sender.test\r\nSubject: loaded\r\n\r\nbody\r\n");
    EXPECT_FALSE(session.LoadMessageObject());
    EXPECT_EQ(session.MessageObject(), nullptr);
    session.ReleaseMessageObject();
    ASSERT_TRUE(session.LoadMessageObject());
    CMimeMessage* loaded = session.MessageObject();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->Subject(), "loaded");
    EXPECT_TRUE(session.LoadMessageObject());
    EXPECT_EQ(session.MessageObject(), loaded); // loaded once
    session.ReleaseMessageObject();
    EXPECT_EQ(session.MessageObject(), nullptr);
}

TEST(SieveQMVerificationTest, SourceBecomesTheServerOfTheCheck) {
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
    TestSession plain;
    EXPECT_FALSE(plain.VerifyAtVerificationSource(source, "bob@quillmere.test"));
    bool error = true;
    std::string errorText;
    EXPECT_FALSE(
        plain.VerifyByCallback("quillmere.test", {}, 0, DomainRecord(), "bob@quillmere.test", 1, error, errorText));
    EXPECT_TRUE(error);
    EXPECT_FALSE(plain.CheckWithSpamd());
}

TEST(SieveQMSpamdTextTest, PreparedAsTheDaemonGetsIt) {
    qmtest::HeloDomainSetting by("gw.quillmere.test");
    const std::string plain = "From: a@sender.test\r\nSubject: hi\r\n\r\nbody\r\n";
    const std::string longName(65536, 'h');
    const std::string longSender = std::string(65536, 's') + "@sender.test";
    struct Case {
        const char* label;
        std::string message;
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
        session.Record().fromdomain = "sender.test";
        session.Helo = c.helo;
        session.PTRHostName = c.ptr;
        size_t length = 0;
        auto text = session.PrepareSpamdMessage(int64_t(c.message.size()) + c.limitOver, length);
        if (c.received.empty()) {
            EXPECT_FALSE(text.has_value());
            EXPECT_EQ(length, c.message.size());
            continue;
        }
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(length, text->size());
        const std::string front = "Return-Path: <" + c.sender + ">\r\n" + c.received + "; ";
        ASSERT_EQ(text->compare(0, front.size(), front), 0) << text->substr(0, 200);
        const size_t lineEnd = text->find("\r\n", front.size());
        ASSERT_NE(lineEnd, std::string::npos);
        EXPECT_EQ(text->substr(lineEnd + 2), c.body);
    }
    TestSession missing;
    missing.Record().messageFile = "/nonexistent/message.eml";
    size_t length = 7;
    EXPECT_FALSE(missing.PrepareSpamdMessage(1000, length).has_value());
}

} // namespace
