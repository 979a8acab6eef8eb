// SPF evaluation against the in-tree DNS responder: mechanisms, include and
// redirect, the lookup limits, DNS failures and bad records.
#include "screening/dns/Spf.h"
#include "screening/tests/DnsCheckFixture.h"

#include <functional>

namespace {

using qmtest::DnsTestSession;
using qmtest::TestDnsServer;
using Reply = TestDnsServer::Reply;
using ZoneFill = std::function<void(TestDnsServer&)>;

using namespace qmtest::zone;
constexpr const char* kReverse = kClientReverse;

// The SPF check of the sender's domain about to run, after a greeting with `helo`.
ScreeningState SpfCheckOf(const std::string& sender, const std::string& helo = "") {
    // Only the HELO name and the domain are filled in here; the sender itself goes in through the
    // session's SetSender, so callers do both with the same address. The domain starts after the
    // last '@', so "%{d}@d.example" gives d.example. Without an '@', rfind answers npos, npos + 1
    // wraps to 0, and the whole text becomes the domain.
    ScreeningState state;
    state.envelope.Helo = helo;
    state.spf.domain = sender.substr(sender.rfind('@') + 1);
    return state;
}

// One table row: the zone to publish and the state expected after the check. The trailing members
// have defaults so that a row can stop after the result.
struct SpfCase {
    const char* label;
    ZoneFill zone;
    int result;
    // Compared even when left out: a row without a text demands that the state's error is empty.
    const char* error = "";     // the state's error text
    const char* mechanism = ""; // when not empty: the state's mechanism
    // An upper bound, not an exact count. It includes the question for the policy record itself.
    int maxQueries = 0;         // when not 0: the most questions the server may see
};

// Runs table rows against a loopback DNS server. Each row gets its own server, so records and
// question counts can't leak into the next. Tests that look at the log or the identities
// afterwards pass in a session of their own; the others let Run make one.
class SpfEvaluationTest : public qmtest::DnsCheckTest {
protected:
    // Expects a session whose state and sender are already set. It publishes the zone, runs the
    // check and compares the outcome, leaving the session to the caller for further checks.
    static void Run(const SpfCase& c, DnsTestSession& session) {
        // The rows share the same EXPECT lines, so only the label tells which one failed.
        SCOPED_TRACE(c.label);
        TestDnsServer server;
        // The zone is complete before the server starts, so no question can meet a half-filled
        // one.
        c.zone(server);
        server.Start();
        // Declared after the server and therefore destroyed before it: the redirection to this
        // port ends while the server still exists.
        qmtest::UseDnsServer use(server.Port());
        session.RunSpfOrSenderIdCheck();
        EXPECT_EQ(session.state_.spf.spfState.result, c.result) << session.Log();
        EXPECT_EQ(session.state_.spf.spfState.resultName, SpfResultName(c.result));
        EXPECT_EQ(session.state_.spf.spfState.error, c.error);
        if (*c.mechanism) {
            EXPECT_EQ(session.state_.spf.spfState.mechanism, c.mechanism);
        }
        if (c.maxQueries) {
            EXPECT_LE(server.Queries(), c.maxQueries);
        }
    }
    static void Run(const SpfCase& c) {
        DnsTestSession session;
        session.state_ = SpfCheckOf("user@d.example", "helo.example");
        session.SetSender("user@d.example");
        Run(c, session);
    }
};

TEST_F(SpfEvaluationTest, Mechanisms) {
    const SpfCase cases[] = {
        {"-all", [](auto& s) { Spf(s, "d.example", "v=spf1 -all"); }, kSpfFail, "", "-all"},
        {"version and a blank", [](auto& s) { Spf(s, "d.example", "v=spf1 "); }, kSpfNeutral},
        {"no record", [](auto& s) { Spf(s, "x.example", "v=spf1 -all"); }, kSpfNone, "; no SPF record in DNS"},
        {"version run together with a term is no record", [](auto& s) { Spf(s, "d.example", "v=spf1-all"); }, kSpfNone,
         "; no SPF record in DNS"},
        {"v=spf1 alone is no record", [](auto& s) { Spf(s, "d.example", "v=spf1"); }, kSpfNone,
         "; no SPF record in DNS"},
        {"ip4 network", [](auto& s) { Spf(s, "d.example", "v=spf1 ip4:192.0.2.0/24 -all"); }, kSpfPass, "",
         "+ip4:192.0.2.0/24"},
        {"ip4 other address", [](auto& s) { Spf(s, "d.example", "v=spf1 ip4:192.0.2.4 ~all"); }, kSpfSoftfail},
        {"ip6 never holds the client, evaluation goes on",
         [](auto& s) { Spf(s, "d.example", "v=spf1 ip6:2001:db8::/32 ip4:192.0.2.3 -all"); }, kSpfPass},
        {"a",
         [](auto& s) {
             // The matching address comes second, so the whole answer has to be compared, not just
             // its first record.
             Spf(s, "d.example", "v=spf1 a -all");
             Addr(s, "d.example", {"192.0.2.9", "192.0.2.3"});
         },
         kSpfPass},
        {"upper-case A is the a mechanism",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 A -all");
             Addr(s, "d.example", {"192.0.2.3"});
         },
         kSpfPass},
        {"a with a prefix length",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 a/24 -all");
             Addr(s, "d.example", {"192.0.2.200"});
         },
         kSpfPass},
        {"a without the prefix length does not match the network",
         [](auto& s) {
             // The same address as in the case before, but now all 32 bits count: 200 is not 3,
             // and -all decides.
             Spf(s, "d.example", "v=spf1 a -all");
             Addr(s, "d.example", {"192.0.2.200"});
         },
         kSpfFail},
        {"a: other domain with prefix and IPv6 length",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 a:o.example/30//64 -all");
             Addr(s, "o.example", {"192.0.2.1"});
         },
         kSpfPass},
        {"a through a CNAME",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 a:alias.example -all");
             Cname(s, "alias.example", "host.example");
             Addr(s, "host.example", {"192.0.2.3"});
         },
         kSpfPass},
        {"mx",
         [](auto& s) {
             // The first host's address does not match, so the search has to go on to the second
             // host.
             Spf(s, "d.example", "v=spf1 mx -all");
             Mx(s, "d.example", {"mx1.example", "mx2.example"});
             Addr(s, "mx1.example", {"192.0.2.1"});
             Addr(s, "mx2.example", {"192.0.2.3"});
         },
         kSpfPass},
        {"mx: with a prefix length",
         [](auto& s) {
             // The ? qualifier turns the match into neutral. A miss would fall through to -all and
             // give fail, so neutral shows that the mechanism did match.
             Spf(s, "d.example", "v=spf1 ?mx:m.example/24 -all");
             Mx(s, "m.example", {"mx1.example"});
             Addr(s, "mx1.example", {"192.0.2.99"});
         },
         kSpfNeutral},
        {"ptr",
         [](auto& s) {
             // other.test lies outside d.example and must be passed over, not end the search.
             // mail.d.example is inside and its address leads back to the client.
             Spf(s, "d.example", "v=spf1 ptr -all");
             Ptr(s, kReverse, {"other.test", "mail.d.example"});
             Addr(s, "mail.d.example", {"192.0.2.3"});
         },
         kSpfPass},
        {"ptr name not resolving back",
         [](auto& s) {
             // The name is in the right domain but resolves to 192.0.2.4. A PTR record alone
             // proves nothing, because the owner of the address writes it.
             Spf(s, "d.example", "v=spf1 ptr:d.example -all");
             Ptr(s, kReverse, {"mail.d.example"});
             Addr(s, "mail.d.example", {"192.0.2.4"});
         },
         kSpfFail},
        {"exists with macros",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 exists:%{ir}.%{l}.e.example -all");
             Addr(s, "3.2.0.192.user.e.example", {"127.0.0.2"});
         },
         kSpfPass},
        {"include pass",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 include:i.example -all");
             Spf(s, "i.example", "v=spf1 ip4:192.0.2.3 -all");
         },
         kSpfPass},
        {"include fail goes on",
         [](auto& s) {
             // A fail inside an include only means that the include did not match. The outer ~all
             // then gives softfail; passing the inner result on would give fail.
             Spf(s, "d.example", "v=spf1 include:i.example ~all");
             Spf(s, "i.example", "v=spf1 -all");
         },
         kSpfSoftfail},
        {"bare a after include uses the outer domain",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 include:i.example a -all");
             Spf(s, "i.example", "v=spf1 -all");
             Addr(s, "d.example", {"192.0.2.3"});
             Addr(s, "i.example", {"192.0.2.77"});
         },
         kSpfPass},
        {"include of a domain without a record ends, redirect left",
         [](auto& s) {
             // Both the outer -all and the redirect target would give fail, so neutral shows that
             // neither was reached.
             Spf(s, "d.example", "v=spf1 redirect=r.example include:none.example -all");
             Spf(s, "r.example", "v=spf1 -all");
         },
         kSpfNeutral},
        {"redirect",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 ip4:192.0.2.99 redirect=r.example");
             Spf(s, "r.example", "v=spf1 ~all");
         },
         kSpfSoftfail},
        {"exp is kept, not fetched", [](auto& s) { Spf(s, "d.example", "v=spf1 exp=why.%{d} -all"); }, kSpfFail},
        {"unknown modifier skipped", [](auto& s) { Spf(s, "d.example", "v=spf1 ra=postmaster -all"); }, kSpfFail},
        {"unknown mechanism ends neutral", [](auto& s) { Spf(s, "d.example", "v=spf1 foo -all"); }, kSpfNeutral, "",
         "+foo"},
        {"record split inside a term",
         [](auto& s) {
             // The strings of a TXT record are joined with nothing between them: "192.0" and
             // ".2.3" become 192.0.2.3. A blank at the seam would break the address.
             Txt(s, "d.example", {"v=spf1 ip4:192.0", ".2.3 -all"});
         },
         kSpfPass},
        {"spf2.0/mfrom over spf1",
         [](auto& s) {
             // Both records sit in one answer at the same name, so the reply is built by hand.
             // Taking the v=spf1 record would give fail.
             Reply r;
             r.answers = {TestDnsServer::Txt({"v=spf1 -all"}), TestDnsServer::Txt({"spf2.0/mfrom +all"})};
             s.Add("d.example", qm::kDnsTypeTxt, r);
         },
         kSpfPass},
        {"non-ASCII terms", [](auto& s) { Spf(s, "d.example", "v=spf1 \xff\xfe a:\xc3\xa9.example -all"); },
         kSpfNeutral},
    };
    for (const SpfCase& c : cases) Run(c);
}

