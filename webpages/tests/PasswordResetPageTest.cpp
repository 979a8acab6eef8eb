// The link of the lost-password mail and the page it leads to: the new
// password set twice and checked, the link good once and for an hour, only
// the newest one good, refused alike when unknown, used or expired or when
// its account is switched off, ended by any change of the account's
// password, and only a digest of its secret kept.
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "services/PageRegistry.h"
#include "services/SessionMap.h"
#include "services/tests/SystemMessageTestSupport.h"
#include "services/tests/TestRequest.h"
#include "webpages/LogonPage.h"
#include "webpages/PasswordResetPage.h"
#include "webpages/UserPage.h"
#include "webpages/tests/FixedClock.h"
#include "webpages/tests/PageCall.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>

namespace {

using namespace systemmsgtest;

qm::SystemTime At(int hour, int minute) {
    qm::SystemTime time{};
    time.wYear = 2026;
    time.wMonth = 3;
    time.wDay = 9;
    time.wHour = uint16_t(hour);
    time.wMinute = uint16_t(minute);
    return time;
}

class PasswordResetPageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment_ = std::make_unique<Environment>();
        // The system-mail worker's own connection.
        RegisterDatabaseForThreads();
        domain_.Name = Unique("reset") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), domain_, 0));
        UserRecord ann;
        ann.Mailbox = "ann";
        ann.Password = "Old-pw-of-ann";
        ASSERT_TRUE(WriteUser(Db(), annId_, ann, domain_.id));
        Folders::Set("Domain", "DefaultDomainID", std::to_string(domain_.id));
        program_.Get().clock = &clock_;
        program_.Sessions().SetClock([this] { return sessionMs_; });
        Exec("delete from messages");
    }
    void TearDown() override {
        RegisterThreadDatabaseFactory({});
        environment_.reset();
    }

    // The lost-password mail for the name: the link's secret it carries;
    // empty when no mail went.
    std::string MailedToken(const std::string& name = "ann") {
        Exec("delete from messages");
        webtest::TestRequest r("POST", "view=login&forgotPassword=1", "username=" + name,
                               "application/x-www-form-urlencoded", &Db(), &program_.Get());
        CLogon page(r.data);
        PageDescriptor descriptor;
        EXPECT_EQ(page.HandleRequest(descriptor), 0);
        program_.TakeSystemMailLog();
        const auto queued = QueuedMessages(Db(), environment_->Dirs().Temp());
        if (queued.size() != 1) return {};
        const auto mail = ReadAsMailReader(queued[0].eml, environment_->Dirs().Temp());
        std::smatch m;
        const std::string links = mail.at("links");
        if (!std::regex_search(links, m, std::regex("view=password_reset&ResetToken=([0-9a-f]{64})"))) return {};
        return m[1];
    }
    // The reset page: GET with the link's query, or POST of its form.
    std::string Page(const std::string& method, const std::string& query, const std::string& form = "",
                     std::string* log = nullptr) {
        webtest::TestRequest r(method, query, form, form.empty() ? "" : "application/x-www-form-urlencoded", &Db(),
                               &program_.Get());
        CPasswordReset page(r.data);
        PageDescriptor descriptor;
        EXPECT_EQ(page.HandleRequest(descriptor), 0);
        if (log) *log = r.log.GetText();
        return r.data.Document().GetDocumentText().c_str();
    }
    std::string Open(const std::string& token) { return Page("GET", "view=password_reset&ResetToken=" + token); }
    std::string Post(const std::string& token, const std::string& password, const std::string& confirmation,
                     std::string* log = nullptr) {
        return Page("POST", "view=password_reset",
                    "ResetToken=" + token + "&password=" + password + "&confirm=" + confirmation, log);
    }
    std::string StoredPassword() {
        UserRecord user;
        EXPECT_TRUE(ReadUser(Db(), user, annId_));
        return user.Password;
    }
    static bool Has(const std::string& xml, const std::string& element) {
        return xml.find("<" + element + ">1</" + element + ">") != std::string::npos;
    }

    std::unique_ptr<Environment> environment_;
    qmtest::TestProgram program_;
    pagetest::FixedClock clock_{At(10, 0)};
    int64_t sessionMs_ = int64_t(1) << 40;
    DomainRecord domain_;
    int64_t annId_ = 0;
};

