// What the web and XML-RPC log-on never lets a verification source decide
// (a global administrator's log-on), and how it slows repeated failures:
// against the test database, with a source on loopback that takes any
// password.
#include "database/directory/Administrators.h"
#include "foundation/text/Str.h"
#include "screening/verify/Authenticate.h"
#include "screening/verify/LogonBackoff.h"
#include "screening/verify/tests/AcceptAnyAuthPeer.h"
#include "screening/verify/tests/HeldTrySteps.h"
#include "screening/verify/tests/VerifyFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qmtest::AcceptAnyAuthPeer;
using qmtest::TestLogonRequest;

// A log-on request from a client of the test's choosing, with a table of
// failures on the test's clock.
class CountedLogonRequest : public TestLogonRequest {
public:
    CountedLogonRequest(CSmtpDB& db, CLogonBackoff& backoff, std::string client, std::string bestDomain = "")
        : TestLogonRequest(db, std::move(bestDomain)), backoff_(backoff), client_(std::move(client)) {}
    std::string ClientAddress() const override { return client_; }
    CLogonBackoff* Backoff() override { return &backoff_; }

private:
    CLogonBackoff& backoff_;
    std::string client_;
};

class AuthenticateLimitsTest : public qmtest::VerifyFixture {
protected:
    int64_t GlobalAdmin(int64_t domainId, const std::string& mailbox, const std::string& password,
                        int16_t enabled = 1) {
        const int64_t id = NewUser(domainId, mailbox, 1, enabled, 10, password);
        WriteUserAdminDomains(Db(), id, {0});
        return id;
    }
};

// The source answers 235 to anything: it still decides for the domain's
// users, never for a global administrator, who is not even put to it.
TEST_F(AuthenticateLimitsTest, NoSourceDecidesAGlobalAdministratorsLogOn) {
    AcceptAnyAuthPeer peer;
    ASSERT_TRUE(peer.Ready()) << "python3-aiosmtpd did not start: " << peer.Output();
    const DomainRecord domain = NewDomain({NewSource(SourceSmtp, peer.Port())});
    const std::string at = "@" + domain.Name;
    GlobalAdmin(domain.id, "root", "root-pw");
    GlobalAdmin(domain.id, "off", "off-pw", 0);
    const int64_t aliased = GlobalAdmin(domain.id, "boss", "boss-pw");
    ASSERT_TRUE(ReplaceUserAliases(Db(), aliased, {"chief" + at}, true));
    NewUser(domain.id, "pat", 1, 1, 10, "pat-pw");
    const int64_t sam = NewUser(domain.id, "sam", 1, 0, 10, "sam-pw");
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        int code;
    };
    const Case cases[] = {
        {"global administrator, wrong password", "root" + at, "guess", 2},
        {"global administrator, by his alias", "chief" + at, "guess", 2},
        {"global administrator switched off", "off" + at, "guess", 3},
        {"global administrator, his own password", "root" + at, "root-pw", 0},
        {"a user switched off, the source not asked", "sam" + at, "any-pw", 3},
        {"a user of the domain, the source's answer", "pat" + at, "any-pw", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestLogonRequest request(Db(), domain.Name);
        EXPECT_EQ(Authenticate("", c.user, request, c.password), c.code) << request.Log().GetText();
    }
    // The last case's line comes after any the others could have caused.
    ASSERT_TRUE(peer.WaitForLogOn("pat" + at)) << peer.Output();
    for (const char* mailbox : {"root", "chief", "off", "boss", "sam"})
        EXPECT_EQ(peer.LogOns(mailbox + at), 0) << mailbox;
    EXPECT_EQ(peer.LogOns("pat" + at), 1);
    UserRecord off;
    off.Mailbox = "off";
    ASSERT_TRUE(ReadUserByMailbox(Db(), off, domain.id));
    EXPECT_EQ(off.isenabled, 0) << "the switched-off account stays as it was";
    UserRecord samNow;
    ASSERT_TRUE(ReadUser(Db(), samNow, sam));
    EXPECT_EQ(samNow.isenabled, 0);
}

