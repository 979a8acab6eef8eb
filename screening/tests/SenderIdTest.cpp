// Sender ID over the message's responsible sender, the senderid test's
// words, and the SPF lookup test, against the in-tree DNS responder.
#include "screening/dns/Spf.h"
#include "screening/tests/DnsCheckFixture.h"

#include <vector>

namespace {

using qmtest::DnsTestSession;
using qmtest::TestDnsServer;
using Reply = TestDnsServer::Reply;

// Makes one TXT answer per string, so several policies under one name arrive as separate records
// and not as the pieces of a single one.
void Txt(TestDnsServer& s, const std::string& name, std::vector<std::string> records) {
    Reply r;
    for (const std::string& record : records) r.answers.push_back(TestDnsServer::Txt({record}));
    s.Add(name, qm::kDnsTypeTxt, r);
}

void Headers(DnsTestSession& session, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) session.state_.message.headers.AddLine(line.c_str());
    session.state_.message.headers.Flush();
}

// The policies differ in their qualifier, so a result tells which domain was asked. For
// pra.example it even tells which record was used: the v=spf1 policy would fail the client that
// the spf2.0/pra policy passes.
class SenderIdTest : public qmtest::DnsCheckTest {
protected:
    void SetUp() override {
        Txt(server_, "pra.example", {"v=spf1 -all", "spf2.0/pra ip4:192.0.2.3 -all"});
        Txt(server_, "both.example", {"spf2.0/mfrom,pra ~all"});
        Txt(server_, "mfrom.example", {"spf2.0/mfrom +all"});
        Txt(server_, "resent.example", {"spf2.0/pra +all"});
        Txt(server_, "sender.example", {"spf2.0/pra ?all"});
        // Response code 2 is SERVFAIL, a temporary server failure, which the checks have to report
        // as an error and not as a missing policy.
        Reply fail;
        fail.rcode = 2;
        server_.Add("broken.example", qm::kDnsTypeTxt, fail);
        server_.Start();
        use_ = std::make_unique<qmtest::UseDnsServer>(server_.Port());
    }
    // Declared before use_, so the redirection to this server is taken down before the server
    // itself is destroyed.
    TestDnsServer server_;
    std::unique_ptr<qmtest::UseDnsServer> use_;
};

// The responsible sender is picked in the order Resent-Sender, Resent-From, Sender, From, whatever
// the order of the lines. In the last row three headers compete: Resent-Sender wins, and its
// broken.example gives an error where the other two domains would give a pass.
TEST_F(SenderIdTest, ResponsibleSenderAndScopes) {
    struct Case {
        const char* label;
        std::vector<std::string> headers;
        int result;
        const char* details;
    } cases[] = {
        {"From with spf2.0/pra over v=spf1", {"From: A <a@pra.example>"}, kSpfPass, "header.from=a@pra.example"},
        {"mfrom,pra scope", {"From: b@both.example"}, kSpfSoftfail, "header.from=b@both.example"},
        {"mfrom alone is not for Sender ID", {"From: c@mfrom.example"}, kSpfNone, "header.from=c@mfrom.example"},
        {"Sender before From",
         {"From: a@pra.example", "Sender: s@sender.example"},
         kSpfNeutral,
         "header.sender=s@sender.example"},
        {"Resent-From before Sender",
         {"Sender: s@sender.example", "Resent-From: <r@resent.example>"},
         kSpfPass,
         "header.resent-from=r@resent.example"},
        {"Resent-Sender first",
         {"Resent-From: r@resent.example", "Resent-Sender: \"x\" <x@broken.example>", "From: a@pra.example"},
         kSpfError,
         "header.resent-sender=x@broken.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DnsTestSession session;
        // The envelope sender is unlike the header address in all rows but the one for
        // mfrom.example, and SIDFDetails must name the header address.
        session.SetSender("user@mfrom.example");
        Headers(session, c.headers);
        SieveTest test;
        session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {}));
        EXPECT_EQ(session.state_.spf.senderIdState.result, c.result) << session.Log();
        EXPECT_EQ(session.state_.spf.SIDFDetails, c.details);
        // Sender ID shares the SPF code but keeps its own state: the SPF result must stay
        // untouched and the mode flag must be off again afterwards.
        EXPECT_EQ(session.state_.spf.spfState.result, kSpfNotEvaluated);
        EXPECT_FALSE(session.state_.spf.senderIdMode);
        EXPECT_TRUE(session.state_.EvaluatedBits.Has(ScreenCheck::SenderId));
        EXPECT_TRUE(session.Logged("Performing Sender ID lookup")) << session.Log();
    }
}

