// What the web and XML-RPC log-on never lets a verification source decide
// (a global administrator's log-on), and how it slows repeated failures:
// against the test database, with a source on loopback that takes any
// password.
#include "database/directory/Administrators.h"
#include "foundation/text/Str.h"
#include "screening/verify/Authenticate.h"
#include "screening/verify/LogonBackoff.h"
#include "screening/verify/tests/AcceptAnyAuthPeer.h"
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
    CountedLogonRequest(CSmtpDB& db, CLogonBackoff& backoff, std::string client)
        : TestLogonRequest(db), backoff_(backoff), client_(std::move(client)) {}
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

// After five failures of an address, or twenty from a client, a try is
// refused unchecked while it must wait, with a wrong password's answer; an
// unknown address counts as a wrong password does, and other callers go on.
TEST_F(AuthenticateLimitsTest, RepeatedFailuresAreRefusedUncheckedWhileTheyWait) {
    const DomainRecord domain = NewDomain({});
    const std::string at = "@" + domain.Name;
    NewUser(domain.id, "ann", 1, 1, 10, "ann-pw");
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
    EXPECT_EQ(backoff.WaitBeforeTry("ann" + at, "198.51.100.9"), 0);
}

} // namespace
