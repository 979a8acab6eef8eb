// The program's log-on check: where it takes the credentials from, and a
// log-on against the real database.
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "services/Authenticate.h"
#include "services/tests/TestRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A log-on form posted to the log-on page.
struct LogonRequest : webtest::TestRequest {
    // The database stays null for cases that are refused on the request alone; AuthenticateDb
    // passes its real one.
    LogonRequest(const std::string& query, const std::string& form, CSmtpDB* db = nullptr)
        : TestRequest("POST", query, form, "application/x-www-form-urlencoded", db) {}
};

class AuthenticateTest : public ::testing::Test {
protected:
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
    }
};

// Each of these requests gives 4, so only the log tells the reasons apart. An absent name or
// password is logged; an overlong or empty one is refused without a line.
TEST_F(AuthenticateTest, MissingOrOverlongCredentials) {
    const std::string noPassword = "no password in the request";
    // Its own text: 1319 is the user pages' "not found".
    const std::string noUser = CLanguageStrings::Instance().GetString("en", CAuthenticate::kTextNoUserName);
    ASSERT_NE(noUser.find("no user name in the request"), std::string::npos) << noUser;
    ASSERT_NE(noUser, CLanguageStrings::Instance().GetString("en", 1319));
    // 257 characters is already too long, for the name here and for the password further down.
    const std::string longName(257, 'a');
    struct Case {
        std::string query;
        std::string form;
        std::string logged; // empty: no line
    };
    // With both missing, the name's text is the one logged. The name may come from the query: the
    // fourth case has it only there and is logged for its password alone.
    for (const Case& c : {Case{"view=login", "username=ann", noPassword}, Case{"view=login", "", noUser},
                          // A password in the query string reaches logs: it counts as missing.
                          Case{"view=login&password=pw", "username=ann", noPassword},
                          Case{"view=login&username=ann&password=pw", "", noPassword},
                          Case{"view=login", "username=" + longName + "&password=pw", ""},
                          Case{"view=login", "username=ann&password=" + std::string(257, 'p'), ""},
                          Case{"view=login", "username=&password=pw", ""}}) {
        LogonRequest r(c.query, c.form);
        EXPECT_EQ(CAuthenticate::Check(r.data), 4) << c.query << " " << c.form.substr(0, 40);
        const std::string text = r.log.GetText();
        if (c.logged.empty())
            EXPECT_TRUE(r.log.Lines().empty()) << text;
        else
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

// Gives each test its own domain with one user, ann, whose password is "secret".
class AuthenticateDb : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        SharedDatabaseTest::SetUp();
        // A skip or a fatal failure in the base SetUp only leaves that function, so without this
        // check the writes below would run with no usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        domain_.Name = Unique("logon") + ".test";
        // The domain goes first because the user's row needs domain_.id.
        ASSERT_TRUE(WriteDomain(Db(), domain_, 0));
        UserRecord user;
        user.Mailbox = "ann";
        user.Password = "secret";
        ASSERT_TRUE(WriteUser(Db(), userId_, user, domain_.id));
    }

    DomainRecord domain_;
    int64_t userId_ = 0;
};

// The results told apart here are 0 for a log-on, 2 for a wrong password and 3 for an address
// without a user.
TEST_F(AuthenticateDb, LogsOnWithThePasswordOfTheBody) {
    const std::string address = "ann@" + domain_.Name;
    struct Case {
        std::string form;
        int result;
    };
    // The second case sends the password as "passwd" and also picks the language, which has to end
    // up in the browser session.
    for (const Case& c :
         {Case{"username=" + address + "&password=secret", 0},
          Case{"username=" + address + "&passwd=secret&Lang=de", 0}, Case{"username=" + address + "&password=wrong", 2},
          Case{"username=nobody@" + domain_.Name + "&password=secret", 3}}) {
        LogonRequest r("view=login", c.form, &Db());
        EXPECT_EQ(CAuthenticate::Check(r.data), c.result) << c.form;
        // The session's user is only checked after a log-on that succeeded.
        if (c.result != 0) continue;
        EXPECT_EQ(r.data.User().userId, userId_);
        EXPECT_EQ(r.data.User().email, address);
        EXPECT_EQ(r.data.User().domainId, domain_.id);
        EXPECT_FALSE(r.data.User().isAdmin);
        if (c.form.find("Lang=de") != std::string::npos) EXPECT_EQ(r.data.Browser().language, "de");
        // The password must stay out of the log even when the log-on works.
        EXPECT_EQ(r.log.GetText().find("secret"), std::string::npos);
    }
}

} // namespace