// A DNS failure must show as an error and not pass for "no match", which would let a later term
// decide. A broken limit gives kSpfUnknown with its own error text.
TEST_F(SpfEvaluationTest, FailuresAndLimits) {
    std::vector<SpfCase> cases = {
        {"SERVFAIL on the policy record", [](auto& s) { Fail(s, "d.example", qm::kDnsTypeTxt); }, kSpfError},
        {"SERVFAIL in a mechanism",
         [](auto& s) {
             // If the failure counted as a miss, -all would turn a passing DNS problem into a
             // fail.
             Spf(s, "d.example", "v=spf1 a:f.example -all");
             Fail(s, "f.example", qm::kDnsTypeA);
         },
         kSpfError},
        {"SERVFAIL in an include",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 include:f.example -all");
             Fail(s, "f.example", qm::kDnsTypeTxt);
         },
         kSpfError},
        {"a redirect after a failure does not hide it",
         [](auto& s) {
             // The redirect stands first in the record, and its target would give pass. The
             // failing mx must still decide the result.
             Spf(s, "d.example", "v=spf1 redirect=r.example mx:f.example -all");
             Spf(s, "r.example", "v=spf1 +all");
             Fail(s, "f.example", qm::kDnsTypeMx);
         },
         kSpfError},
        {"SERVFAIL on the redirect target",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 redirect=f.example");
             Fail(s, "f.example", qm::kDnsTypeTxt);
         },
         kSpfError},
        {"SERVFAIL validating a ptr name",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 ptr -all");
             Ptr(s, kReverse, {"mail.d.example"});
             Fail(s, "mail.d.example", qm::kDnsTypeA);
         },
         kSpfError},
        {"five nested includes",
         [](auto& s) {
             // Builds the chain d, n1, n2 up to n5, whose record includes n6. There is no record
             // for n6, so a missing depth limit would show as another result.
             for (int i = 0; i < 6; ++i)
                 Spf(s, (i ? "n" + std::to_string(i) : std::string("d")) + ".example",
                     "v=spf1 include:n" + std::to_string(i + 1) + ".example -all");
         },
         kSpfUnknown, "; more than 5 loops"},
        {"an include loop",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 include:l.example -all");
             Spf(s, "l.example", "v=spf1 include:d.example -all");
         },
         kSpfUnknown, "; more than 5 loops"},
        {"a redirect loop", [](auto& s) { Spf(s, "d.example", "v=spf1 redirect=d.example"); }, kSpfUnknown,
         "; more than 5 loops"},
        {"three void lookups",
         [](auto& s) {
             // v1 exists without an A record, while v2 and v3 are not in the zone at all; both
             // sorts count as void. The third breaks the limit before +all is reached. Four
             // questions suffice: the policy and one per term.
             Spf(s, "d.example", "v=spf1 a:v1.example exists:v2.example mx:v3.example +all");
             NoData(s, "v1.example", qm::kDnsTypeA);
         },
         kSpfUnknown, "; more than 2 void lookups", "", 4},
        {"two void lookups are allowed",
         [](auto& s) { Spf(s, "d.example", "v=spf1 a:v1.example exists:v2.example +all"); }, kSpfPass},
        {"a CNAME loop",
         [](auto& s) {
             // The loop has to end as a plain miss, neither an error nor an endless chase, so that
             // -all decides.
             Spf(s, "d.example", "v=spf1 a:c1.example -all");
             Cname(s, "c1.example", "c2.example");
             Cname(s, "c2.example", "c1.example");
         },
         kSpfFail},
        {"a 64-character label",
         [](auto& s) { Spf(s, "d.example", "v=spf1 a:" + std::string(64, 'x') + ".example -all"); },
         kSpfFail}, // a name that cannot be asked for matches nothing
    };
    // Eleven DNS-querying terms: the eleventh is refused before it asks.
    SpfCase includes{"eleven includes",
                     [](auto& s) {
                         std::string record = "v=spf1";
                         // Each included policy fails, so evaluation moves on to the next include.
                         // With the question for d.example, ten includes make 11 questions; a
                         // twelfth would mean that the eleventh include was asked for.
                         for (int i = 1; i <= 11; ++i) {
                             record += " include:i" + std::to_string(i) + ".example";
                             Spf(s, "i" + std::to_string(i) + ".example", "v=spf1 -all");
                         }
                         // Without the limit, +all would make this a pass.
                         Spf(s, "d.example", record + " +all");
                     },
                     kSpfUnknown,
                     "; more than 10 DNS lookups",
                     "",
                     11};
    cases.push_back(includes);
    SpfCase mx{"an mx of eleven hosts",
               [](auto& s) {
                   // Two questions are allowed, the policy and the MX record. The list of eleven
                   // is thus refused as a whole, before any host address is asked for.
                   Spf(s, "d.example", "v=spf1 mx +all");
                   std::vector<std::string> hosts;
                   for (int i = 1; i <= 11; ++i) hosts.push_back("mx" + std::to_string(i) + ".example");
                   Mx(s, "d.example", hosts);
               },
               kSpfUnknown,
               "; more than 10 MX names",
               "",
               2};
    cases.push_back(mx);
    for (const SpfCase& c : cases) Run(c);
}

