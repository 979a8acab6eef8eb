// What the session's DNS answer handler makes of each kind of answer: the
// in-tree responder for the records, the python3-dnslib responder for the
// ways a server fails.
#include "screening/DnsKinds.h"
#include "screening/tests/DnsCheckFixture.h"

#include <functional>

namespace {

using qmtest::DnsTestSession;
using qmtest::TestDnsServer;
using Reply = TestDnsServer::Reply;

// With an empty owner the record belongs to the name that was asked for; a given owner makes it a
// record of another name, or a later link of an alias chain.
TestDnsServer::Rr Cname(const std::string& target, const std::string& owner = "") {
    TestDnsServer::Rr r = TestDnsServer::Named(qm::kDnsTypeCname, target);
    r.owner = owner;
    return r;
}

// A TXT record under an owner of its own, for cases where the handler must tell it from the name
// asked for or must accept it regardless.
TestDnsServer::Rr TxtOf(const std::string& owner, std::vector<std::string> strings) {
    TestDnsServer::Rr r = TestDnsServer::Txt(std::move(strings));
    r.owner = owner;
    return r;
}

// The DomainKeys check waiting for the key or policy record at `name`.
ScreeningState DomainKeysQuery(const std::string& name) {
    // The name has to be in the state before the query, because the answer is compared with it: a
    // record of another owner is passed over.
    ScreeningState state;
    state.signatures.dk.queryName = name;
    return state;
}

// An SPF or Sender ID evaluation waiting for the record of `domain`.
ScreeningState SpfRecordQuery(const std::string& domain, bool senderIdMode = false) {
    // The mode decides which record versions may be selected, and the domain is the name whose TXT
    // records count.
    ScreeningState state;
    state.spf.senderIdMode = senderIdMode;
    state.spf.domain = domain;
    return state;
}

// An SPF a mechanism waiting for the addresses of `name`.
ScreeningState SpfAddressQuery(const std::string& name) {
    // The name is where the address look-up starts; after an alias chain it must still be this
    // one.
    ScreeningState state;
    state.spf.queryName = name;
    return state;
}

// The kind tells the handler what the answer is for, and the type is what goes out in the
// question. The start state holds what the handler expects to find, and check looks at the session
// once the answer has been handled.
struct AnswerCase {
    const char* label;
    int kind;
    uint16_t type;
    const char* name;
    std::function<void(TestDnsServer&)> zone;
    ScreeningState start;
    std::function<void(const DnsTestSession&)> check;
};

// Gives each case a server of its own, so that a name such as helo.example can have different
// records from case to case. The state is set before the query because the handler reads it, and
// the check can follow directly because QueryDns has dealt with the answer when it returns. The
// resolver override is declared after the server and so ends before it.
void RunAnswerCase(const AnswerCase& c) {
    SCOPED_TRACE(c.label);
    TestDnsServer server;
    if (c.zone) c.zone(server);
    server.Start();
    qmtest::UseDnsServer use(server.Port());
    DnsTestSession session;
    session.state_ = c.start;
    session.QueryDns(c.kind, c.type, c.name, 0);
    c.check(session);
}

class DnsAnswerTest : public qmtest::DnsCheckTest {};

TEST_F(DnsAnswerTest, LookupKindsFillTheirMembers) {
    using namespace dns_kind;
    const AnswerCase cases[] = {
        {"PTR names in order", kPtrNames, qm::kDnsTypePtr, "3.2.0.192.in-addr.arpa",
         [](TestDnsServer& s) {
             s.Add("3.2.0.192.in-addr.arpa", qm::kDnsTypePtr,
                   TestDnsServer::Answer(
                       {TestDnsServer::Named(12, "one.example"), TestDnsServer::Named(12, "two.example")}));
         },
         {},
         [](const DnsTestSession& s) {
             EXPECT_EQ(s.state_.lookups.ptrNames, (std::vector<std::string>{"one.example", "two.example"}));
             EXPECT_TRUE(s.Logged("PTR record 3.2.0.192.in-addr.arpa (ttl 5 min): one.example"));
         }},
        {"PTR name validated by its second address", kPtrNameAddress, qm::kDnsTypeA, "one.example",
         [](TestDnsServer& s) {
             // The client's address comes second, so a handler that looked at the first address
             // alone would fail here.
             s.Add("one.example", 1,
                   TestDnsServer::Answer({TestDnsServer::A("192.0.2.9"), TestDnsServer::A("192.0.2.3")}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_TRUE(s.state_.lookups.ptrNameValidated); }},
        {"PTR name of another address", kPtrNameAddress, qm::kDnsTypeA, "one.example",
         [](TestDnsServer& s) { s.Add("one.example", 1, TestDnsServer::Answer({TestDnsServer::A("192.0.2.9")})); },
         {}, [](const DnsTestSession& s) { EXPECT_FALSE(s.state_.lookups.ptrNameValidated); }},
        {"HELO address: the client's of three, two logged", kHeloAddress, qm::kDnsTypeA, "helo.example",
         [](TestDnsServer& s) {
             s.Add("helo.example", 1,
                   TestDnsServer::Answer(
                       {TestDnsServer::A("192.0.2.1"), TestDnsServer::A("192.0.2.3"), TestDnsServer::A("192.0.2.5")}));
         },
         {},
         [](const DnsTestSession& s) {
             EXPECT_EQ(s.state_.lookups.heloAddress, "192.0.2.3");
             EXPECT_TRUE(s.Logged("A record helo.example (ttl 5 min): 192.0.2.1"));
             EXPECT_TRUE(s.Logged("192.0.2.3"));
             EXPECT_FALSE(s.Logged("192.0.2.5"));
         }},
        {"HELO address: the first when none is the client's", kHeloAddress, qm::kDnsTypeA, "helo.example",
         [](TestDnsServer& s) {
             s.Add("helo.example", 1,
                   TestDnsServer::Answer({TestDnsServer::A("192.0.2.1"), TestDnsServer::A("192.0.2.5")}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_EQ(s.state_.lookups.heloAddress, "192.0.2.1"); }},
        {"HELO address: an extra record of another name does not count", kHeloAddress, qm::kDnsTypeA, "helo.example",
         [](TestDnsServer& s) {
             // The second argument fills the additional section. The client's address there
             // belongs to other.example and must not displace the answer's own 192.0.2.1.
             s.Add("helo.example", 1,
                   TestDnsServer::Answer({TestDnsServer::A("192.0.2.1")},
                                         {TestDnsServer::A("192.0.2.3", 300, "other.example")}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_EQ(s.state_.lookups.heloAddress, "192.0.2.1"); }},
        {"HELO address through a CNAME", kHeloAddress, qm::kDnsTypeA, "alias.example",
         [](TestDnsServer& s) {
             // The address is owned by host.example and not by the name asked for. It counts
             // because the CNAME in the same answer leads to it, unlike an address of an unrelated
             // name.
             s.Add("alias.example", 1,
                   TestDnsServer::Answer({Cname("host.example"), TestDnsServer::A("192.0.2.3", 300, "host.example")}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_EQ(s.state_.lookups.heloAddress, "192.0.2.3"); }},
        {"NODATA with an additional record leaves the HELO address empty", kHeloAddress, qm::kDnsTypeA, "helo.example",
         [](TestDnsServer& s) { s.Add("helo.example", 1, TestDnsServer::Answer({}, {TestDnsServer::A("192.0.2.3")})); },
         {},
         [](const DnsTestSession& s) {
             // An additional record does not turn an empty answer into a found one: the status
             // stays "no records" even though the client's address is in the reply.
             EXPECT_EQ(s.state_.lookups.LastDnsStatus, qm::kDnsNoRecords);
             EXPECT_EQ(s.state_.lookups.heloAddress, "");
         }},
        {"MAIL domain address", kMailAddress, qm::kDnsTypeA, "sender.example",
         [](TestDnsServer& s) {
             // The same preference as for HELO: the client's address wins over the first one.
             s.Add("sender.example", 1,
                   TestDnsServer::Answer({TestDnsServer::A("192.0.2.8"), TestDnsServer::A("192.0.2.3")}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_EQ(s.state_.lookups.mailDomainAddress, "192.0.2.3"); }},
        {"MX hosts and the address of one from the additional records", kMailMx, qm::kDnsTypeMx, "sender.example",
         [](TestDnsServer& s) {
             s.Add("sender.example", 15,
                   TestDnsServer::Answer({TestDnsServer::Named(15, "mx1.sender.example", 10),
                                          TestDnsServer::Named(15, "mx2.sender.example", 20)},
                                         {TestDnsServer::A("192.0.2.77", 300, "mx1.sender.example"),
                                          TestDnsServer::A("192.0.2.3", 300, "MX2.sender.example")}));
         },
         {},
         [](const DnsTestSession& s) {
             ASSERT_EQ(s.state_.lookups.mxHosts.size(), 2u);
             // The hosts are kept sorted by preference, so the first entry is the one with 10.
             EXPECT_EQ(s.state_.lookups.mxHosts.begin()->second, "mx1.sender.example");
             EXPECT_EQ(s.state_.lookups.mailDomainAddress, "192.0.2.3");
             EXPECT_TRUE(s.Logged("MX record 10 sender.example (ttl 5 min): mx1.sender.example"));
         }},
        {"MX hosts without the client: the first address", kMailMx, qm::kDnsTypeMx, "sender.example",
         [](TestDnsServer& s) {
             // With no address of the client among the MX hosts, the first additional address is
             // kept.
             s.Add("sender.example", 15,
                   TestDnsServer::Answer({TestDnsServer::Named(15, "mx1.sender.example", 10)},
                                         {TestDnsServer::A("192.0.2.77", 300, "mx1.sender.example")}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_EQ(s.state_.lookups.mailDomainAddress, "192.0.2.77"); }},
        {"an MX of 127.0.0.1 is left out", kMailMx, qm::kDnsTypeMx, "sender.example",
         [](TestDnsServer& s) {
             // A host given as the loopback address is dropped before it reaches the list, which
             // therefore stays empty.
             s.Add("sender.example", 15, TestDnsServer::Answer({TestDnsServer::Named(15, "127.0.0.1", 10)}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_TRUE(s.state_.lookups.mxHosts.empty()); }},
        {"SPF mx names, a name twice keeps its first preference", kSpfMx, qm::kDnsTypeMx, "d.example",
         [](TestDnsServer& s) {
             // The names differ only in case and count as one host. The entry that came first
             // keeps its preference of 5, though the second has the better value of 1.
             s.Add("d.example", 15,
                   TestDnsServer::Answer(
                       {TestDnsServer::Named(15, "mx.d.example", 5), TestDnsServer::Named(15, "MX.d.example", 1)}));
         },
         {},
         [](const DnsTestSession& s) {
             // Fatal, because the next line dereferences begin().
             ASSERT_EQ(s.state_.lookups.mxHosts.size(), 1u);
             EXPECT_EQ(s.state_.lookups.mxHosts.begin()->first, 5);
         }},
        {"SPF exists: any address matches", kSpfExists, qm::kDnsTypeA, "x.example",
         [](TestDnsServer& s) { s.Add("x.example", 1, TestDnsServer::Answer({TestDnsServer::A("127.0.0.2")})); },
         {}, [](const DnsTestSession& s) { EXPECT_TRUE(s.state_.spf.matched); }},
        {"DomainKeys key in two strings joined with one blank", kDomainKeysKey, qm::kDnsTypeTxt,
         "sel._domainkey.d.example",
         [](TestDnsServer& s) {
             // The strings become "k=rsa; p=ABC DEF". The blank between them is particular to
             // DomainKeys records; the VBR and SPF texts are joined without one.
             s.Add("sel._domainkey.d.example", 16,
                   TestDnsServer::Answer({TestDnsServer::Txt({"k=rsa; p=ABC", "DEF"})}));
         },
         DomainKeysQuery("sel._domainkey.d.example"),
         [](const DnsTestSession& s) {
             EXPECT_EQ(s.state_.signatures.dk.status, 0);
             EXPECT_EQ(s.state_.signatures.dk.recordText, "k=rsa; p=ABC DEF");
             EXPECT_EQ(s.state_.signatures.dk.ttlMinutes, 5);
         }},
        {"DomainKeys policy of another name is ignored", kDomainKeysPolicy, qm::kDnsTypeTxt, "_domainkey.d.example",
         [](TestDnsServer& s) {
             // The record belongs to other.example while the state waits for _domainkey.d.example,
             // so the text stays empty and the status is -1, not the 0 of a record found.
             s.Add("_domainkey.d.example", 16, TestDnsServer::Answer({TxtOf("other.example", {"o=-"})}));
         },
         DomainKeysQuery("_domainkey.d.example"),
         [](const DnsTestSession& s) {
             EXPECT_EQ(s.state_.signatures.dk.status, -1);
             EXPECT_EQ(s.state_.signatures.dk.recordText, "");
         }},
        {"VBR strings joined with nothing, whatever the owner", kVbr, qm::kDnsTypeTxt, "d._vouch.cert.example",
         [](TestDnsServer& s) {
             // Two records make one text: "all", " mail" and "list" give "all maillist". The only
             // blank comes from inside the second string, and the foreign owner of the last record
             // makes no difference.
             s.Add("d._vouch.cert.example", 16,
                   TestDnsServer::Answer({TestDnsServer::Txt({"all", " mail"}), TxtOf("x.example", {"list"})}));
         },
         {}, [](const DnsTestSession& s) { EXPECT_EQ(s.state_.signatures.vbrAnswer, "all maillist"); }},
        {"URI blocklist address", kUriAddress, qm::kDnsTypeA, "uribl.example",
         [](TestDnsServer& s) {
             // Keeps the first address; the client's address plays no part for this kind.
             s.Add("uribl.example", 1,
                   TestDnsServer::Answer({TestDnsServer::A("198.51.100.4"), TestDnsServer::A("198.51.100.5")}));
         },
         {},
         [](const DnsTestSession& s) { EXPECT_EQ(s.state_.lookups.answers.uriBlocklistAddress, "198.51.100.4"); }},
    };
    for (const AnswerCase& c : cases) RunAnswerCase(c);
}

TEST_F(DnsAnswerTest, BlocklistOutcomesNeedAnAddress) {
    using namespace dns_kind;
    struct Case {
        const char* label;
        Reply reply;
        int outcome;
        int lastOctet;
    } cases[] = {
        {"listed", TestDnsServer::Answer({TestDnsServer::A("127.0.0.4")}), kListed, 4},
        {"a CNAME alone", TestDnsServer::Answer({Cname("elsewhere.example")}), kNotListed, 0},
        {"an address of another name", TestDnsServer::Answer({TestDnsServer::A("127.0.0.2", 300, "other.example")}),
         kNotListed, 0},
        {"an address outside 127.0.0.0/8", TestDnsServer::Answer({TestDnsServer::A("192.0.2.1")}),
         kBlocklistLookupError, 0},
    };
    for (const Case& c : cases) {
        // Both kinds get the same reply and must reach the same outcome, although they store it in
        // different members.
        for (int kind : {kBlocklist, kUriBlocklist}) {
            SCOPED_TRACE(std::string(c.label) + " kind " + std::to_string(kind));
            TestDnsServer server;
            server.Add("3.2.0.192.bl.example", 1, c.reply);
            server.Start();
            qmtest::UseDnsServer use(server.Port());
            DnsTestSession session;
            session.QueryDns(kind, qm::kDnsTypeA, "3.2.0.192.bl.example", 0);
            if (kind == kBlocklist) {
                EXPECT_EQ(session.state_.lookups.answers.blocklistOutcome, c.outcome);
            } else {
                EXPECT_EQ(session.state_.lookups.answers.uriBlocklistOutcome, c.outcome);
                EXPECT_EQ(session.state_.lookups.answers.uriBlocklistLastOctet, c.lastOctet);
            }
        }
    }
}

TEST_F(DnsAnswerTest, PolicyRecordSelection) {
    // An empty selected text means that no record qualifies. For SPF a spf2.0/mfrom record beats
    // v=spf1 in either order, and of two v=spf1 records the first is taken. Sender ID needs a
    // spf2.0 record unless retaskSpf1 lets it use v=spf1 as well.
    struct Case {
        const char* label;
        std::vector<TestDnsServer::Rr> records;
        bool senderIdMode;
        bool retaskSpf1;
        const char* selected;
    } cases[] = {
        {"v=spf1", {TestDnsServer::Txt({"v=spf1 -all"})}, false, false, "v=spf1 -all"},
        {"spf1 then spf2.0/mfrom",
         {TestDnsServer::Txt({"v=spf1 -all"}), TestDnsServer::Txt({"spf2.0/mfrom ?all"})},
         false,
         false,
         "spf2.0/mfrom ?all"},
        {"spf2.0/mfrom then spf1",
         {TestDnsServer::Txt({"spf2.0/mfrom ?all"}), TestDnsServer::Txt({"v=spf1 -all"})},
         false,
         false,
         "spf2.0/mfrom ?all"},
        {"the first of two spf1 records",
         {TestDnsServer::Txt({"v=spf1 -all"}), TestDnsServer::Txt({"v=spf1 +all"})},
         false,
         false,
         "v=spf1 -all"},
        {"spf2.0/pra is not for SPF", {TestDnsServer::Txt({"spf2.0/pra -all"})}, false, false, ""},
        {"Sender ID takes mfrom,pra",
         {TestDnsServer::Txt({"v=spf1 -all"}), TestDnsServer::Txt({"spf2.0/mfrom,pra ~all"})},
         true,
         false,
         "spf2.0/mfrom,pra ~all"},
        {"Sender ID leaves spf1 alone", {TestDnsServer::Txt({"v=spf1 -all"})}, true, false, ""},
        {"Sender ID takes spf1 when told to", {TestDnsServer::Txt({"v=spf1 -all"})}, true, true, "v=spf1 -all"},
        {"v=spf1 alone is not selected", {TestDnsServer::Txt({"v=spf1"})}, false, false, ""},
        {"version in any case", {TestDnsServer::Txt({"V=SPF1 -all"})}, false, false, "V=SPF1 -all"},
        {"strings joined with nothing",
         {TestDnsServer::Txt({"v=spf1 ip4:192.0", ".2.3 -all"})},
         false,
         false,
         "v=spf1 ip4:192.0.2.3 -all"},
        {"a record of another name", {TxtOf("other.example", {"v=spf1 -all"})}, false, false, ""},
        {"an unrelated record", {TestDnsServer::Txt({"google-site-verification=x"})}, false, false, ""},
        {"non-ASCII text",
         {TestDnsServer::Txt({"v=spf1 \xc3\xa9\xff -all"})},
         false,
         false,
         "v=spf1 \xc3\xa9\xff -all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestDnsServer server;
        server.Add("d.example", qm::kDnsTypeTxt, TestDnsServer::Answer(c.records));
        server.Start();
        qmtest::UseDnsServer use(server.Port());
        // Written for each case, also when false, because the setting is global and a true from
        // the case before would let Sender ID take v=spf1.
        GlobalSettings("SPFSenderIDOptions").SetBool("SPFRetaskSPF1", c.retaskSpf1);
        GlobalSettings("SPFSenderIDOptions").MergeChanges();
        DnsTestSession session;
        session.state_ = SpfRecordQuery("d.example", c.senderIdMode);
        session.QueryDns(dns_kind::kSpfRecord, qm::kDnsTypeTxt, "d.example", 0);
        EXPECT_EQ(session.state_.spf.spfState.record, c.selected);
        // The time to live is checked only where a record was selected, since without one there is
        // none to keep.
        if (*c.selected) {
            EXPECT_EQ(session.state_.spf.spfState.ttlMinutes, 5);
        }
    }
    // Puts the global setting back for later tests. The loop has no fatal assertion, so a failed
    // case does not skip this.
    GlobalSettings("SPFSenderIDOptions").SetBool("SPFRetaskSPF1", false);
    GlobalSettings("SPFSenderIDOptions").MergeChanges();
}

// Each alias answer holds a single CNAME and no address, so the handler has to send a new query
// for every link. That makes the limit on links necessary: in the loop, a and b would otherwise
// send it round without end.
TEST_F(DnsAnswerTest, AddressMatchFollowsCnameChains) {
    struct Case {
        const char* label;
        std::function<void(TestDnsServer&)> zone;
        bool matched;
    } cases[] = {
        {"chain ending in the client",
         [](TestDnsServer& s) {
             s.Add("a.example", 1, TestDnsServer::Answer({Cname("b.example")}));
             s.Add("b.example", 1, TestDnsServer::Answer({Cname("c.example")}));
             s.Add("c.example", 1, TestDnsServer::Answer({TestDnsServer::A("192.0.2.3")}));
         },
         true},
        {"chain ending elsewhere",
         [](TestDnsServer& s) {
             s.Add("a.example", 1, TestDnsServer::Answer({Cname("b.example")}));
             s.Add("b.example", 1, TestDnsServer::Answer({TestDnsServer::A("192.0.2.4")}));
         },
         false},
        {"loop",
         [](TestDnsServer& s) {
             s.Add("a.example", 1, TestDnsServer::Answer({Cname("b.example")}));
             s.Add("b.example", 1, TestDnsServer::Answer({Cname("a.example")}));
         },
         false},
        {"a chain longer than eight links ends unmatched",
         [](TestDnsServer& s) {
             // Builds twelve links, from a.example through n1 up to n12, where the client's
             // address waits. After eight links the handler has reached n8 and gives up, so the
             // address is not seen and the result is unmatched.
             for (int i = 0; i < 12; ++i) {
                 const std::string from = i == 0 ? "a.example" : "n" + std::to_string(i) + ".example";
                 s.Add(from, 1, TestDnsServer::Answer({Cname("n" + std::to_string(i + 1) + ".example")}));
             }
             s.Add("n12.example", 1, TestDnsServer::Answer({TestDnsServer::A("192.0.2.3")}));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestDnsServer server;
        c.zone(server);
        server.Start();
        qmtest::UseDnsServer use(server.Port());
        DnsTestSession session;
        session.state_ = SpfAddressQuery("a.example");
        session.QueryDns(dns_kind::kSpfAddress, qm::kDnsTypeA, "a.example", 0);
        EXPECT_EQ(session.state_.spf.matched, c.matched);
        // Following the links must leave no trace: the name is again the one asked for at first
        // and the chain is empty, so that the next look-up starts afresh.
        EXPECT_EQ(session.state_.spf.queryName, "a.example");
        EXPECT_TRUE(session.state_.lookups.answers.cnameChain.empty());
        // The first question and eight links make at most nine queries, which holds for the loop
        // too.
        EXPECT_LE(server.Queries(), 9);
    }
}

// Each way a server fails, and what each kind keeps of it.
TEST_F(DnsAnswerTest, FailuresReachEveryKindAsStatuses) {
    // The responder turns this into failures: codes 2 and 5 are SERVFAIL and REFUSED, and TIMEOUT
    // sends no reply. The name nosuch.example is absent on purpose and so does not exist, while
    // nodata.example has only a TXT record, so A and MX questions find nothing and the SPF
    // question finds a text that is no policy.
    const std::string zone = R"({
        "nodata.example": [{"TXT": "hello"}],
        "servfail.example": [{"RCODE": 2}],
        "refused.example": [{"RCODE": 5}],
        "dropped.example": ["TIMEOUT"]
    })";
    qmtest::ZoneResponder responder(zone);
    // Port 0 means that the responder did not come up; its output is shown, as the cases below
    // would otherwise fail without a visible cause.
    ASSERT_NE(responder.Port(), 0) << responder.Output();
    qmtest::UseDnsServer use(responder.Port());
    // A name that does not exist and one without records are definite replies, hence no look-up
    // error and not listed. The other three leave the question open, and a blocklist keeps a
    // timeout apart from the other errors.
    struct Case {
        const char* name;
        int status;
        bool lookupError;
        int blocklistOutcome;
    } cases[] = {
        {"nosuch.example", qm::kDnsNameError, false, kNotListed},
        {"nodata.example", qm::kDnsNoRecords, false, kNotListed},
        {"servfail.example", qm::kDnsServerFailure, true, kBlocklistLookupError},
        {"refused.example", qm::kDnsRefused, true, kBlocklistLookupError},
        {"dropped.example", qm::kDnsTimeout, true, kBlocklistTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsTestSession session;
        // The domain is needed by the SPF query further down and is set here because one session
        // serves all five queries of a case.
        session.state_ = SpfRecordQuery(c.name);
        session.QueryDns(dns_kind::kHeloAddress, qm::kDnsTypeA, c.name, 0);
        // The status describes the latest query, so it and IsDnsLookupError are checked before the
        // next one goes out.
        EXPECT_EQ(session.state_.lookups.LastDnsStatus, c.status);
        EXPECT_EQ(session.IsDnsLookupError(), c.lookupError);
        EXPECT_EQ(session.state_.lookups.heloAddress, "");

        session.QueryDns(dns_kind::kSpfRecord, qm::kDnsTypeTxt, c.name, 0);
        EXPECT_EQ(session.state_.spf.spfState.record, "");

        session.QueryDns(dns_kind::kBlocklist, qm::kDnsTypeA, c.name, 0);
        EXPECT_EQ(session.state_.lookups.answers.blocklistOutcome, c.blocklistOutcome);
        session.QueryDns(dns_kind::kUriBlocklist, qm::kDnsTypeA, c.name, 0);
        // The same expected outcome as for the plain blocklist: both kinds sort the failures
        // alike.
        EXPECT_EQ(session.state_.lookups.answers.uriBlocklistOutcome, c.blocklistOutcome);

        session.QueryDns(dns_kind::kMailMx, qm::kDnsTypeMx, c.name, 0);
        EXPECT_TRUE(session.state_.lookups.mxHosts.empty());
    }
}

} // namespace
