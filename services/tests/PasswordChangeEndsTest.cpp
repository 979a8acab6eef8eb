// A new password ends what the old one gave, whoever sets it: the account's
// sign-in cookies stop counting, and the addresses that signed in with the
// old password are forgotten, so that a hold for every client holds them
// too. The same password written again keeps both.
#include "database/directory/Administrators.h"
#include "database/directory/PasswordResets.h"
#include "database/fb/FbTimestamp.h"
#include "screening/verify/tests/HeldTrySteps.h"
#include "services/Authenticate.h"
#include "services/SessionMap.h"
#include "services/SignInCookie.h"
#include "services/XMLDataClass.h"
#include "services/tests/LogOnLimitsTestSupport.h"
#include "services/tests/TestRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Puts an account through every way of setting its password and checks what survives. Each round
// signs a new user in from one address, takes a cookie, sets a password through EditUser,
// WriteUserPassword or a spent reset token, and then asks whether the cookie still counts. Wrong
// guesses from other addresses follow, so that the result of a log-on from the first address shows
// whether it is still remembered. AccountsPage answers no request itself and is there to reach
// EditUser.
class AccountsPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    int HandleRequest(PageDescriptor&) override { return 0; }
};

class PasswordChangeEnds : public logontest::LogOnLimitsTest {
protected:
    PasswordChangeEnds() : LogOnLimitsTest("pwchange") {}

    // The XML-RPC log-on from that client, whose address shows that it
    // signed in before: the screening log-on's result.
    int RpcLogOn(const std::string& user, const std::string& password, const std::string& client) {
        webtest::TestRequest r("POST", "view=xmlrpc", {}, {}, &Db(), &program_.Get());
        // The address has to be in the request before the check, as it is all that tells one
        // client from another here.
        SetField(r.http.clientAddress, client);
        return CAuthenticate(r.data).CheckCredentials("", user, password);
    }
    // XML-RPC's EditUser with a password, called by that administrator.
    bool AdministratorSets(int64_t admin, const std::string& mailbox, const std::string& password) {
        webtest::TestRequest r("POST", "view=xmlrpc", {}, {}, &Db(), &program_.Get());
        // Load is given only the database, so the id must be set first to say whose record to
        // read.
        r.data.User().userId = admin;
        r.data.User().Load(Db());
        AccountsPage page(r.data);
        UserRecord user;
        user.Mailbox = mailbox;
        user.DomainName = domain_.Name;
        UserRecord change;
        change.Password = password;
        return page.EditUser(user, change, CXMLDataClass::kChangePassword);
    }
    bool ResetLinkSets(int64_t account, const std::string& password) {
        const fb::Timestamp now = fb::Timestamp::FromUnixTime(1773050400);
        const std::string token = NewPasswordResetToken();
        int64_t changed = 0;
        // True only if the token is stored, then spent, and the spending reports this very
        // account. Both steps use the same `now`, an hour (3600 seconds) before the expiry, so the
        // token cannot have run out.
        return WritePasswordReset(Db(), account, token, now, fb::Timestamp::FromUnixTime(1773050400 + 3600)) &&
               SpendPasswordReset(Db(), token, now, password, changed) && changed == account;
    }
};

TEST_F(PasswordChangeEnds, ANewPasswordOnEveryPathEndsTheOldOnesCookiesAndSignIns) {
    const int64_t admin = NewUser("admin", "Admin-pw-1");
    WriteUserAdminDomains(Db(), admin, {0});
    const CSignInCookie cookies(std::string(64, 'k'));
    struct Case {
        const char* what;
        // Takes both id and mailbox because EditUser finds the account by name, the other paths by
        // id.
        std::function<bool(int64_t account, const std::string& mailbox)> set;
        bool ends;
    };
    const Case cases[] = {
        {"the administrator over XML-RPC",
         [&](int64_t, const std::string& mailbox) { return AdministratorSets(admin, mailbox, "New-pw-1"); }, true},
        {"the owner", [&](int64_t account, const std::string&) { return WriteUserPassword(Db(), account, "New-pw-1"); },
         true},
        {"a reset link", [&](int64_t account, const std::string&) { return ResetLinkSets(account, "New-pw-1"); }, true},
        {"the administrator, the same password again",
         [&](int64_t, const std::string& mailbox) { return AdministratorSets(admin, mailbox, "Old-pw-1"); }, false},
        {"the owner, the same password again",
         [&](int64_t account, const std::string&) { return WriteUserPassword(Db(), account, "Old-pw-1"); }, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        const std::string mailbox = "ann" + std::to_string(round), user = mailbox + at_;
        const std::string signedIn = "192.0.2." + std::to_string(round);
        const int64_t account = NewUser(mailbox, "Old-pw-1");
        // Must succeed before the password is set: this is the sign-in that the last check expects
        // to be forgotten or kept.
        ASSERT_EQ(RpcLogOn(user, "Old-pw-1", signedIn), 0);
        const std::string setCookie = cookies.SetCookieFor(Db(), account, now_, false);
        const std::string cookie =
            setCookie.substr(setCookie.find('=') + 1, setCookie.find(';') - setCookie.find('=') - 1);
        // Without this, a cookie that never counted would pass for one that the new password
        // ended.
        ASSERT_TRUE(cookies.Vouches(Db(), cookie, account, now_));

        ASSERT_TRUE(c.set(account, mailbox));
        // The password valid after the change, so a 3 below comes from the hold and not from a
        // wrong password.
        const std::string password = c.ends ? "New-pw-1" : "Old-pw-1";
        EXPECT_EQ(cookies.Vouches(Db(), cookie, account, now_), !c.ends) << "the old cookie counts";
        logontest::ThreeClientsFail([&](int client) {
            // Each guess is refused with 2. The step of 3 per round keeps three consecutive client
            // numbers apart from the next round's.
            EXPECT_EQ(RpcLogOn(user, "guess", "203.0.113." + std::to_string(3 * round + client)), 2);
        });
        // An address not seen before gets 3 even with the right password, which proves the hold is
        // on; otherwise a 0 on the next line would prove nothing.
        EXPECT_EQ(RpcLogOn(user, password, "198.51.100." + std::to_string(round)), 3) << "held for every client";
        EXPECT_EQ(RpcLogOn(user, password, signedIn), c.ends ? 3 : 0) << "the address that signed in";
    }
}

} // namespace
