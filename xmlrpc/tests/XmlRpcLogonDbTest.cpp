// Logon and Logout against a real database: a fresh session id for every
// log-on, the old cookie's session ended, and a refused log-on changes
// nothing.
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "xmlrpc/tests/XmlRpcTestCall.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::FaultCode;
using rpctest::FaultString;

// Drives Logon, a listing call and Logout through the XML-RPC page and checks answers, cookies,
// the session table and the log. SetUp writes a domain and its administrator to the database; the
// test then hands session ids from one Call to the next. The steps share the session table of
// program_ and build on each other: refusals run while the old id is live, the successful log-on
// ends it, and the id from its cookie serves the listing and then the logout.
class XmlRpcLogonDb : public dbtest::SharedDatabaseTest {
protected:
    // The program's parts the calls reach, with a session table of this test's own.
    qmtest::TestProgram program_;
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        program_.Sessions().ClearForTest();
        SharedDatabaseTest::SetUp();
        // GoogleTest's skip and fatal assertions leave only the function they stand in, so control
        // comes back here even when the base gave up; the writes below need its database.
        if (IsSkipped() || HasFatalFailure()) return;
        domain_.Name = Unique("rpclogon") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), domain_, 0));
        UserRecord user;
        user.Mailbox = "boss";
        user.Password = "secret";
        ASSERT_TRUE(WriteUser(Db(), bossId_, user, domain_.id));
        // Domain id 0 in the list makes boss a global administrator, read back later as
        // isGlobalAdmin.
        WriteUserAdminDomains(Db(), bossId_, {0});
        address_ = "boss@" + domain_.Name;
    }
    void TearDown() override { program_.Sessions().ClearForTest(); }

    // The prefix is 10 characters long and the id is the kIdLength characters after it, so
    // attributes such as HttpOnly are cut off. A missing or different cookie gives an empty
    // string.
    static std::string CookieId(const Call& call) {
        const std::string cookie = call.request.response.setCookie;
        if (cookie.rfind("Quillmere=", 0) != 0) return {};
        return cookie.substr(10, CSessionMap::kIdLength);
    }

    DomainRecord domain_;
    int64_t bossId_ = 0;
    std::string address_;
};

TEST_F(XmlRpcLogonDb, LogonTakesAFreshIdAndEndsTheOldOne) {
    // A session the client's cookie names, made elsewhere.
    const std::string old = "OLDOLDOLDOLDOLDO";
    UserSession other;
    // The old session belongs to user 999, not to boss, so the log-on has to end it whoever owns
    // it.
    other.userId = 999;
    other.email = "other@x.test";
    program_.Sessions().Create(old, other, BrowserSession());

    struct Case {
        std::string password;
        int fault;
        std::string text;
    };
    for (const Case& c : {Case{"wrong", 7, "Logon failed: Unable to login. Error code 3"},
                          Case{std::string(33, 'x'), 8, "Logon failed: Password has invalid length (33)"}}) {
        Call refused(program_.Get(), CallXml("Logon", {address_, c.password}), old, &Db());
        // Run fills answer and the response cookie, so it comes before the checks that read them.
        EXPECT_EQ(FaultCode(refused.Run()), c.fault) << refused.answer;
        EXPECT_EQ(FaultString(refused.answer), c.text);
        EXPECT_TRUE(program_.Sessions().IsLive(old)) << "a refused log-on keeps the session";
        EXPECT_EQ(std::string(refused.request.response.setCookie), "");
    }
    Call unknown(program_.Get(), CallXml("Logon", {"nobody@" + domain_.Name, "secret"}), old, &Db());
    EXPECT_EQ(FaultString(unknown.Run()), "Logon failed: Unable to login. Error code 3");

    Call logon(program_.Get(), CallXml("Logon", {address_, "secret"}), old, &Db());
    EXPECT_EQ(FaultCode(logon.Run()), -1) << logon.answer;
    const std::string fresh = CookieId(logon);
    ASSERT_TRUE(CSessionMap::IsSessionId(fresh)) << logon.request.response.setCookie;
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(program_.Sessions().IsLive(old));
    EXPECT_TRUE(program_.Sessions().IsLive(fresh));
    EXPECT_NE(std::string(logon.request.response.setCookie).find("HttpOnly"), std::string::npos);
    EXPECT_NE(logon.Log().find("Logon success"), std::string::npos);
    EXPECT_EQ(logon.Log().find("secret"), std::string::npos) << logon.Log();
    // This call sent the right password with an unknown address, so its log would show the word if
    // refusals wrote passwords out.
    EXPECT_EQ(unknown.Log().find("secret"), std::string::npos) << unknown.Log();

    // The new session is a global administrator's.
    Call listed(program_.Get(), CallXml("ListFilterExt"), fresh, &Db());
    EXPECT_EQ(FaultCode(listed.Run()), -1) << listed.answer;
    UserSession user;
    ASSERT_TRUE(program_.Sessions().FindUser(bossId_, user));
    EXPECT_TRUE(user.isGlobalAdmin);

    Call logout(program_.Get(), CallXml("Logout"), fresh, &Db());
    EXPECT_EQ(FaultCode(logout.Run()), -1);
    EXPECT_FALSE(program_.Sessions().IsLive(fresh));
    // The id is no longer live, so Call leaves the request's user at its defaults and the method
    // answers fault 2.
    Call again(program_.Get(), CallXml("ListFilterExt"), fresh, &Db());
    EXPECT_EQ(FaultCode(again.Run()), 2);
}

} // namespace
