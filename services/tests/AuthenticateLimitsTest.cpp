// The web log-on form's check against the real database: repeated failures
// are refused unchecked while they wait, for that address and from that
// client only, and no verification source decides a global administrator's
// log-on.
#include "database/directory/Administrators.h"
#include "screening/tests/LoopbackSource.h"
#include "screening/verify/tests/AcceptAnyAuthPeer.h"
#include "services/Authenticate.h"
#include "services/SessionMap.h"
#include "services/tests/LogOnLimitsTestSupport.h"
#include "services/tests/TestRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class AuthenticateLimitsDb : public logontest::LogOnLimitsTest {
protected:
    AuthenticateLimitsDb() : LogOnLimitsTest("weblimits") {}
    // The log-on form posted from that client, through the program's parts.
    int LogOn(const std::string& user, const std::string& password, const char* client = "127.0.0.1") {
        webtest::TestRequest r("POST", "view=login", "username=" + user + "&password=" + password,
                               "application/x-www-form-urlencoded", &Db(), &program_.Get());
        SetField(r.http.clientAddress, client);
        return CAuthenticate::Check(r.data);
    }
};

TEST_F(AuthenticateLimitsDb, RepeatedFailuresAreRefusedWhileTheyWait) {
    NewUser("ann", "Ann-pw-1");
    NewUser("bob", "Bob-pw-1");
    struct Step {
        const char* what;
        std::string user;
        std::string password;
        const char* client;
        int result;
        int64_t advanceMs = 0;
    };
    const Step steps[] = {
        {"1", "ann" + at_, "guess", "127.0.0.1", 2},
        {"2", "ann" + at_, "guess", "127.0.0.1", 2},
        {"3", "ann" + at_, "guess", "127.0.0.1", 2},
        {"4", "ann" + at_, "guess", "127.0.0.1", 2},
        {"5", "ann" + at_, "guess", "127.0.0.1", 2},
        {"the right password while it waits", "ann" + at_, "Ann-pw-1", "127.0.0.1", 3},
        {"from another client", "ann" + at_, "Ann-pw-1", "198.51.100.9", 3},
        {"another account from another client", "bob" + at_, "Bob-pw-1", "198.51.100.9", 0},
        // Five failures do not yet hold a client address others may share.
        {"another account from that client", "bob" + at_, "Bob-pw-1", "127.0.0.1", 0},
        {"half the wait", "ann" + at_, "Ann-pw-1", "127.0.0.1", 3, 500},
        {"the wait over", "ann" + at_, "Ann-pw-1", "127.0.0.1", 0, 500},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        now_ += step.advanceMs;
        EXPECT_EQ(LogOn(step.user, step.password, step.client), step.result);
    }
}

TEST_F(AuthenticateLimitsDb, NoSourceDecidesAGlobalAdministratorsLogOn) {
    qmtest::AcceptAnyAuthPeer peer;
    ASSERT_TRUE(peer.Ready()) << "python3-aiosmtpd did not start: " << peer.Output();
    ASSERT_TRUE(qmtest::LinkLoopbackSource(Db(), domain_.id, peer.Port()));
    WriteUserAdminDomains(Db(), NewUser("admin", "Admin-pw-1"), {0});
    NewUser("user", "User-pw-1");
    EXPECT_EQ(LogOn("admin" + at_, "guess"), 2);
    EXPECT_EQ(LogOn("admin" + at_, "Admin-pw-1"), 0);
    EXPECT_EQ(LogOn("user" + at_, "guess"), 0);
    ASSERT_TRUE(peer.WaitForLogOn("user" + at_)) << peer.Output();
    EXPECT_EQ(peer.LogOns("admin" + at_), 0) << peer.Output();
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain_.id, {}));
}

} // namespace
