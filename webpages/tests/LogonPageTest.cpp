// The log-on page's data and the lost-password mail: what is queued, for
// whom, what a mail reader sees of it (a link, never the password), and
// that the page answers alike whether or not a mail goes, after the same
// work: the mail is made by the program's system-mail worker.
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/log/Log.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "services/PageRegistry.h"
#include "services/SystemMailWorker.h"
#include "services/tests/SystemMessageTestSupport.h"
#include "services/tests/TestRequest.h"
#include "webpages/LogonPage.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace {

using namespace systemmsgtest;

class LogonPageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment_ = std::make_unique<Environment>();
        // The system-mail worker's own connection.
        RegisterDatabaseForThreads();
        if (domain_.id == 0) {
            domain_.Name = Unique("mailme") + ".test";
            ASSERT_TRUE(WriteDomain(Db(), domain_, 0));
            UserRecord ann;
            ann.Mailbox = "ann";
            ann.Password = "Pw-of-ann-42";
            ann.RealName = "Ann \"Q\" <script>alert(1)</script> ]]> x\r\ny";
            ASSERT_TRUE(WriteUser(Db(), annId_, ann, domain_.id));
            UserRecord empty;
            empty.Mailbox = "nopass";
            int64_t id = 0;
            ASSERT_TRUE(WriteUser(Db(), id, empty, domain_.id));
            UserRecord off;
            off.Mailbox = "off";
            off.Password = "Pw-of-off-42";
            off.isenabled = 0;
            int64_t offId = 0;
            ASSERT_TRUE(WriteUser(Db(), offId, off, domain_.id));
            // Names of ann's that others may make: an alias in a domain of
            // its own, and the domain's alias name.
            aliasDomain_.Name = Unique("drop") + ".test";
            ASSERT_TRUE(WriteDomain(Db(), aliasDomain_, 0));
            domainAlias_ = Unique("other-name") + ".test";
            ASSERT_TRUE(WriteDomainAliases(Db(), domain_.id, {domainAlias_}));
            ASSERT_TRUE(ReplaceUserAliases(Db(), annId_, {"da-drop@" + aliasDomain_.Name}, true));
            UserRecord outside;
            outside.Password = "Pw-of-ext-42";
            outside.RealName = "Ext";
            int64_t extId = 0;
            ASSERT_TRUE(WriteUser(Db(), extId, outside, 0));
            external_ = Unique("ext") + "@outside.test";
            ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), extId, external_));
        }
        Folders::Set("Domain", "DefaultDomainID", std::to_string(domain_.id));
        SetLostPasswordLink("");
        Exec("delete from messages");
    }
    void TearDown() override {
        RegisterThreadDatabaseFactory({});
        environment_.reset();
    }

    // The domain's own UserRights/AllowLostPasswordLink; empty removes it.
    void SetLostPasswordLink(const std::string& value) {
        Exec("delete from settings where section = 'UserRights' and name = 'AllowLostPasswordLink'");
        if (value.empty()) return;
        CSettingsMap rights(&Db(), domain_.id);
        rights.Load("UserRights", domain_.id, false);
        rights.SetString("AllowLostPasswordLink", value);
        ASSERT_TRUE(rights.Save(false));
    }

    // The page's answer once the mail it asked for, if any, is made; `log`:
    // the request's lines, then the mail's.
    std::string Page(const std::string& query, const std::string& form, std::string* log = nullptr,
                     qmtest::TestProgram* program = nullptr) {
        webtest::TestRequest r("POST", query, form, "application/x-www-form-urlencoded", &Db(),
                               program ? &program->Get() : nullptr);
        CLogon page(r.data);
        PageDescriptor descriptor;
        EXPECT_EQ(page.HandleRequest(descriptor), 0);
        const std::string mailLog = (program ? *program : r.program).TakeSystemMailLog();
        if (log) *log = r.log.GetText() + mailLog;
        return r.data.Document().GetDocumentText().c_str();
    }
    int64_t Links() { return Int("select count(*) from passwordresets"); }

    std::unique_ptr<Environment> environment_;
    static inline DomainRecord domain_;
    static inline DomainRecord aliasDomain_;
    static inline std::string domainAlias_;
    static inline std::string external_;
    static inline int64_t annId_ = 0;
};