// Uses the Run that takes a session, because the log and the verified identities are examined
// after the check.
TEST_F(SpfEvaluationTest, LogLinesAndIdentities) {
    DnsTestSession session;
    session.state_ = SpfCheckOf("user@d.example");
    session.SetSender("user@d.example");
    Run({"-all logs", [](auto& s) { Spf(s, "d.example", "v=spf1 -all"); }, kSpfFail}, session);
    const std::string log = session.Log();
    EXPECT_TRUE(session.Logged("Performing SPF lookup (d.example / 192.0.2.3)")) << log;
    EXPECT_TRUE(session.Logged("*  Policy: v=spf1 -all"));
    EXPECT_TRUE(session.Logged("*  Evaluating -all: match"));
    // Searches again from just behind the first hit: the policy line may appear only once. The
    // Policy check above makes sure that there is a first hit.
    EXPECT_EQ(session.Log().find("Policy", session.Log().find("Policy") + 1), std::string::npos);
    // The version is part of the record but not a term, so it must not show up as an evaluated
    // mechanism.
    EXPECT_EQ(log.find("Evaluating v=spf1"), std::string::npos);
    EXPECT_TRUE(session.Logged("Result: fail"));
    EXPECT_TRUE(session.state_.signatures.verifiedIdentities.empty());

    // A second session, so that the log and identities of the failed check don't mix with these.
    DnsTestSession passing;
    passing.state_ = SpfCheckOf("user@d.example");
    passing.SetSender("user@d.example");
    Run({"include pass",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 include:i.example -all");
             Spf(s, "i.example", "v=spf1 +all");
         },
         kSpfPass},
        passing);
    using Identity = std::pair<std::string, std::string>;
    // The order matters: the include finishes before the policy that contains it, so i.example is
    // entered before d.example.
    EXPECT_EQ(passing.state_.signatures.verifiedIdentities,
              (std::vector<Identity>{{"SPF", "i.example"}, {"SPF", "d.example"}}));
}