TEST_F(PasswordResetPageTest, TheLinkSetsANewPasswordOnce) {
    const std::string token = MailedToken();
    ASSERT_EQ(token.size(), 64u);
    const std::string form = Open(token);
    EXPECT_TRUE(Has(form, "ResetForm")) << form;
    EXPECT_NE(form.find("<Account>ann@" + domain_.Name + "</Account>"), std::string::npos) << form;

    // Refusals change nothing, and the link stays good.
    struct Refusal {
        const char* what;
        std::string password, confirmation;
        const char* element;
    };
    for (const Refusal& r :
         {Refusal{"the two differ", "New-pw-1", "New-pw-2", "PasswordsDiffer"},
          Refusal{"none given", "", "", "PasswordMissing"},
          Refusal{"too long to store", std::string(40, 'x'), std::string(40, 'x'), "PasswordTooLong"}}) {
        SCOPED_TRACE(r.what);
        const std::string xml = Post(token, r.password, r.confirmation);
        EXPECT_TRUE(Has(xml, r.element)) << xml;
        EXPECT_TRUE(Has(xml, "ResetForm")) << xml;
        EXPECT_FALSE(Has(xml, "PasswordSet")) << xml;
        EXPECT_EQ(StoredPassword(), "Old-pw-of-ann");
    }

    // A session of ann's, made with the old password, ends with it; the
    // failures that held her address back are forgotten.
    for (int i = 0; i < 6; ++i) program_.Sessions().LogonBackoff().Failed(annId_, "192.0.2.1");
    ASSERT_GT(program_.Sessions().LogonBackoff().WaitBeforeTry(annId_, "192.0.2.1"), 0);
    UserSession user;
    user.userId = annId_;
    BrowserSession browser;
    browser.userId = annId_;
    program_.Sessions().Create("ANNSESSIONANNSES", user, browser);
    std::string log;
    const std::string set = Post(token, "New-pw-1", "New-pw-1", &log);
    EXPECT_TRUE(Has(set, "PasswordSet")) << set;
    EXPECT_FALSE(Has(set, "ResetForm")) << set;
    EXPECT_EQ(StoredPassword(), "New-pw-1");
    EXPECT_FALSE(program_.Sessions().IsLive("ANNSESSIONANNSES"));
    EXPECT_EQ(program_.Sessions().LogonBackoff().WaitBeforeTry(annId_, "192.0.2.1"), 0);
    EXPECT_NE(log.find("ann@" + domain_.Name), std::string::npos) << log;
    EXPECT_EQ(log.find("New-pw-1"), std::string::npos) << log;

    // Spent: neither the form nor the link works again.
    EXPECT_TRUE(Has(Post(token, "Other-pw-1", "Other-pw-1"), "LinkInvalid"));
    EXPECT_TRUE(Has(Open(token), "LinkInvalid"));
    EXPECT_EQ(StoredPassword(), "New-pw-1");
}

TEST_F(PasswordResetPageTest, ExpiredWrongAndOlderLinksAreRefusedAlike) {
    const std::string first = MailedToken();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(Has(Open(first), "ResetForm"));
    struct Case {
        const char* what;
        std::string query;
        bool good;
    };
    std::string wrong = first;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const Case& c : {Case{"another secret", "view=password_reset&ResetToken=" + wrong, false},
                          Case{"cut short", "view=password_reset&ResetToken=" + first.substr(0, 63), false},
                          Case{"no secret", "view=password_reset", false},
                          Case{"an empty secret", "view=password_reset&ResetToken=", false}}) {
        SCOPED_TRACE(c.what);
        const std::string xml = Page("GET", c.query);
        EXPECT_EQ(Has(xml, "ResetForm"), c.good) << xml;
        EXPECT_EQ(Has(xml, "LinkInvalid"), !c.good) << xml;
    }

    // Good for an hour.
    clock_ = pagetest::FixedClock(At(10, 59));
    EXPECT_TRUE(Has(Open(first), "ResetForm"));
    clock_ = pagetest::FixedClock(At(11, 1));
    EXPECT_TRUE(Has(Open(first), "LinkInvalid"));
    EXPECT_TRUE(Has(Post(first, "New-pw-1", "New-pw-1"), "LinkInvalid"));
    EXPECT_EQ(StoredPassword(), "Old-pw-of-ann");

    // A newer mail (the page's limit lets one through in fifteen minutes)
    // makes the older link void.
    clock_ = pagetest::FixedClock(At(10, 20));
    sessionMs_ += 20 * 60 * 1000;
    const std::string second = MailedToken();
    sessionMs_ += 20 * 60 * 1000;
    const std::string third = MailedToken();
    ASSERT_FALSE(third.empty());
    EXPECT_NE(second, third);
    EXPECT_TRUE(Has(Open(second), "LinkInvalid"));
    EXPECT_TRUE(Has(Open(third), "ResetForm"));

    // Switched off for the account after the mail: the link no longer works.
    CSettingsMap rights(&Db(), domain_.id);
    rights.Load("UserRights", domain_.id, false);
    rights.SetString("AllowLostPasswordLink", "NO");
    ASSERT_TRUE(rights.Save(false));
    EXPECT_TRUE(Has(Open(third), "LinkInvalid"));
    Exec("delete from settings where section = 'UserRights' and name = 'AllowLostPasswordLink'");
    EXPECT_TRUE(Has(Open(third), "ResetForm"));
}

