// The PTR, HELO and MAIL lookups and the lookup test that runs them,
// against the in-tree DNS responder (a silent one for time-outs).
#include "screening/tests/DnsCheckFixture.h"

#include <functional>

namespace {

using qmtest::DnsTestSession;
using qmtest::TestDnsServer;
using Reply = TestDnsServer::Reply;

using namespace qmtest::zone;

void Ptr(TestDnsServer& s, const std::vector<std::string>& names) { qmtest::zone::Ptr(s, kClientReverse, names); }

// Scoped, because Ptr and Helo are also functions in this namespace.
enum class Check { Ptr, Helo, Mail };

// The starting states of the lookups: the client greeted with `name`.
ScreeningState Helo(const std::string& name) {
    ScreeningState state;
    state.envelope.Helo = name;
    return state;
}
// helo.example has no records until a case adds them, so with an empty zone the HELO name does not
// exist.
ScreeningState Greeted() { return Helo("helo.example"); }

// An SPF ptr query left the name validated, and the client greeted with it.
ScreeningState ValidatedPtrName(const std::string& name) {
    ScreeningState state = Helo(name);
    // EvaluatedBits stays as constructed: the name counts as validated although LookupPtr never
    // ran. The HELO case that starts here expects a question all the same.
    state.lookups.PTRHostName = name;
    state.lookups.ptrNameValidated = true;
    return state;
}

// FromIsLocal survives the SetSender call in Run, which writes only the sender's address, local
// part and domain.
ScreeningState LocalSender() {
    ScreeningState state = Greeted();
    state.envelope.FromIsLocal = true;
    return state;
}

// The client greeted with a name whose address the HELO lookup verified.
ScreeningState VerifiedHelo(const std::string& name, const std::string& address) {
    ScreeningState state = Helo(name);
    // Set by hand instead of running LookupHelo, so a case's question count holds only what the
    // MAIL lookup asks.
    state.lookups.heloAddress = address;
    return state;
}

// One row of a table, initialized by position. A row that sets silentServer therefore has to spell
// out queries first, as in "-1, true".
struct LookupCase {
    const char* label;
    Check check;
    // Null leaves the server's table empty; Run then skips the call.
    std::function<void(TestDnsServer&)> zone;
    ScreeningState start;
    std::function<void(DnsTestSession&)> before; // steps before the check
    // Compared for equality after masking, so a bit of the group that is missing here must not be
    // set by the lookup.
    FindingSet resultBits; // within the check's group
    // Tells a lookup that could not be answered (SERVFAIL, time-out) from one that was answered
    // with no; both can leave resultBits empty.
    bool error;
    // Must equal the check's result text exactly; the PTR lookup leaves it empty on an error,
    // while HELO and MAIL write a temperror.
    const char* text;
    // Counts everything the server was asked in the case, questions caused by `before` included.
    int queries = -1; // when not -1: the questions the server must see
    bool silentServer = false;
};

class DnsLookupsTest : public qmtest::DnsCheckTest {
protected:
    // Gives each case its own server and session, so neither answers nor counts pass from one row
    // to the next. The check picks the lookup to call, the bits that belong to it and the text to
    // compare.
    static void Run(const LookupCase& c) {
        SCOPED_TRACE(c.label);
        TestDnsServer server;
        if (c.zone) c.zone(server);
        // A silent server is never started, yet the resolver is still pointed at its port, so the
        // lookup runs into its time-out.
        if (!c.silentServer) server.Start();
        // Declared after the server and so destroyed before it: the resolver is set back while the
        // server still exists.
        qmtest::UseDnsServer use(server.Port());
        DnsTestSession session;
        // Replaces the whole state, so it has to precede SetSender; the other way round, the
        // sender's local part and domain would be lost from the envelope.
        session.state_ = c.start;
        session.SetSender("user@sender.example");
        // Runs last of the preparations, so a case can replace the default sender or do another
        // lookup first.
        if (c.before) c.before(session);
        // Masks out the bits of other checks: a HELO case that calls LookupPtr beforehand also has
        // PTR bits set.
        FindingSet group;
        ScreenCheck bit = ScreenCheck::PtrLookup;
        const std::string* text = nullptr;
        switch (c.check) {
            case Check::Ptr:
                session.LookupPtr();
                group = Finding::PtrFound | Finding::PtrValidated;
                bit = ScreenCheck::PtrLookup;
                text = &session.state_.lookups.PtrLookupResult;
                break;
            case Check::Helo:
                session.LookupHelo();
                group = Finding::HeloExists | Finding::HeloMatchesClient;
                bit = ScreenCheck::HeloLookup;
                text = &session.state_.lookups.HeloLookupResult;
                break;
            case Check::Mail:
                session.LookupMail();
                group = Finding::SenderDomainExists | Finding::SenderDomainMatchesClient | Finding::SenderDomainIsHelo;
                bit = ScreenCheck::MailLookup;
                text = &session.state_.lookups.MailLookupResult;
                break;
        }
        // Expected for errors and time-outs too: a failed lookup still counts as evaluated.
        EXPECT_TRUE(session.state_.EvaluatedBits.Has(bit));
        EXPECT_EQ(session.state_.ResultBits & group, c.resultBits) << session.Log();
        EXPECT_EQ(session.state_.LookupErrorBits.Has(bit), c.error);
        EXPECT_EQ(*text, c.text);
        if (c.queries >= 0 && !c.silentServer) {
            EXPECT_EQ(server.Queries(), c.queries);
        }
    }
};

TEST_F(DnsLookupsTest, PtrLookup) {
    const LookupCase cases[] = {
        {"second of two names resolves", Check::Ptr,
         [](auto& s) {
             Ptr(s, {"a.example", "b.example"});
             Addr(s, "a.example", {"192.0.2.9"});
             Addr(s, "b.example", {"192.0.2.3"});
         },
         Greeted(), [](auto&) {}, Finding::PtrFound | Finding::PtrValidated, false,
         "pass dns.ptr=b.example (ip=192.0.2.3)", 3},
        {"no name resolves", Check::Ptr,
         [](auto& s) {
             // A PTR record whose name points elsewhere sets PtrFound alone.
             Ptr(s, {"a.example"});
             Addr(s, "a.example", {"192.0.2.9"});
         },
         Greeted(), nullptr, Finding::PtrFound, false, "hardfail ip=192.0.2.3 (no ptr match)"},
        {"no PTR record", Check::Ptr, nullptr, Greeted(), nullptr, {}, false,
         "hardfail ip=192.0.2.3 (no PTR records found)"},
        {"SERVFAIL",
         Check::Ptr,
         [](auto& s) { Fail(s, "3.2.0.192.in-addr.arpa", qm::kDnsTypePtr); },
         Greeted(),
         nullptr,
         {},
         true,
         ""},
        {"time-out", Check::Ptr, nullptr, Greeted(), nullptr, {}, true, "", -1, true},
    };
    for (const LookupCase& c : cases) Run(c);
}

TEST_F(DnsLookupsTest, PtrHostNames) {
    TestDnsServer server;
    server.Start();
    qmtest::UseDnsServer use(server.Port());
    DnsTestSession session;
    // With no PTR record in the table, the host name falls back to the client's address as text.
    session.LookupPtr();
    EXPECT_EQ(session.state_.lookups.PTRHostName, "192.0.2.3");

    // An unknown client address gets both PTR bits without a lookup.
    DnsTestSession unknown("0.0.0.0");
    unknown.LookupPtr();
    EXPECT_EQ(unknown.state_.ResultBits & (Finding::PtrFound | Finding::PtrValidated),
              Finding::PtrFound | Finding::PtrValidated);
    EXPECT_TRUE(unknown.Logged("Client address unknown (0.0.0.0): PTR Lookup skipped"));
    // The one question is the first session's PTR query; the skipped lookup added none.
    EXPECT_EQ(server.Queries(), 1);
}

TEST_F(DnsLookupsTest, HeloLookup) {
    // Asks for the PTR record and the address of host.example. The case that uses it expects 2
    // questions in all, so the HELO lookup must reuse the validated name and ask nothing itself.
    const auto lookupPtr = [](DnsTestSession& s) { s.LookupPtr(); };
    const auto ptrZone = [](TestDnsServer& s) {
        Ptr(s, {"host.example"});
        Addr(s, "host.example", {"192.0.2.3"});
    };
    // Addresses are judged without DNS, but the two forms differ: another address in brackets sets
    // no bit, while the same address bare still sets HeloExists. The failure text drops the
    // brackets; the pass text keeps them.
    const LookupCase cases[] = {
        {"address literal of the client", Check::Helo, nullptr, Helo("[192.0.2.3]"), nullptr,
         Finding::HeloExists | Finding::HeloMatchesClient, false, "pass smtp.helo=[192.0.2.3] (ip=192.0.2.3)", 0},
        {"address literal of another address",
         Check::Helo,
         nullptr,
         Helo("[192.0.2.4]"),
         nullptr,
         {},
         false,
         "hardfail smtp.helo=192.0.2.4 (does not match 192.0.2.3)",
         0},
        {"the validated PTR name", Check::Helo, ptrZone, Helo("host.example"), lookupPtr, Finding::HeloExists | Finding::HeloMatchesClient,
         false, "pass smtp.helo=host.example (ip=192.0.2.3)", 2},
        {"a name an SPF ptr query left validated is looked up", Check::Helo,
         [](auto& s) { Addr(s, "host.example", {"192.0.2.50"}); },
         ValidatedPtrName("host.example"), nullptr, Finding::HeloExists, false, "hardfail smtp.helo=host.example (does not match 192.0.2.3)", 1},
        {"bare address of the client", Check::Helo, nullptr, Helo("192.0.2.3"), nullptr, Finding::HeloExists | Finding::HeloMatchesClient, false, "pass smtp.helo=192.0.2.3 (ip=192.0.2.3)", 0},
        {"bare other address", Check::Helo, nullptr, Helo("192.0.2.4"), nullptr, Finding::HeloExists, false, "hardfail smtp.helo=192.0.2.4 (does not match 192.0.2.3)", 0},
        {"name of the client", Check::Helo, [](auto& s) { Addr(s, "helo.example", {"192.0.2.3"}); }, Greeted(),
         nullptr, Finding::HeloExists | Finding::HeloMatchesClient, false, "pass smtp.helo=helo.example (ip=192.0.2.3)", 1},
        {"name that does not exist",
         Check::Helo,
         nullptr,
         Greeted(),
         nullptr,
         {},
         false,
         "hardfail smtp.helo=helo.example (does not exist)",
         1},
        {"SERVFAIL",
         Check::Helo,
         [](auto& s) { Fail(s, "helo.example", qm::kDnsTypeA); },
         Greeted(),
         nullptr,
         {},
         true,
         "temperror smtp.helo=helo.example (DNS server failure.)"},
        {"time-out",
         Check::Helo,
         nullptr,
         Greeted(),
         nullptr,
         {},
         true,
         "temperror smtp.helo=helo.example (The DNS query timed out.)",
         -1,
         true},
        {"no HELO", Check::Helo, nullptr, Helo(""), nullptr, {}, false, "", 0},
    };
    for (const LookupCase& c : cases) Run(c);
}

TEST_F(DnsLookupsTest, MailLookup) {
    // A null or local sender gets all three bits with no question. Otherwise the address is asked
    // first, then the MX: a client match still takes 2 questions, a failed address query stops at
    // 1, and a domain equal to the verified HELO name needs 1.
    const LookupCase cases[] = {
        {"null sender", Check::Mail, nullptr, Greeted(), [](auto& s) { s.SetSender(""); },
         Finding::SenderDomainExists | Finding::SenderDomainMatchesClient | Finding::SenderDomainIsHelo, false,
         "pass smtp.mail= (ip=192.0.2.3)", 0},
        {"local sender", Check::Mail, nullptr, LocalSender(), nullptr,
         Finding::SenderDomainExists | Finding::SenderDomainMatchesClient | Finding::SenderDomainIsHelo, false,
         "pass smtp.mail=user@sender.example (ip=192.0.2.3)", 0},
        {"address of the client", Check::Mail, [](auto& s) { Addr(s, "sender.example", {"192.0.2.3"}); },
         Greeted(), nullptr, Finding::SenderDomainExists | Finding::SenderDomainMatchesClient, false,
         "pass smtp.mail=user@sender.example (ip=192.0.2.3)", 2},
        {"MX hosts, no address of the client", Check::Mail,
         [](auto& s) {
             Reply r;
             r.answers.push_back(TestDnsServer::Named(qm::kDnsTypeMx, "mx.sender.example", 10));
             // The host's address travels with the MX answer. It is not the client's, so the
             // domain exists but does not match.
             r.additional.push_back(TestDnsServer::A("192.0.2.77", 300, "mx.sender.example"));
             s.Add("sender.example", qm::kDnsTypeMx, r);
         },
         Greeted(), nullptr, Finding::SenderDomainExists, false, "hardfail smtp.mail=sender.example (does not match 192.0.2.3)"},
        {"domain of the verified HELO name", Check::Mail, nullptr, VerifiedHelo("sender.example", "192.0.2.3"),
         nullptr, Finding::SenderDomainExists | Finding::SenderDomainMatchesClient | Finding::SenderDomainIsHelo, false,
         "pass smtp.mail=user@sender.example (ip=192.0.2.3)", 1},
        {"domain that does not exist",
         Check::Mail,
         nullptr,
         Greeted(),
         nullptr,
         {},
         false,
         "hardfail smtp.mail=sender.example (does not exist)"},
        {"SERVFAIL on the address",
         Check::Mail,
         [](auto& s) { Fail(s, "sender.example", qm::kDnsTypeA); },
         Greeted(),
         nullptr,
         {},
         true,
         "temperror smtp.mail=user@sender.example (DNS server failure.)",
         1},
        {"SERVFAIL on the MX",
         Check::Mail,
         [](auto& s) {
             // The address alone would match the client; the failing MX query still turns the
             // result into an error with no bits.
             Addr(s, "sender.example", {"192.0.2.3"});
             Fail(s, "sender.example", qm::kDnsTypeMx);
         },
         Greeted(),
         nullptr,
         {},
         true,
         "temperror smtp.mail=user@sender.example (DNS server failure.)",
         2},
        {"time-out",
         Check::Mail,
         nullptr,
         Greeted(),
         nullptr,
         {},
         true,
         "temperror smtp.mail=user@sender.example (The DNS query timed out.)",
         -1,
         true},
    };
    for (const LookupCase& c : cases) Run(c);
}

TEST_F(DnsLookupsTest, AnEarlierTransactionsAnswersDoNotCarryOver) {
    TestDnsServer server;
    // Both first names resolve to the client, so a leftover address would make the second names
    // match wrongly.
    Addr(server, "first.example", {"192.0.2.3"});
    Addr(server, "helo1.example", {"192.0.2.3"});
    server.Start();
    qmtest::UseDnsServer use(server.Port());
    DnsTestSession session;
    session.state_ = Helo("helo1.example");
    session.LookupHelo();
    session.SetSender("a@first.example");
    session.LookupMail();
    EXPECT_TRUE(session.state_.ResultBits.Has(Finding::SenderDomainMatchesClient));

    // Only the result bits are cleared by hand. The stored lookup answers stay, and the next
    // lookups must replace them themselves.
    session.state_.ResultBits = {};
    session.SetSender("b@second.example");
    session.LookupMail();
    EXPECT_FALSE(session.state_.ResultBits.HasAny({Finding::SenderDomainExists, Finding::SenderDomainMatchesClient}));
    EXPECT_EQ(session.state_.lookups.MailLookupResult, "hardfail smtp.mail=second.example (does not exist)");

    session.state_.envelope.Helo = "helo2.example";
    session.LookupHelo();
    EXPECT_FALSE(session.state_.ResultBits.HasAny({Finding::HeloExists, Finding::HeloMatchesClient}));
    EXPECT_EQ(session.state_.lookups.HeloLookupResult, "hardfail smtp.helo=helo2.example (does not exist)");
}

// Kind goes into arg1 and word into arg2; a null word gives an empty arg2, since a std::string
// cannot be built from null. Returns the caller's own object.
SieveTest& LookupTest(SieveTest& test, const char* kind, const char* word) {
    return qmtest::RuleTest(test, SieveTestLookup, {kind},
                            word ? std::vector<std::string>{word} : std::vector<std::string>{});
}

TEST_F(DnsLookupsTest, LookupTestWords) {
    TestDnsServer server;
    Ptr(server, {"host.example"});
    Addr(server, "host.example", {"192.0.2.3"});
    // Exists but is not the client, so "resolves" holds for HELO and "resolvestoclient" does not.
    Addr(server, "helo.example", {"192.0.2.8"});
    // Makes "error" the only true word for mail, and ends that check after its address question.
    Fail(server, "sender.example", qm::kDnsTypeA);
    server.Start();
    qmtest::UseDnsServer use(server.Port());
    // Shared by all the words below, so later words of a kind are answered from the first one's
    // lookup.
    DnsTestSession session;
    session.state_ = Greeted();
    session.SetSender("user@sender.example");
    struct Case {
        const char* kind;
        const char* word;
        bool answer;
    } cases[] = {
        {"ptr", "found", true},
        {"ptr", "resolves", true},
        {"ptr", "resolvestoclient", true},
        {"ptr", "error", false},
        {"ptr", "other", false},
        {"helo", "resolves", true},
        {"HELO", "resolvestoclient", false},
        {"helo", "found", false},
        {"helo", "error", false},
        {"mail", "resolves", false},
        {"mail", "error", true},
        {"mail", "resolvestoclient", false},
        {"rblip", "listed", false},
        {"nosuch", "resolves", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.word);
        SieveTest test;
        EXPECT_EQ(session.TestLookup(LookupTest(test, c.kind, c.word)), c.answer);
    }
    // Each check ran once: PTR and its name, HELO, the MAIL address.
    EXPECT_EQ(server.Queries(), 4);
    // No kind and no word: the answer is false.
    SieveTest empty;
    empty.id = SieveTestLookup;
    EXPECT_FALSE(session.TestLookup(empty));
}

} // namespace