// Answers over 512 bytes, which come by TCP from the python3-dnslib responder.
TEST_F(SpfEvaluationTest, LargeAnswers) {
    std::string ptrs;
    // Lists h1.d.example to h11.d.example as JSON objects; the comma goes before each entry but
    // the first.
    for (int i = 1; i <= 11; ++i)
        ptrs += std::string(i > 1 ? ", " : "") + R"({"PTR": "h)" + std::to_string(i) + R"(.d.example"})";
    const std::string padded = "ip4:198.51.100.1" + std::string(220, ' ');
    const std::string zone = R"({
        "d.example": [{"TXT": "v=spf1 ptr -all"}],
        "big.example": [{"TXT": ["v=spf1 ", ")" +
                             padded + R"(", ")" + padded + R"(", ")" + padded + R"(", "+all"]}],
        "3.2.0.192.in-addr.arpa": [)" +
                             ptrs + R"(],
        "h11.d.example": [{"A": "192.0.2.3"}]
    })";
    qmtest::ZoneResponder responder(zone);
    // Port 0 means that the responder did not come up. Stop here with its output, as the cases
    // below would only fail for the wrong reason.
    ASSERT_NE(responder.Port(), 0) << responder.Output();
    qmtest::UseDnsServer use(responder.Port());
    struct Case {
        const char* label;
        const char* domain;
        int result;
    } cases[] = {
        // Names past the tenth are not looked at: h11 would match.
        {"a ptr of eleven names looks at ten", "d.example", kSpfFail},
        // The record is cut to 512 characters, so +all is gone.
        {"a record over 512 characters", "big.example", kSpfNeutral},
    };
    // Both domains are in the one zone, so the responder is started once and only the session is
    // new. In the ptr case h1 to h10 have no address; the expected fail also requires that these
    // misses don't end in the void lookup error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DnsTestSession session;
        session.state_ = SpfCheckOf(std::string("user@") + c.domain);
        session.SetSender(std::string("user@") + c.domain);
        session.RunSpfOrSenderIdCheck();
        EXPECT_EQ(session.state_.spf.spfState.result, c.result) << session.Log();
        if (std::string(c.domain) == "big.example") {
            EXPECT_EQ(session.state_.spf.spfState.record.size(), 512u);
        }
    }
}