TEST_F(LogonPageTest, LoginDataWithoutTheMail) {
    const std::string xml = Page("view=login", "");
    EXPECT_NE(xml.find("<Name>English</Name>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Code>en</Code>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<URLs>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<Password>"), std::string::npos) << xml;
    // Missing from the database: the link is offered.
    EXPECT_NE(xml.find("<AllowLostPasswordLink>1</AllowLostPasswordLink>"), std::string::npos) << xml;
    SetLostPasswordLink("NO");
    EXPECT_NE(Page("view=login", "").find("<AllowLostPasswordLink>0</AllowLostPasswordLink>"), std::string::npos);
}

TEST_F(LogonPageTest, PasswordMailGoesOnlyWhereItShould) {
    struct Case {
        const char* name;
        std::string username;
        std::string link; // the domain's AllowLostPasswordLink
        bool mailed;
        std::string key;
        std::string recipient;
    };
    const std::string domain = domain_.Name;
    for (const Case& c : {
             Case{"mailbox", "Ann", "", true, "L:" + std::to_string(domain_.id), "ann@" + domain},
             Case{"address", "ann@" + domain, "YES", true, "L:" + std::to_string(domain_.id), "ann@" + domain},
             // Names that others may have made lead to the account's own
             // address, never to themselves.
             Case{"alias", "DA-Drop@" + aliasDomain_.Name, "", true, "L:" + std::to_string(domain_.id),
                  "ann@" + domain},
             Case{"domain alias", "ann@" + domainAlias_, "", true, "L:" + std::to_string(domain_.id), "ann@" + domain},
             Case{"external administrator", external_, "", true, "D:outside.test", external_},
             Case{"unknown user", "nobody", "", false, "", ""},
             Case{"unknown address", "nobody@" + domain, "", false, "", ""},
             Case{"switched off", "ann", "NO", false, "", ""},
             Case{"account switched off", "off", "", false, "", ""},
             Case{"no stored password", "nopass", "", false, "", ""},
         }) {
        SCOPED_TRACE(c.name);
        SetLostPasswordLink(c.link);
        Exec("delete from messages");
        std::string log;
        // The value of forgotPassword is not looked at.
        const std::string xml = Page("view=login&forgotPassword=0", "username=" + c.username, &log);
        EXPECT_NE(xml.find("<EmailedPassword>1</EmailedPassword>"), std::string::npos) << xml;
        EXPECT_EQ(xml.find("<Password>"), std::string::npos) << xml;
        EXPECT_EQ(xml.find("Pw-of-ann-42"), std::string::npos) << xml;
        EXPECT_EQ(log.find("Pw-of-ann-42"), std::string::npos) << log;
        EXPECT_EQ(log.find("Pw-of-ext-42"), std::string::npos) << log;
        const auto queued = QueuedMessages(Db(), environment_->Dirs().Temp());
        if (!c.mailed) {
            EXPECT_TRUE(queued.empty());
            continue;
        }
        EXPECT_NE(log.find("Link to set a new password mailed to"), std::string::npos) << log;
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].row.destination, c.key);
        EXPECT_EQ(queued[0].row.rcptto, c.recipient);
        EXPECT_EQ(queued[0].row.state, kMsgQueued);
        const auto mail = ReadAsMailReader(queued[0].eml, environment_->Dirs().Temp());
        EXPECT_EQ(mail.at("subject"), "Reset your Quillmere password");
        EXPECT_NE(mail.at("from").find("<noreply@" + domain + ">"), std::string::npos) << mail.at("from");
        EXPECT_EQ(mail.at("defects"), "0");
        EXPECT_NE(mail.at("to").find("<" + c.recipient + ">"), std::string::npos) << mail.at("to");
        const std::string& text = mail.at("text");
        EXPECT_NE(text.find("Quillmere.dll"), std::string::npos) << text;
        // A link to set a new password, valid once; never the password.
        EXPECT_TRUE(
            std::regex_search(text, std::regex("Quillmere\\.dll\\?view=password_reset&ResetToken=[0-9a-f]{64}")))
            << text;
        EXPECT_EQ(text.find("Pw-of-ann-42"), std::string::npos) << text;
        EXPECT_EQ(text.find("Pw-of-ext-42"), std::string::npos) << text;
        if (c.recipient == external_) continue;
        // The full name is text, whatever it holds (a script element's
        // content would not be shown).
        EXPECT_NE(text.find("Ann \"Q\" <script>alert(1)</script> ]]>"), std::string::npos) << text;
    }
}