// The table holds one row per account, and no row holds the secret itself.
TEST_F(PasswordResetPageTest, OnlyADigestOfTheSecretIsKept) {
    const std::string token = MailedToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Int("select count(*) from passwordresets where userid = ?", annId_), 1);
    const auto rowsHolding = [&](const std::string& text) {
        DbCall call(Db());
        call.St().Prepare("select count(*) from passwordresets where tokenhash containing ?");
        call.St().Set(1, text);
        call.St().Execute();
        return call.St().Fetch() ? call.St().GetInt64(1) : -1;
    };
    EXPECT_EQ(rowsHolding(token.substr(0, 16)), 0);
    EXPECT_EQ(rowsHolding(token.substr(48)), 0);
}

// Switched off over XML-RPC, on a page or by an import: the account gets no
// link, and a link mailed before stops working, for the form and for its
// post; switched on again, a link still good works as before (as when the
// domain takes the lost-password link away and gives it back).
TEST_F(PasswordResetPageTest, NoLinkWorksForAnAccountSwitchedOff) {
    struct Case {
        const char* name;
        bool offBeforeMail;
        bool offAfterMail;
        bool onAgain;
        bool mailed;
        bool works;
    };
    for (const Case& c : {Case{"switched on", false, false, false, true, true},
                          Case{"switched off before the mail", true, false, false, false, false},
                          Case{"switched off after the mail", false, true, false, true, false},
                          Case{"switched off, then on again", false, true, true, true, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteUserIsEnabled(Db(), annId_, c.offBeforeMail ? 0 : 1));
        sessionMs_ += 20 * 60 * 1000; // past the page's limit of one mail a while
        const std::string token = MailedToken();
        ASSERT_EQ(!token.empty(), c.mailed);
        if (!c.mailed) {
            EXPECT_EQ(Int("select count(*) from passwordresets where userid = ?", annId_), 0);
            continue;
        }
        if (c.offAfterMail) ASSERT_TRUE(WriteUserIsEnabled(Db(), annId_, 0));
        if (c.onAgain) ASSERT_TRUE(WriteUserIsEnabled(Db(), annId_, 1));
        const std::string form = Open(token);
        EXPECT_EQ(Has(form, "ResetForm"), c.works) << form;
        EXPECT_EQ(Has(form, "LinkInvalid"), !c.works) << form;
        ASSERT_TRUE(WriteUserPassword(Db(), annId_, "Old-pw-of-ann"));
        const std::string set = Post(token, "New-pw-1", "New-pw-1");
        EXPECT_EQ(Has(set, "PasswordSet"), c.works) << set;
        EXPECT_EQ(Has(set, "LinkInvalid"), !c.works) << set;
        EXPECT_EQ(StoredPassword(), c.works ? "New-pw-1" : "Old-pw-of-ann");
    }
}

// Whichever way ann's password changes, the link mailed to her before ends
// with it: its form is refused and its post sets nothing. A save that leaves
// her password as it was leaves the link good.
TEST_F(PasswordResetPageTest, AChangeOfThePasswordEndsTheLinkMailedBefore) {
    UserRecord boss, bob;
    boss.Mailbox = "boss";
    boss.Password = "Pw-of-boss";
    bob.Mailbox = "bob";
    bob.Password = "Pw-of-bob";
    int64_t bossId = 0, bobId = 0;
    ASSERT_TRUE(WriteUser(Db(), bossId, boss, domain_.id));
    ASSERT_TRUE(WriteUser(Db(), bobId, bob, domain_.id));
    WriteUserAdminDomains(Db(), bossId, {0});
    const pagetest::Caller annSelf{annId_, false, false}, global{bossId, true, true};
    const std::string annParam = "&user=" + std::to_string(annId_);

    const auto ownOptions = [&](const std::string& password) {
        const auto setting = [](const char* section, const char* name, const std::string& value) {
            return std::string("<setting id=\"0\" domainid=\"0\"><Section>") + section + "</Section><Name>" + name +
                   "</Name><Value>" + value + "</Value></setting>";
        };
        return pagetest::CallPage<CUser>(Db(), program_.Get(), annSelf, "", "view=user_settings&POSTXML=1" + annParam,
                                         "<root>" + setting("ChangePassword", "Password", password) +
                                             setting("ChangePassword", "PasswordConfirm", password) +
                                             setting("UserOptions", "ItemsPerPage", "7") + "</root>");
    };
    const auto accountForm = [&](const std::string& password) {
        std::string xml = "<root><Domain>" + std::to_string(domain_.id) +
                          "</Domain><Mailbox>ann</Mailbox><RealName>Ann Renamed</RealName><Disabled>0</Disabled>"
                          "<IsAdmin>0</IsAdmin><Type>1</Type>";
        if (!password.empty()) xml += "<Password>" + password + "</Password><Password2>" + password + "</Password2>";
        xml += "<list name=\"Aliases\"></list><list name=\"SelectedDomains\"></list></root>";
        return pagetest::CallPage<CUser>(Db(), program_.Get(), global, "", "view=user_edit&POSTXML=1" + annParam, xml);
    };
    std::string other; // a second link of ann's, outstanding with the first
    const auto saved = [](const pagetest::Answer& answer) {
        EXPECT_EQ(answer.error, "") << answer.xml;
        return !answer.thrown && answer.status == 0;
    };
    struct Case {
        const char* path;
        std::function<bool()> change;
        const char* password; // hers afterwards
        bool ends;
    };
    const Case cases[] = {
        {"her options page, a new password", [&] { return saved(ownOptions("Own-pw-1")); }, "Own-pw-1", true},
        {"an administrator's account form, a new password", [&] { return saved(accountForm("Admin-pw-1")); },
         "Admin-pw-1", true},
        {"another link of hers, spent", [&] { return Has(Post(other, "Link-pw-1", "Link-pw-1"), "PasswordSet"); },
         "Link-pw-1", true},
        {"her options page, other options only", [&] { return saved(ownOptions("")); }, "Old-pw-of-ann", false},
        {"an administrator's account form, no new password", [&] { return saved(accountForm("")); }, "Old-pw-of-ann",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(WriteUserPassword(Db(), annId_, "Old-pw-of-ann"));
        sessionMs_ += 20 * 60 * 1000; // past the page's limit of one mail a while
        const std::string token = MailedToken();
        ASSERT_FALSE(token.empty());
        // Ann keeps her newest link only: the second is mailed to bob and
        // handed over to her.
        sessionMs_ += 20 * 60 * 1000;
        other = MailedToken("bob");
        ASSERT_FALSE(other.empty());
        Exec("update passwordresets set userid=" + std::to_string(annId_) + " where userid=" + std::to_string(bobId));
        ASSERT_TRUE(Has(Open(other), "ResetForm"));

        ASSERT_TRUE(c.change());
        EXPECT_EQ(StoredPassword(), c.password);
        const std::string form = Open(token);
        EXPECT_EQ(Has(form, "LinkInvalid"), c.ends) << form;
        EXPECT_EQ(Has(form, "ResetForm"), !c.ends) << form;
        const std::string set = Post(token, "Late-pw-1", "Late-pw-1");
        EXPECT_EQ(Has(set, "LinkInvalid"), c.ends) << set;
        EXPECT_EQ(Has(set, "PasswordSet"), !c.ends) << set;
        EXPECT_EQ(StoredPassword(), c.ends ? c.password : "Late-pw-1");
    }
}

} // namespace