// Three domains that can't have a policy: a label of 64 characters where DNS allows 63, an empty
// label, and a single label. The result is none, not an error.
TEST_F(SpfEvaluationTest, MalformedSenderDomainHasNoPolicy) {
    for (const std::string& domain :
         {std::string(64, 'x') + ".example", std::string("a..example"), std::string("localhost")}) {
        SCOPED_TRACE(domain);
        TestDnsServer server;
        // Started with an empty zone, only to count questions: the domain must be turned down
        // before anything is sent.
        server.Start();
        qmtest::UseDnsServer use(server.Port());
        DnsTestSession session;
        session.state_ = SpfCheckOf("user@" + domain);
        session.SetSender("user@" + domain);
        session.RunSpfOrSenderIdCheck();
        EXPECT_EQ(session.state_.spf.spfState.result, kSpfNone);
        EXPECT_EQ(server.Queries(), 0);
    }
}

// With no client address there is nothing to compare, so the check ends before any lookup; that is
// why no DNS server is set up here.
TEST_F(SpfEvaluationTest, UnknownClientIsNotEvaluated) {
    DnsTestSession session("0.0.0.0");
    session.state_ = SpfCheckOf("user@d.example");
    session.SetSender("user@d.example");
    session.RunSpfOrSenderIdCheck();
    EXPECT_EQ(session.state_.spf.spfState.result, kSpfNotEvaluated);
    EXPECT_TRUE(session.Logged("Client address unknown (0.0.0.0): SPF skipped")) << session.Log();
}

TEST_F(SpfEvaluationTest, InsertedTextIsNotExpandedAgain) {
    TestDnsServer server;
    Spf(server, "d.example", "v=spf1 exists:%{l}.e.example -all");
    server.Start();
    qmtest::UseDnsServer use(server.Port());
    DnsTestSession session;
    // The local part itself looks like a macro. The domain is still d.example, since the text is
    // split at the last '@'.
    session.state_ = SpfCheckOf("%{d}@d.example");
    session.SetSender("%{d}@d.example");
    session.RunSpfOrSenderIdCheck();
    // The inserted %{d} has to stay as it is. A second expansion would give d.example.e.example
    // and let the sender choose part of the name.
    EXPECT_EQ(session.lastName, "%{d}.e.example");
    // The zone holds nothing at that name, so exists misses and -all decides.
    EXPECT_EQ(session.state_.spf.spfState.result, kSpfFail);
}

} // namespace
