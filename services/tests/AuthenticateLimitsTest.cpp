// The web log-on form's check against the real database: repeated failures
// are refused unchecked while they wait, for that account and from that
// client only, however the name is written, and no verification source
// decides a global administrator's log-on.
#include "database/directory/Administrators.h"
#include "screening/tests/LoopbackSource.h"
#include "screening/verify/tests/AcceptAnyAuthPeer.h"
#include "screening/verify/tests/HeldTrySteps.h"
#include "services/Authenticate.h"
#include "services/SessionMap.h"
#include "services/SignInCookie.h"
#include "services/tests/LogOnLimitsTestSupport.h"
#include "services/tests/TestRequest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

namespace {

class AuthenticateLimitsDb : public logontest::LogOnLimitsTest {
protected:
    AuthenticateLimitsDb() : LogOnLimitsTest("weblimits") {}
    // The log-on form posted from that client, through the program's parts.
    // The request's log lines go to `log` when given.
    // The browser's cookies go with it when given; the sign-in cookie the
    // answer sets goes to `setCookie`.
    int LogOn(const std::string& user, const std::string& password, const char* client = "127.0.0.1",
              std::string* log = nullptr, const std::string& cookies = "", std::string* setCookie = nullptr,
              bool tls = false) {
        std::string name;
        for (char c : user) name += c == ' ' ? std::string("%20") : std::string(1, c);
        webtest::TestRequest r("POST", "view=login", "username=" + name + "&password=" + password,
                               "application/x-www-form-urlencoded", &Db(), &program_.Get());
        SetField(r.http.clientAddress, client);
        SetField(r.http.cookie, cookies);
        if (tls) r.http.flags |= HttpRequest::kTlsEstablished;
        r.data.Init(&r.response, &r.log, &r.file, &r.http, &Db(), &program_.Get());
        const int result = CAuthenticate::Check(r.data);
        if (log) *log = r.log.GetText();
        if (setCookie) *setCookie = r.response.setSignInCookie;
        return result;
    }
    // The cookie a log-on set, as the browser sends it back.
    static std::string Sent(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }
    // Five wrong passwords from each of three clients: the account is held
    // for every client.
    void ThreeClientsFail(const std::string& user, int first = 1) {
        logontest::ThreeClientsFail([&](int c) {
            EXPECT_EQ(LogOn(user, "guess", ("203.0.113." + std::to_string(first + c)).c_str()), 2) << user;
        });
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
        // One client's failures hold that client, not the account's owner.
        {"from another client", "ann" + at_, "Ann-pw-1", "198.51.100.9", 0},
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

// Five failures from one client, each name written another way: every one
// reaches victim's account, so every spelling is held from that client,
// and every spelling logs the owner on from another.
TEST_F(AuthenticateLimitsDb, EverySpellingOfANameCountsAgainstItsAccount) {
    const int64_t victim = NewUser("victim", "Victim-pw-1");
    ASSERT_TRUE(ReplaceUserAliases(Db(), victim, {"valias" + at_}, true));
    std::string shouted = "VICTIM" + at_ + "   ";
    for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> spellings = {"victim" + at_, shouted, "victim  " + at_, "victim " + at_,
                                                "valias" + at_};
    for (const std::string& spelling : spellings) EXPECT_EQ(LogOn(spelling, "guess"), 2) << "'" << spelling << "'";
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE("'" + spelling + "'");
        EXPECT_EQ(LogOn(spelling, "Victim-pw-1"), 3);
        EXPECT_EQ(LogOn(spelling, "Victim-pw-1", "198.51.100.9"), 0);
    }
}

// One client sends the global administrator's name a wrong password every
// tenth of a second for 150 s; the owner, every two seconds from another
// client, logs on every time.
TEST_F(AuthenticateLimitsDb, OneClientNeverKeepsTheOwnerOut) {
    WriteUserAdminDomains(Db(), NewUser("admin", "Admin-pw-1"), {0});
    int ownerLogOns = 0, ownerTries = 0;
    for (int tenth = 1; tenth <= 1500; ++tenth) {
        now_ += 100;
        EXPECT_NE(LogOn("admin" + at_, "guess", "203.0.113.9"), 0);
        if (tenth % 20 != 0) continue;
        ++ownerTries;
        if (LogOn("admin" + at_, "Admin-pw-1", "198.51.100.9") == 0) ++ownerLogOns;
    }
    EXPECT_EQ(ownerLogOns, ownerTries);
    EXPECT_EQ(LogOn("admin" + at_, "Admin-pw-1", "203.0.113.9"), 3) << "the attacker's client stays held";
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

// One client posts the same name wrong passwords, then its right one while
// held: an account's name and names that reach none get the same answers at
// each step, five checked, then refused unchecked while the wait lasts.
TEST_F(AuthenticateLimitsDb, KnownAndUnknownNamesAreHeldAlike) {
    NewUser("ann", "Ann-pw-1");
    struct Kind {
        const char* what;
        std::string user;
        int checkedCode; // a checked wrong password's; the page answers both alike
    };
    const Kind kinds[] = {
        {"an account", "ann" + at_, 2},
        {"no account in the domain", "nobody" + at_, 3},
        {"the same, another spelling", "NoBody " + at_, 3},
        {"no local domain", "nobody@nowhere.example", 3},
    };
    const std::vector<logontest::HeldTryStep> steps = logontest::HeldTrySteps("Ann-pw-1");
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        int index = 0;
        for (const logontest::HeldTryStep& step : steps) {
            SCOPED_TRACE("try " + std::to_string(++index));
            now_ += step.advanceMs;
            std::string log;
            EXPECT_EQ(LogOn(kind.user, step.password, "203.0.113.7", &log), step.unchecked ? 3 : kind.checkedCode)
                << log;
            EXPECT_EQ(log.find("refused unchecked") != std::string::npos, step.unchecked) << log;
        }
        now_ += 15 * 60 * 1000; // the client's own count forgotten before the next kind
    }
}

// A log-on on the form sets the browser's sign-in cookie: signed, bound to
// the account, with an expiry, kept from scripts, sent only to this site,
// over TLS only when the log-on came over TLS.
TEST_F(AuthenticateLimitsDb, ALogOnSetsTheSignInCookie) {
    const int64_t ann = NewUser("ann", "Ann-pw-1");
    std::string set;
    ASSERT_EQ(LogOn("ann" + at_, "Ann-pw-1", "127.0.0.1", nullptr, "", &set), 0);
    const std::string pattern = "QuillmereSignIn=" + std::to_string(ann) +
                                "\\.[0-9]+\\.[0-9a-f]{64}; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict";
    EXPECT_TRUE(std::regex_match(set, std::regex(pattern))) << set;
    ASSERT_EQ(LogOn("ann" + at_, "Ann-pw-1", "127.0.0.1", nullptr, "", &set, true), 0);
    EXPECT_TRUE(std::regex_match(set, std::regex(pattern + "; Secure"))) << set;
    EXPECT_EQ(LogOn("ann" + at_, "guess", "127.0.0.1", nullptr, "", &set), 2);
    EXPECT_EQ(set, "") << "a failed log-on sets none";
}

// The account held for every client: a browser that signed in to it before
// shows its cookie from a new address and logs on; the same without the
// cookie, with another account's, with one altered or expired, stays held.
// The owner's log-on leaves the hold for the others.
TEST_F(AuthenticateLimitsDb, ASignedInBrowserIsNotHeldForEveryClient) {
    const int64_t admin = NewUser("admin", "Admin-pw-1");
    WriteUserAdminDomains(Db(), admin, {0});
    NewUser("bob", "Bob-pw-1");
    std::string own, bobs;
    ASSERT_EQ(LogOn("admin" + at_, "Admin-pw-1", "127.0.0.1", nullptr, "", &own), 0);
    ASSERT_EQ(LogOn("bob" + at_, "Bob-pw-1", "127.0.0.1", nullptr, "", &bobs), 0);
    std::string altered = Sent(own);
    altered.back() = altered.back() == '0' ? '1' : '0';
    std::string otherAccount = Sent(own);
    otherAccount.replace(otherAccount.find('=') + 1, std::to_string(admin).size(), std::to_string(admin + 1));
    const CSignInCookie foreignKey(std::string(64, 'f'));
    const std::string unsignedHere = Sent(foreignKey.SetCookieFor(admin, "Admin-pw-1", now_, false));
    ThreeClientsFail("admin" + at_);
    struct Case {
        const char* what;
        std::string cookies;
        int result;
    };
    const Case cases[] = {
        {"no cookie", "", 3},
        {"the session cookie only", "Quillmere=ABCDEFGHIJKLMNOP", 3},
        {"another account's cookie", Sent(bobs), 3},
        {"a signature altered", altered, 3},
        {"another account's id under the signature", otherAccount, 3},
        {"signed with another key", unsignedHere, 3},
        {"the admin's own cookie", "Quillmere=ABCDEFGHIJKLMNOP; " + Sent(own), 0},
        {"no cookie after the owner's log-on", "", 3},
    };
    int client = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        const std::string address = "198.51.100." + std::to_string(++client);
        EXPECT_EQ(LogOn("admin" + at_, "Admin-pw-1", address.c_str(), &log, c.cookies), c.result) << log;
    }
    // Thirty days on the cookie has expired: with the account held again,
    // it gives nothing.
    now_ += CSignInCookie::kLifetimeSeconds * 1000;
    ThreeClientsFail("admin" + at_, 10);
    EXPECT_EQ(LogOn("admin" + at_, "Admin-pw-1", "198.51.100.60", nullptr, Sent(own)), 3);
}

// The cookie a log-on left counts under the password it was made under: a
// new password ends it at the log-on form, the same one written again keeps it.
TEST_F(AuthenticateLimitsDb, ACookieCountsOnlyUnderThePasswordItWasMadeUnder) {
    const int64_t admin = NewUser("admin", "Admin-pw-1");
    WriteUserAdminDomains(Db(), admin, {0});
    struct Case {
        const char* what;
        const char* password; // written after the cookie was made
        int result;           // of the log-on with it and the cookie, from a new address
    };
    const Case cases[] = {
        {"the same password again", "Admin-pw-1", 0},
        {"a new password", "Admin-pw-2", 3},
    };
    int client = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteUserPassword(Db(), admin, "Admin-pw-1"));
        std::string own;
        ASSERT_EQ(LogOn("admin" + at_, "Admin-pw-1", "127.0.0.1", nullptr, "", &own), 0);
        ASSERT_TRUE(WriteUserPassword(Db(), admin, c.password));
        ThreeClientsFail("admin" + at_, 10 * ++client);
        const std::string address = "198.51.100." + std::to_string(client);
        EXPECT_EQ(LogOn("admin" + at_, c.password, address.c_str(), nullptr, Sent(own)), c.result);
        now_ += int64_t(31) * 24 * 60 * 60 * 1000; // the next case starts with no hold
    }
}

// With the global administrator's account held for every client, one new
// address after another tries a wrong password at the end of each hold,
// doubling it; the owner's browser, from another address each time, logs on
// at once with its cookie.
TEST_F(AuthenticateLimitsDb, AddressesTakingTurnsNeverKeepTheOwnerOut) {
    WriteUserAdminDomains(Db(), NewUser("admin", "Admin-pw-1"), {0});
    std::string own;
    ASSERT_EQ(LogOn("admin" + at_, "Admin-pw-1", "127.0.0.1", nullptr, "", &own), 0);
    ThreeClientsFail("admin" + at_);
    const std::vector<int64_t> holds = logontest::TakingTurnsHolds();
    for (size_t round = 0; round < holds.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        now_ += holds[round];
        EXPECT_EQ(LogOn("admin" + at_, "guess", ("192.0.2." + std::to_string(round + 1)).c_str()), 2);
        const std::string roaming = "198.51.100." + std::to_string(round + 1);
        EXPECT_EQ(LogOn("admin" + at_, "Admin-pw-1", roaming.c_str(), nullptr, Sent(own)), 0);
        EXPECT_EQ(LogOn("admin" + at_, "Admin-pw-1", "198.51.100.200"), 3) << "without the cookie";
    }
}

} // namespace