// After five failures of an account from a client, or twenty from a client,
// a try is refused unchecked while it must wait, with a wrong password's
// answer; an unknown address counts against the client as a wrong password
// does, and other callers go on.
TEST_F(AuthenticateLimitsTest, RepeatedFailuresAreRefusedUncheckedWhileTheyWait) {
    const DomainRecord domain = NewDomain({});
    const std::string at = "@" + domain.Name;
    const int64_t ann = NewUser(domain.id, "ann", 1, 1, 10, "ann-pw");
    NewUser(domain.id, "bob", 1, 1, 10, "bob-pw");
    int64_t now = int64_t(1) << 40;
    CLogonBackoff backoff([&now] { return now; });
    const std::string held = CStr().FormatResource(3310, ("ann" + at).c_str(), "192.0.2.1", 1);
    struct Step {
        const char* what;
        std::string user;
        std::string client;
        std::string password;
        int code;
        bool refusedUnchecked;
    };
    std::vector<Step> steps;
    for (int i = 1; i <= 5; ++i) steps.push_back({"ann's failure", "ann" + at, "192.0.2.1", "guess", 2, false});
    steps.push_back({"the right password, held", "ann" + at, "192.0.2.1", "ann-pw", 3, true});
    steps.push_back({"another address, another client", "bob" + at, "198.51.100.9", "bob-pw", 0, false});
    steps.push_back({"another address from that client", "bob" + at, "192.0.2.1", "bob-pw", 0, false});
    for (int i = 1; i <= 20; ++i)
        steps.push_back(
            {"unknown addresses from one client", "x" + std::to_string(i) + at, "203.0.113.5", "guess", 3, false});
    steps.push_back({"a known account from that client, held", "bob" + at, "203.0.113.5", "bob-pw", 3, true});
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what) + " " + step.user + " from " + step.client);
        CountedLogonRequest request(Db(), backoff, step.client);
        EXPECT_EQ(Authenticate("", step.user, request, step.password), step.code) << request.Log().GetText();
        const std::string log = request.Log().GetText();
        EXPECT_EQ(log.find("refused unchecked") != std::string::npos, step.refusedUnchecked) << log;
    }
    {
        CountedLogonRequest request(Db(), backoff, "192.0.2.1");
        Authenticate("", "ann" + at, request, "ann-pw");
        EXPECT_NE(request.Log().GetText().find(held), std::string::npos) << request.Log().GetText();
    }
    // Once the wait is over the right password logs on, and the count starts again.
    now += 1000;
    CountedLogonRequest later(Db(), backoff, "192.0.2.1");
    EXPECT_EQ(Authenticate("", "ann" + at, later, "ann-pw"), 0) << later.Log().GetText();
    EXPECT_EQ(backoff.WaitBeforeTry(ann, "192.0.2.1"), 0);
}

// Failures from one client at one account, by every way of writing its
// name: its address in any case with blanks after it or before the "@",
// an alias, the bare mailbox in the request's domain. Each counts against
// the account, so any spelling is held after five; another client is not.
TEST_F(AuthenticateLimitsTest, EverySpellingOfANameCountsAgainstItsAccount) {
    const DomainRecord domain = NewDomain({});
    const std::string at = "@" + domain.Name;
    const int64_t victim = NewUser(domain.id, "victim", 1, 1, 10, "victim-pw");
    ASSERT_TRUE(ReplaceUserAliases(Db(), victim, {"valias" + at}, true));
    int64_t now = int64_t(1) << 40;
    CLogonBackoff backoff([&now] { return now; });
    const std::string shouted = "Victim@" + std::string(CStr(domain.Name).MakeUpper().c_str()) + " ";
    const std::vector<std::string> spellings = {"victim" + at,   shouted,       "victim" + at + "   ",
                                                "victim  " + at, "valias" + at, "victim"};
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE("'" + spelling + "'");
        // The right password from another client: each spelling reaches the account.
        CountedLogonRequest owner(Db(), backoff, "198.51.100.9", domain.Name);
        EXPECT_EQ(Authenticate("", spelling, owner, "victim-pw"), 0) << owner.Log().GetText();
        EXPECT_EQ(owner.UserSession().userId, victim);
    }
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("'" + spellings[i] + "'");
        CountedLogonRequest request(Db(), backoff, "192.0.2.1", domain.Name);
        EXPECT_EQ(Authenticate("", spellings[i], request, "guess"), 2) << request.Log().GetText();
    }
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE("'" + spelling + "'");
        CountedLogonRequest request(Db(), backoff, "192.0.2.1", domain.Name);
        EXPECT_EQ(Authenticate("", spelling, request, "victim-pw"), 3) << request.Log().GetText();
        EXPECT_NE(request.Log().GetText().find("refused unchecked"), std::string::npos) << request.Log().GetText();
        CountedLogonRequest owner(Db(), backoff, "198.51.100.9", domain.Name);
        EXPECT_EQ(Authenticate("", spelling, owner, "victim-pw"), 0) << owner.Log().GetText();
    }
}