// One mail per account in fifteen minutes of the program's clock, whichever
// name asks; another account is not held back by it.
TEST_F(LogonPageTest, PasswordMailsAreLimitedPerAccount) {
    qmtest::TestProgram program;
    int64_t now = int64_t(1) << 40;
    program.Sessions().SetClock([&now] { return now; });
    struct Step {
        const char* name;
        int64_t minutes; // the clock's advance before the request
        std::string username;
        bool mailed;
    };
    for (const Step& step : {
             Step{"first", 0, "ann", true},
             Step{"again at once", 0, "ann", false},
             Step{"through the alias", 5, "da-drop@" + aliasDomain_.Name, false},
             Step{"another account", 0, external_, true},
             Step{"nearly fifteen minutes on", 9, "ann@" + domain_.Name, false},
             Step{"fifteen minutes on", 1, "ann", true},
         }) {
        SCOPED_TRACE(step.name);
        now += step.minutes * 60 * 1000;
        Exec("delete from messages");
        std::string log;
        const std::string xml = Page("view=login&forgotPassword=1", "username=" + step.username, &log, &program);
        EXPECT_NE(xml.find("<EmailedPassword>1</EmailedPassword>"), std::string::npos) << xml;
        EXPECT_EQ(QueuedMessages(Db(), environment_->Dirs().Temp()).size(), step.mailed ? 1u : 0u);
        EXPECT_EQ(log.find("withheld") != std::string::npos, !step.mailed) << log;
    }
}

// The page's answer is the same as for a mail that went: it tells nobody
// that the account exists; the log says what happened.
TEST_F(LogonPageTest, AMissingTemplateIsAFailureNotAMail) {
    std::filesystem::remove(environment_->Dirs().Templates() / "forgotten_password.xsl");
    std::string log;
    const std::string xml = Page("view=login&forgotPassword=1", "username=ann", &log);
    EXPECT_NE(xml.find("<EmailedPassword>1</EmailedPassword>"), std::string::npos) << xml;
    EXPECT_NE(log.find("could not be mailed to ann"), std::string::npos) << log;
    EXPECT_TRUE(QueuedMessages(Db(), environment_->Dirs().Temp()).empty());
}

// The request only hands the name on: while the worker is held, no name
// has a link or a mail yet, and every name gets the same document; once
// the worker runs, the account that may use a link has its mail.
TEST_F(LogonPageTest, EveryNameGetsTheSameAnswerBeforeAnyMailIsMade) {
    struct Case {
        const char* name;
        std::string username;
        bool mailed;
    };
    qmtest::TestProgram program;
    std::string first;
    for (const Case& c :
         {Case{"account", "ann", true}, Case{"unknown name", "nobody", false},
          Case{"account switched off", "off@" + domain_.Name, false}, Case{"no stored password", "nopass", false}}) {
        SCOPED_TRACE(c.name);
        Exec("delete from messages");
        Exec("delete from passwordresets");
        qm::Event release(qm::EventReset::Manual, false);
        ASSERT_TRUE(program.SystemMail().Post([&release](CSmtpDB&, CSessionLog&) { release.Wait(qm::kInfinite); },
                                              CSessionLog(), LogHTTP));
        webtest::TestRequest r("POST", "view=login&forgotPassword=1", "username=" + c.username,
                               "application/x-www-form-urlencoded", &Db(), &program.Get());
        CLogon page(r.data);
        PageDescriptor descriptor;
        EXPECT_EQ(page.HandleRequest(descriptor), 0);
        const std::string xml = r.data.Document().GetDocumentText().c_str();
        if (first.empty()) first = xml;
        EXPECT_EQ(xml, first);
        EXPECT_EQ(Links(), 0);
        EXPECT_TRUE(QueuedMessages(Db(), environment_->Dirs().Temp()).empty());

        release.Set();
        program.TakeSystemMailLog();
        EXPECT_EQ(Links(), c.mailed ? 1 : 0);
        EXPECT_EQ(QueuedMessages(Db(), environment_->Dirs().Temp()).size(), c.mailed ? 1u : 0u);
    }
}

// A program without the worker (or whose worker cannot run) makes the mail
// on the request's path: none is lost.
TEST_F(LogonPageTest, WithoutTheWorkerTheRequestMakesTheMail) {
    qmtest::TestProgram program;
    program.Get().systemMail = nullptr;
    std::string log;
    Page("view=login&forgotPassword=1", "username=ann", &log, &program);
    EXPECT_NE(log.find("Link to set a new password mailed to"), std::string::npos) << log;
    EXPECT_EQ(QueuedMessages(Db(), environment_->Dirs().Temp()).size(), 1u);
}

} // namespace