// Without a word the test answers whether Sender ID did not fail, so none, neutral and even error
// are true and softfail is false. With a word it is true for that result alone, in either letter
// case, as "PASS" shows.
TEST_F(SenderIdTest, Words) {
    struct Case {
        const char* from;
        int result;
        bool noWord, pass, fail, softfail, error;
    } cases[] = {
        {"a@pra.example", kSpfPass, true, true, false, false, false},
        {"b@both.example", kSpfSoftfail, false, false, false, true, false},
        {"x@broken.example", kSpfError, true, false, false, false, true},
        {"c@mfrom.example", kSpfNone, true, false, false, false, false},
        {"s@sender.example", kSpfNeutral, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        DnsTestSession session;
        Headers(session, {std::string("From: ") + c.from});
        SieveTest test;
        EXPECT_EQ(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {})), c.noWord);
        EXPECT_EQ(session.state_.spf.senderIdState.result, c.result);
        EXPECT_EQ(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {"PASS"})), c.pass);
        EXPECT_EQ(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {"fail"})), c.fail);
        EXPECT_EQ(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {"softfail"})), c.softfail);
        EXPECT_EQ(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {"error"})), c.error);
        EXPECT_EQ(session.state_.ResultBits.Has(Finding::SenderIdNotFailed), c.noWord);
    }
    // The check ran once per session: one policy query each.
    EXPECT_EQ(server_.Queries(), 5);
}

// The pass is stored first, then an unrelated lookup fails in the same session. The word "error"
// must be answered from the stored Sender ID result and not from the session's general DNS error.
TEST_F(SenderIdTest, ErrorWordReadsOnlyTheSenderIdCheck) {
    DnsTestSession session;
    Headers(session, {"From: a@pra.example"});
    SieveTest test;
    EXPECT_TRUE(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {"pass"})));
    session.QueryDns(9, qm::kDnsTypeTxt, "broken.example", 0);
    EXPECT_TRUE(session.IsDnsLookupError());
    EXPECT_FALSE(session.TestSenderId(qmtest::RuleTest(test, SieveTestSenderId, {"error"})));
}

// Here the envelope sender counts, and a policy with the mfrom scope is accepted for it. Without a
// word the answer is false even for a pass; the result is still evaluated and stored.
TEST_F(SenderIdTest, SpfLookupTest) {
    struct Case {
        const char* sender;
        const char* word;
        bool answer;
        int result;
        bool passed;
    } cases[] = {
        {"", "pass", false, kSpfNeutral, false},
        {"u@mfrom.example", nullptr, false, kSpfPass, true},
        {"u@mfrom.example", "pass", true, kSpfPass, true},
        {"u@both.example", "softfail", true, kSpfSoftfail, false},
        {"u@broken.example", "error", true, kSpfError, false},
        {"u@broken.example", "fail", false, kSpfError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " " + (c.word ? c.word : "(no word)"));
        DnsTestSession session;
        session.SetSender(c.sender);
        SieveTest test;
        EXPECT_EQ(session.TestLookup(
                      qmtest::RuleTest(test, SieveTestLookup, {"spf"},
                                       c.word ? std::vector<std::string>{c.word} : std::vector<std::string>{})),
                  c.answer);
        EXPECT_EQ(session.state_.spf.spfState.result, c.result);
        EXPECT_EQ(session.state_.spf.passed, c.passed);
        EXPECT_TRUE(session.state_.EvaluatedBits.Has(ScreenCheck::Spf));
        // A DNS failure is marked apart from the evaluated bit, so a check can be both done and in
        // error.
        EXPECT_EQ(session.state_.LookupErrorBits.Has(ScreenCheck::Spf), c.result == kSpfError);
        if (!*c.sender) {
            EXPECT_TRUE(session.Logged("Null sender: no SPF lookup, result neutral"));
        }
    }
}

} // namespace
