// The check modules on their own: each test builds the screening state the
// check starts from, hands it with a session-less context to the module, and
// reads the verdict and the state it leaves. DNS questions go to the in-tree
// responder on loopback.
#include "screening/DnsChecks.h"
#include "screening/ListChecks.h"
#include "screening/SpfChecks.h"
#include "screening/VerdictChecks.h"
#include "screening/dns/Spf.h"
#include "screening/tests/CheckContext.h"
#include "screening/tests/DnsCheckFixture.h"

#include <functional>
#include <optional>

namespace {

using qmtest::CheckContext;
using qmtest::ParsedTest;
using qmtest::TestDnsServer;
using namespace qmtest::zone;

// A state after a spam daemon run, as the session keeps it.
ScreeningState SpamdState(bool spam, bool error, float score) {
    // The evaluated bit is set after a failure too: it records that the daemon was asked, while
    // the error bit records that the asking failed. The spam tests below depend on it.
    ScreeningState state;
    state.EvaluatedBits.Set(ScreenCheck::SpamDaemon);
    // Clean is a finding of its own, set whenever spam is false, so a failed run built with spam
    // false carries both the clean finding and the error bit.
    if (!spam) state.ResultBits.Set(Finding::SpamDaemonClean);
    if (error) state.LookupErrorBits.Set(ScreenCheck::SpamDaemon);
    state.verdicts.spamd.spam = spam;
    state.verdicts.spamd.score = score;
    return state;
}

// A state after a virus scan with the plug-ins' result.
ScreeningState ScannedState(int result) {
    ScreeningState state;
    state.EvaluatedBits.Set(ScreenCheck::VirusScan);
    state.verdicts.virusScanResult = result;
    // Result 2 counts as clean along with 0. Results 1, 3 and 8 leave the finding unset, and 8
    // also raises the error bit, so a failed scan is not taken for a clean one.
    if (result == 0 || result == 2) state.ResultBits.Set(Finding::VirusClean);
    if (result == 8) state.LookupErrorBits.Set(ScreenCheck::VirusScan);
    return state;
}

// The in-tree responder serving a zone, with the resolver pointed at it.
class ServedZone {
public:
    // The zone is filled before the responder starts, and the port is read after that, when the
    // resolver can be pointed at it.
    explicit ServedZone(const std::function<void(TestDnsServer&)>& fill) {
        fill(server_);
        server_.Start();
        use_.emplace(server_.Port());
    }

private:
    TestDnsServer server_;
    // Optional because the port is not yet known when the members are built. Declared after
    // server_, so it is destroyed first, while the responder still exists.
    std::optional<qmtest::UseDnsServer> use_;
};

class CheckModulesTest : public qmtest::DnsCheckTest {};

// Each row starts from a finished daemon run. A spam verdict does not decide alone: with filtering
// off for the recipient, the same score of 12 gives false.
TEST_F(CheckModulesTest, SpamVerdictsComeFromTheStateOnceTheDaemonWasAsked) {
    constexpr const char* kRequire = R"("spamtest", "relational", "comparator-i;ascii-numeric")";
    // The numeric comparison must not round up: a score of 5.0 meets the bound, 4.5 does not.
    constexpr const char* kScoreAtLeast5 = R"(spamtest :value "ge" :comparator "i;ascii-numeric" "5")";
    struct Case {
        const char* label;
        ScreeningState state;
        bool filterOff;
        const char* test;
        bool expected;
    } cases[] = {
        {"spam", SpamdState(true, false, 12.0f), false, "spamtest", true},
        {"clean", SpamdState(false, false, 1.0f), false, "spamtest", false},
        {"spam for a recipient without filtering", SpamdState(true, false, 12.0f), true, "spamtest", false},
        {"daemon failed", SpamdState(false, true, 0.0f), false, R"(spamtest "error")", true},
        {"daemon answered", SpamdState(true, false, 12.0f), false, R"(spamtest "error")", false},
        {"score 5", SpamdState(true, false, 5.0f), false, kScoreAtLeast5, true},
        {"score 4.5", SpamdState(false, false, 4.5f), false, kScoreAtLeast5, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        CheckContext context(c.state);
        // The same number as the stage ParsedTest parses at by default, set before the current
        // record is fetched and changed.
        context.actions.SetPhase(6);
        context.actions.Current().spamFilterOff = c.filterOff;
        int asked = 0;
        // The comma counts the call and then returns false, so a check that did ask is caught by
        // the count below.
        context.spamd = [&asked](const std::string&, SpamdVerdict&) { return ++asked, false; };
        ParsedTest test(kRequire, c.test);
        EXPECT_EQ(SpamDaemonCheck(context, c.state).Test(test.Test()), c.expected);
        EXPECT_EQ(asked, 0) << "the state says the daemon was asked already";
    }
}

// The values a rule sees are not the plug-ins' numbers: results 0, 1, 2, 3 and 8 read as 1, 5, 3,
// 4 and 0. A failed scan, 8, satisfies "error" and the plain virustest as well.
TEST_F(CheckModulesTest, VirusValuesComeFromTheScanResultInTheState) {
    struct Case {
        int result; // the plug-ins' result
        const char* test;
        bool expected;
    } cases[] = {
        {0, R"(virustest :value "eq" "1")", true},
        {1, R"(virustest :value "eq" "5")", true},
        {2, R"(virustest :value "eq" "3")", true},
        {3, R"(virustest :value "eq" "4")", true},
        {8, R"(virustest :value "eq" "0")", true},
        {8, R"(virustest "error")", true},
        {0, R"(virustest "error")", false},
        {0, "virustest", false},
        {2, "virustest", false},
        {1, "virustest", true},
        {8, "virustest", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test + std::string(" with result ") + std::to_string(c.result));
        ScreeningState state = ScannedState(c.result);
        CheckContext context(state);
        ParsedTest test(R"("virustest", "relational")", c.test);
        EXPECT_EQ(VirusCheck(context, state).Test(test.Test()), c.expected);
        EXPECT_TRUE(context.notes.empty()) << "no second scan";
    }
}

TEST_F(CheckModulesTest, SpfRunsOnTheStateItIsGiven) {
    struct Case {
        const char* label;
        std::function<void(TestDnsServer&)> zone;
        const char* sender;
        int result;
        bool passed; // what the lookup test leaves for greylisting
    } cases[] = {
        {"client listed", [](auto& s) { Spf(s, "d.example", "v=spf1 ip4:192.0.2.3 -all"); }, "u@d.example", kSpfPass,
         true},
        {"client by the domain's address",
         [](auto& s) {
             Spf(s, "d.example", "v=spf1 a -all");
             Addr(s, "d.example", {"192.0.2.3"});
         },
         "u@d.example", kSpfPass, true},
        {"client by a CNAME's address",
         [](auto& s) {
             // The pass takes three steps: the record names the alias, its CNAME leads to
             // host.d.example, and that host's address is the client's 192.0.2.3.
             Spf(s, "d.example", "v=spf1 a:alias.d.example -all");
             Cname(s, "alias.d.example", "host.d.example");
             Addr(s, "host.d.example", {"192.0.2.3"});
         },
         "u@d.example", kSpfPass, true},
        {"client not listed", [](auto& s) { Spf(s, "d.example", "v=spf1 ip4:198.51.100.1 -all"); }, "u@d.example",
         kSpfFail, false},
        {"server failure", [](auto& s) { Fail(s, "d.example", qm::kDnsTypeTxt); }, "u@d.example", kSpfError, false},
        {"null sender", [](auto&) {}, "", kSpfNeutral, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ServedZone zone(c.zone);
        ScreeningState state;
        const std::string sender = c.sender;
        const size_t at = sender.find('@');
        if (at != std::string::npos) {
            state.envelope.senderLocal = sender.substr(0, at);
            state.envelope.senderDomain = sender.substr(at + 1);
        }
        CheckContext context(state);
        context.record.ip = "192.0.2.3";
        context.record.mailfrom = sender;
        SieveTest test;
        qmtest::RuleTest(test, SieveTestLookup, {"spf"}, {"pass"});
        // The rule asks for "pass", so fail, error and neutral return the same false. The stored
        // result tells them apart, and it has to be read after this call, which runs the check.
        EXPECT_EQ(SpfCheck(context, state).TestLookup(test), c.result == kSpfPass);
        EXPECT_EQ(state.spf.spfState.result, c.result);
        EXPECT_EQ(state.spf.passed, c.passed);
        EXPECT_EQ(state.LookupErrorBits.Has(ScreenCheck::Spf), c.result == kSpfError);
        EXPECT_TRUE(state.EvaluatedBits.Has(ScreenCheck::Spf));
    }
}

TEST_F(CheckModulesTest, PtrLookupFillsTheStateFromTheAnswers) {
    struct Case {
        const char* label;
        std::function<void(TestDnsServer&)> zone;
        FindingSet found;
        bool error;
        const char* host; // PTRHostName afterwards
    } cases[] = {
        {"validated name",
         [](auto& s) {
             // Validation needs the way back: the name found for the client must itself resolve to
             // 192.0.2.3. In the next row it does not, so the name is kept but not validated.
             Ptr(s, kClientReverse, {"mx.example"});
             Addr(s, "mx.example", {"192.0.2.3"});
         },
         Finding::PtrFound | Finding::PtrValidated, false, "mx.example"},
        {"name of another address",
         [](auto& s) {
             Ptr(s, kClientReverse, {"mx.example"});
             Addr(s, "mx.example", {"198.51.100.1"});
         },
         FindingSet{Finding::PtrFound}, false, "mx.example"},
        {"no name", [](auto& s) { NoData(s, kClientReverse, qm::kDnsTypePtr); }, FindingSet{}, false, "192.0.2.3"},
        {"server failure", [](auto& s) { Fail(s, kClientReverse, qm::kDnsTypePtr); }, FindingSet{}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ServedZone zone(c.zone);
        ScreeningState state;
        CheckContext context(state);
        context.record.ip = "192.0.2.3";
        // Questions leave through CheckContext::QueryDns and answers reach the state through
        // DnsAnswers. They must be taken in before this call returns, as the state is read
        // straight after it.
        DnsLookups(context, state).LookupPtr();
        EXPECT_EQ(state.ResultBits & (Finding::PtrFound | Finding::PtrValidated), c.found);
        EXPECT_EQ(state.LookupErrorBits.Has(ScreenCheck::PtrLookup), c.error);
        // Without a name the client's address text stands in. After a server failure the host name
        // stays empty, which keeps the two cases apart.
        EXPECT_EQ(state.lookups.PTRHostName, c.host);
    }
}

// No list is filled here, so the answers rest on the matched bits. A named kind looks at its own
// steps: an address match satisfies "ip" but not "host", while the plain form accepts a domain
// match too.
TEST_F(CheckModulesTest, ListMatchesInTheStateAnswerWithoutTheLists) {
    struct Case {
        const char* label;
        ListStepSet whiteMatched, blackMatched;
        const char* test;
        bool expected;
    } cases[] = {
        {"white-listed address", ListStep::GlobalAddress, {}, R"(whitelisted "ip")", true},
        {"white-listed address, host asked", ListStep::GlobalAddress, {}, R"(whitelisted "host")", false},
        {"black-listed sender", {}, ListStep::UserMail, R"(blacklisted "mail")", true},
        {"black-listed sender, white asked", {}, ListStep::UserMail, "whitelisted", false},
        {"any kind", ListStep::DomainFrom, {}, "whitelisted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScreeningState state;
        state.ListMatchedBits.white = c.whiteMatched;
        state.ListMatchedBits.black = c.blackMatched;
        CheckContext context(state);
        context.actions.SetPhase(6);
        ParsedTest test(R"("quillmere")", c.test);
        // RunListTest is told which side to look at, so the side is taken from the parsed test and
        // cannot disagree with it.
        const bool black = test.Test().id != SieveTestWhitelisted;
        EXPECT_EQ(ListChecks(context, state).RunListTest(test.Test(), black), c.expected);
    }
}

} // namespace
