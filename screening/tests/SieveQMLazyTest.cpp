// The checks behind the lazy tests run once per bit group, and again only
// after the SMTP session clears that group; the call-back test takes its MX
// hosts from the MAIL lookup. Names resolve at the in-tree responder, which
// counts the queries.
#include <gtest/gtest.h>

#include "platform/Dns.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/dns/DesIPList.h"
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"

#include <arpa/inet.h>

namespace {

using qmtest::TestDnsServer;

// A session whose call-back verification accepts and is counted.
class CountingSession : public qmtest::DispatchSession {
public:
    // Answers at once without connecting anywhere. seenHosts is overwritten by each call and holds
    // the hosts of the last one, so it is read together with the count.
    bool VerifyByCallback(const std::string&, const std::multimap<uint16_t, std::string>& mxHosts, int64_t,
                          const DomainRecord&, const std::string&, int, bool& error, std::string&) override {
        ++callbacks;
        seenHosts = mxHosts;
        error = false;
        return true;
    }
    int callbacks = 0;
    std::multimap<uint16_t, std::string> seenHosts;
};

// The server is a member, and the test framework builds a new fixture for each test, so every test
// starts with its own records and its own query count.
class SieveQMLazyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }
    void SetUp() override {
        TestDnsServer::Reply mx;
        mx.answers = {TestDnsServer::Named(qm::kDnsTypeMx, "mx.remote.test", 10)};
        server_.Add("remote.test", qm::kDnsTypeMx, mx);
        TestDnsServer::Reply a;
        a.answers = {TestDnsServer::A("192.0.2.60")};
        server_.Add("remote.test", qm::kDnsTypeA, a);
        // bare.test has an address but no MX record, which is the case where the call-back has to
        // fall back to the address of the domain.
        server_.Add("bare.test", qm::kDnsTypeA, a);
        server_.Start();
        qm::SetDnsServer("127.0.0.1", server_.Port());
        qm::SetDnsTimeouts(500, 1);
        // The list is one instance for the whole process. Emptying it keeps entries from other
        // tests from changing the outcome.
        CDesIPList::Instance().Rebuild({});
    }
    void TearDown() override {
        qm::SetDnsServer("", 0);
        qm::SetDnsTimeouts(2000, 2);
    }

    // A client, its greeting, a sender of `domain` and the From header.
    static ScreeningState SenderState(const std::string& domain) {
        ScreeningState state;
        state.envelope.clientAddress = ::inet_addr("192.0.2.10");
        state.envelope.Helo = "helo." + domain;
        state.envelope.senderLocal = "bob";
        state.envelope.senderDomain = domain;
        state.message.headers.AddLine(("From: bob@" + domain + "\r\n").c_str());
        state.message.headers.Flush();
        return state;
    }
    static ScreeningState LocalSenderState(const std::string& domain) {
        ScreeningState state = SenderState(domain);
        state.envelope.FromIsLocal = true;
        return state;
    }
    // Clears the envelope sender alone. The greeting and the From header still name the domain, so
    // lookups for it would remain possible and would be noticed.
    static ScreeningState NullSenderState(const std::string& domain) {
        ScreeningState state = SenderState(domain);
        state.envelope.senderLocal.clear();
        state.envelope.senderDomain.clear();
        return state;
    }
    // Record and state both describe the sender, and the checks may read either, so they are
    // filled with the same domain and address.
    static void Fill(CountingSession& s, const std::string& domain) {
        s.Record().ip = "192.0.2.10";
        s.Record().mailfrom = "bob@" + domain;
        s.Record().fromdomain = domain;
        s.state_ = SenderState(domain);
    }

    TestDnsServer server_;
};