// One client failing on and on holds itself at the account, never the
// owner at another; the free failures of three clients hold the account
// for every client until the wait is over, but for the owner's address,
// which signed in before.
TEST_F(AuthenticateLimitsTest, OnlySeveralClientsHoldTheAccount) {
    const DomainRecord domain = NewDomain({});
    const std::string admin = "admin@" + domain.Name;
    GlobalAdmin(domain.id, "admin", "admin-pw");
    int64_t now = int64_t(1) << 40;
    CLogonBackoff backoff([&now] { return now; });
    struct Step {
        const char* what;
        const char* client;
        const char* password;
        int code;
        int64_t advanceMs = 0;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) steps.push_back({"the attacker's free failures", "203.0.113.1", "guess", 2});
    steps.push_back({"the attacker held", "203.0.113.1", "admin-pw", 3});
    for (int64_t wait : {1000, 2000, 4000, 8000, 16000}) {
        steps.push_back({"the attacker's next failure, once the wait is over", "203.0.113.1", "guess", 2, wait});
        steps.push_back({"the owner from another client", "198.51.100.9", "admin-pw", 0});
        steps.push_back({"the attacker held", "203.0.113.1", "admin-pw", 3});
    }
    for (const char* client : {"203.0.113.2", "203.0.113.3", "203.0.113.4"})
        for (int i = 0; i < 5; ++i) steps.push_back({"three more clients' free failures", client, "guess", 2});
    steps.push_back({"a client that never signed in, held with everyone", "198.51.100.77", "admin-pw", 3});
    // The owner signed in from his address before: only its own count holds it.
    steps.push_back({"the owner from where he signed in before", "198.51.100.9", "admin-pw", 0});
    steps.push_back({"his log-on gives the others nothing", "198.51.100.77", "admin-pw", 3});
    steps.push_back({"the new client once the account's wait is over", "198.51.100.77", "admin-pw", 0, 1000});
    steps.push_back({"the attacker still held", "203.0.113.1", "admin-pw", 3});
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(index++) + ": " + step.what);
        now += step.advanceMs;
        CountedLogonRequest request(Db(), backoff, step.client);
        EXPECT_EQ(Authenticate("", admin, request, step.password), step.code) << request.Log().GetText();
    }
}

// One client sends the same name wrong passwords, then its right one while
// held: an account's name and names that reach none (in the domain, bare,
// in no local domain) get the same answers at each step, five checked, then
// refused unchecked while the wait lasts, and checked once it is over. Their
// codes differ only as a wrong password's and an unknown name's do, which
// the callers answer alike. The held try's line is written for each.
TEST_F(AuthenticateLimitsTest, KnownAndUnknownNamesAreHeldAlike) {
    const DomainRecord domain = NewDomain({});
    const std::string at = "@" + domain.Name;
    NewUser(domain.id, "ann", 1, 1, 10, "ann-pw");
    struct Kind {
        const char* what;
        std::string user;
        int checkedCode; // a checked wrong password's
    };
    const Kind kinds[] = {
        {"an account", "ann" + at, 2},
        {"no account in the domain", "nobody" + at, 3},
        {"no account, bare, in capitals", "NoBody ", 3},
        {"no local domain", "nobody@nowhere.example", 3},
    };
    const std::vector<logontest::HeldTryStep> steps = logontest::HeldTrySteps("ann-pw");
    int64_t now = int64_t(1) << 40;
    CLogonBackoff backoff([&now] { return now; });
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        int index = 0;
        for (const logontest::HeldTryStep& step : steps) {
            SCOPED_TRACE("try " + std::to_string(++index));
            now += step.advanceMs;
            CountedLogonRequest request(Db(), backoff, "192.0.2.7", domain.Name);
            const int code = Authenticate("", kind.user, request, step.password);
            const std::string log = request.Log().GetText();
            EXPECT_EQ(code, step.unchecked ? 3 : kind.checkedCode) << log;
            EXPECT_EQ(log.find("refused unchecked") != std::string::npos, step.unchecked) << log;
        }
        now += 15 * 60 * 1000; // the client's own count forgotten before the next kind
    }
}

} // namespace