// Each check is evaluated four times: it works the first time, rests the second, rests after a
// foreign group is cleared and works again after its own group is. A check filed under the wrong
// group fails one of the last two steps.
TEST_F(SieveQMLazyTest, EachCheckRunsOncePerGroup) {
    struct Case {
        const char* test;
        CheckSet group; // the group that owns the check
        CheckSet other; // a group that does not
    } cases[] = {
        {R"(lookup "ptr" "found")", kConnectionChecks, kHeloChecks},
        {R"(lookup "helo" "resolves")", kHeloChecks, kEnvelopeChecks},
        {R"(lookup "mail" "resolves")", kEnvelopeChecks, kMessageChecks},
        {R"(lookup "spf" "pass")", kEnvelopeChecks, kHeloChecks},
        {R"(senderid "pass")", kMessageChecks, kEnvelopeChecks},
        {R"(ip "des")", kConnectionChecks, kEnvelopeChecks},
        {R"(cbv)", kEnvelopeChecks, kMessageChecks},
    };
    for (const Case& c : cases) {
        CountingSession s;
        // lazy.test has no records at the responder. That does not matter here, because a query
        // counts as work whatever its answer is.
        Fill(s, "lazy.test");
        // The work a check does: DNS queries, call-backs, the des log line.
        const auto work = [&] { return server_.Queries() + s.callbacks + s.CountLines(1060); };
        // Returns the growth of the total, so work done for earlier steps and earlier cases does
        // not count. The truth of the test is ignored.
        const auto evaluate = [&] {
            const int before = work();
            s.Holds(R"("quillmere")", c.test, 6);
            return work() - before;
        };
        EXPECT_GT(evaluate(), 0) << c.test;
        EXPECT_EQ(evaluate(), 0) << c.test;
        // Evaluated and error bits are cleared as a pair, so that no error mark outlives the
        // result it belongs to.
        s.state_.EvaluatedBits.Clear(c.other);
        s.state_.LookupErrorBits.Clear(c.other);
        EXPECT_EQ(evaluate(), 0) << c.test << ": another group cleared";
        s.state_.EvaluatedBits.Clear(c.group);
        s.state_.LookupErrorBits.Clear(c.group);
        EXPECT_GT(evaluate(), 0) << c.test << ": its group cleared";
    }
}

TEST_F(SieveQMLazyTest, CallbackTakesTheMxHostsOfTheMailLookup) {
    struct Case {
        const char* domain;
        std::multimap<uint16_t, std::string> hosts;
    } cases[] = {
        {"remote.test", {{10, "mx.remote.test"}}},
        {"bare.test", {{0, "192.0.2.60"}}}, // no MX: the domain's address
        {"nowhere.test", {}},
    };
    for (const Case& c : cases) {
        CountingSession s;
        Fill(s, c.domain);
        // Nothing has looked up the sender's domain before this. The cbv test must start the MAIL
        // lookup itself, and the bit checked below shows that it did.
        EXPECT_TRUE(s.Holds(R"("quillmere")", "cbv", 4)) << c.domain;
        EXPECT_EQ(s.callbacks, 1);
        // The key is the MX preference. An address used in place of an MX gets 0, and a domain
        // that does not resolve gives an empty map but is still passed to the call-back.
        EXPECT_EQ(s.seenHosts, c.hosts) << c.domain;
        EXPECT_TRUE(s.state_.EvaluatedBits.Has(ScreenCheck::MailLookup));
    }
    // The null sender and a local sender cause no traffic at all.
    for (const bool local : {false, true}) {
        CountingSession s;
        Fill(s, "remote.test");
        // Replaces the state that Fill has set. For the null sender the address in the record has
        // to be emptied too, or record and state would disagree.
        s.state_ = local ? LocalSenderState("remote.test") : NullSenderState("remote.test");
        if (!local) s.Record().mailfrom.clear();
        const int before = server_.Queries();
        // The test holds without asking anyone, and the "error" form is false: skipping the
        // call-back counts as acceptance and not as a failed check.
        EXPECT_TRUE(s.Holds(R"("quillmere")", "cbv", 4));
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(cbv "error")", 4));
        EXPECT_EQ(server_.Queries(), before);
        EXPECT_EQ(s.callbacks, 0);
    }
}

} // namespace
