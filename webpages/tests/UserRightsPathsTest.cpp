// The domain's user rights on every page that acts on a user's own account,
// on the real database: each right and path as the user himself and as his
// domain's administrator, with the right taken away and granted, checking
// the answer and what the rows hold afterwards.
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/MessageMarks.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "testsupport/TestProgram.h"
#include "webpages/MessageLog.h"
#include "webpages/QuarantineManager.h"
#include "webpages/UserPage.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageTestWorld.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace userrightstest {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kOldPassword = "Pw-old-1";
constexpr const char* kNewPassword = "Pw-new-1";

std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

using pagetest::Answer;
using pagetest::Caller;

// The paths that act on what a right covers.
enum class Path {
    OptionsPassword,   // user_settings: a new password
    OptionsQuarantine, // user_settings: his own quarantine options
    OptionsSpamFilter, // user_settings: his spam filter switched off
    FormPassword,      // user_edit: a new password on the user form
    QuarantinePage,    // quarantine_ajax: a message of his quarantine deleted
    QuarantineLink,    // quarantine_manager: the report's link deletes one
    MessageLog,        // message_log_ajax: his message log shown
};

class UserRightsPaths : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        texts_ = std::make_unique<pagetest::ProjectLanguageTexts>();
        domain_ = DomainRecord();
        domain_.Name = Unique("rights") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), domain_, 0));
        admin_ = pagetest::AddUser(Db(), "dom", domain_.id, {domain_.id});
        ann_ = pagetest::AddUser(Db(), "ann", domain_.id);
        ASSERT_TRUE(InsertQuarantineReport(Db(), annKey_, ann_));
    }
    void TearDown() override { texts_.reset(); }

    Caller User() const { return {ann_, false, false}; }
    Caller Admin() const { return {admin_, true, false}; }

    // The domain's own row of the right.
    void SetRight(const char* right, const char* value) {
        CSettingsMap rights(&Db(), domain_.id);
        rights.Load("UserRights", domain_.id, false);
        rights.SetString(right, value);
        ASSERT_TRUE(rights.Save(false));
    }

    // Ann as she was before a case: her first password, no rows of her own.
    void ResetAnn() {
        ASSERT_TRUE(WriteUserPassword(Db(), ann_, kOldPassword));
        Exec("delete from usersettings where userid=" + std::to_string(ann_));
        message_ = 0;
    }

    int64_t QuarantinedForAnn() {
        MessageRecord m;
        m.touserid = ann_;
        m.todomainid = domain_.id;
        m.state = kMsgQuarantined;
        m.quarant = MessageQuarant::User;
        m.rcptto = "ann@" + domain_.Name;
        m.mailfrom = "eve@evil.example";
        m.fromuser = "eve";
        m.fromdomain = "evil.example";
        m.destination = "L:" + std::to_string(domain_.id);
        m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - 3600);
        EXPECT_TRUE(WriteMessage(m, Db(), false, false)) << Db().LastError();
        return m.id;
    }

    static std::string Setting(const char* section, const char* name, const char* value) {
        return std::string("<setting id=\"0\" domainid=\"0\"><Section>") + section + "</Section><Name>" + name +
               "</Name><Value>" + value + "</Value></setting>";
    }

    template <class Page>
    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return pagetest::CallPage<Page>(Db(), program_.Get(), caller, kToken, query, posted);
    }

    Answer Send(Path path, const Caller& caller) {
        const std::string ann = std::to_string(ann_);
        const std::string options = "view=user_settings&POSTXML=1&user=" + ann;
        switch (path) {
            case Path::OptionsPassword:
                return Call<CUser>(caller, options,
                                   "<root>" + Setting("ChangePassword", "Password", kNewPassword) +
                                       Setting("ChangePassword", "PasswordConfirm", kNewPassword) + "</root>");
            case Path::OptionsQuarantine:
                // An option is his to change with his own options in force.
                return Call<CUser>(caller, options,
                                   "<root>" + Setting("Quarantine", "OverideOptions", "YES") +
                                       Setting("Quarantine", "HoldMsgs", "YES") + "</root>");
            case Path::OptionsSpamFilter:
                return Call<CUser>(caller, options,
                                   "<root>" + Setting("UserOptions", "DisableSpamFilter", "YES") + "</root>");
            case Path::FormPassword:
                return Call<CUser>(caller, "view=user_edit&POSTXML=1&user=" + ann,
                                   "<root><Domain>" + std::to_string(domain_.id) +
                                       "</Domain><Mailbox>ann</Mailbox><RealName>Ann</RealName><Disabled>0</"
                                       "Disabled><IsAdmin>0</IsAdmin><Type>1</Type><Password>" +
                                       kNewPassword + "</Password><Password2>" + kNewPassword +
                                       "</Password2><list name=\"Aliases\"></list><list "
                                       "name=\"SelectedDomains\"></list></root>");
            case Path::QuarantinePage:
                message_ = QuarantinedForAnn();
                return Call<CMessageLog>(caller, "view=quarantine_ajax&user=" + ann + "&Action=Delete&Selected=" +
                                                     std::to_string(message_) + "&QMToken=" + kToken);
            case Path::QuarantineLink:
                // The link alone, no session.
                message_ = QuarantinedForAnn();
                return Call<CQuarantineManager>({},
                                                "view=quarantine_manager&msgid=" + std::to_string(message_) +
                                                    "&userid=" + ann + "&guid=" + annKey_ + "&action=delete",
                                                "<root/>");
            case Path::MessageLog:
                return Call<CMessageLog>(caller, "view=message_log_ajax&user=" + ann);
        }
        return {};
    }

    // Whether the path's change is in the rows; nothing for a page that
    // only shows.
    std::optional<bool> Stored(Path path) {
        const std::string ann = std::to_string(ann_);
        switch (path) {
            case Path::OptionsPassword:
            case Path::FormPassword: {
                UserRecord user;
                EXPECT_TRUE(ReadUser(Db(), user, ann_));
                return user.Password == kNewPassword;
            }
            case Path::OptionsQuarantine:
                return Int("select count(*) from usersettings where section='Quarantine' and userid=" + ann) != 0;
            case Path::OptionsSpamFilter:
                return Int("select count(*) from usersettings where name='DisableSpamFilter' and userid=" + ann) != 0;
            case Path::QuarantinePage:
            case Path::QuarantineLink: {
                MessageRecord m;
                EXPECT_TRUE(ReadMessageWithMarks(m, Db(), message_));
                return m.state != kMsgQuarantined;
            }
            case Path::MessageLog:
                return std::nullopt;
        }
        return std::nullopt;
    }

    // The page's refusal: its page error, a thrown status, or the error
    // the link page writes; empty when it did its work.
    static std::string Refusal(const Answer& answer) {
        if (answer.thrown) return answer.error;
        if (answer.status != 0) return "HTTP " + std::to_string(answer.status);
        if (answer.xml.find("<Error>1</Error>") == std::string::npos) return "";
        const size_t from = answer.xml.find("<Message>") + 9;
        return answer.xml.substr(from, answer.xml.find("</Message>") - from);
    }

    std::unique_ptr<pagetest::ProjectLanguageTexts> texts_;
    qmtest::TestProgram program_;
    DomainRecord domain_;
    int64_t admin_ = 0, ann_ = 0, message_ = 0;
    std::string annKey_;
};

TEST_F(UserRightsPaths, EachRightHoldsOnEveryPathForTheUserAloneNotHisAdministrator) {
    struct Row {
        const char* right;
        Path path;
        const char* name;
        int refusal;       // the language text refusing the user himself
        bool userReaches;  // the user form is an administrator's: the user is refused it anyway
        bool adminReaches; // the report's link acts for its user alone
    };
    const Row rows[] = {
        {"AllowPasswordModification", Path::OptionsPassword, "options page, password", 2502, true, true},
        {"AllowPasswordModification", Path::FormPassword, "user form, password", 2502, false, true},
        {"AllowQuarantineConfig", Path::OptionsQuarantine, "options page, quarantine options", 2504, true, true},
        {"AllowDisableSpamFilter", Path::OptionsSpamFilter, "options page, spam filter off", 2538, true, true},
        {"AllowManageQuarantine", Path::QuarantinePage, "quarantine page, delete", 2539, true, true},
        {"AllowManageQuarantine", Path::QuarantineLink, "report link, delete", 2539, true, false},
        {"AllowViewMsgLog", Path::MessageLog, "message log", 7700, true, true},
    };
    for (const Row& row : rows) {
        for (const char* value : {"NO", "YES"}) {
            for (const bool himself : {true, false}) {
                if (himself ? !row.userReaches : !row.adminReaches) continue;
                SCOPED_TRACE(std::string(row.name) + ", " + row.right + "=" + value + ", " +
                             (himself ? "the user himself" : "his domain's administrator"));
                SetRight(row.right, value);
                ResetAnn();
                const Answer answer = Send(row.path, himself ? User() : Admin());
                const bool refused = himself && std::string(value) == "NO";
                EXPECT_EQ(Refusal(answer), refused ? Text(row.refusal) : "") << answer.xml;
                if (const std::optional<bool> stored = Stored(row.path)) EXPECT_EQ(*stored, !refused);
            }
        }
    }
    // Whatever his rights, the user form stays his administrator's.
    SetRight("AllowPasswordModification", "YES");
    ResetAnn();
    EXPECT_EQ(Refusal(Send(Path::FormPassword, User())), Text(7651));
    EXPECT_EQ(Stored(Path::FormPassword), false);
}

// The options page refuses the whole post: nothing of it is written.
TEST_F(UserRightsPaths, ARefusedPostWritesNothingOfIt) {
    SetRight("AllowDisableSpamFilter", "NO");
    ResetAnn();
    const Answer answer = Call<CUser>(User(), "view=user_settings&POSTXML=1&user=" + std::to_string(ann_),
                                      "<root>" + Setting("UserOptions", "ItemsPerPage", "7") +
                                          Setting("UserOptions", "DisableSpamFilter", "YES") +
                                          Setting("ChangePassword", "Password", kNewPassword) +
                                          Setting("ChangePassword", "PasswordConfirm", kNewPassword) + "</root>");
    EXPECT_EQ(answer.error, Text(2538));
    EXPECT_EQ(Int("select count(*) from usersettings where userid=" + std::to_string(ann_)), 0);
    EXPECT_EQ(Stored(Path::OptionsPassword), false);
}

// Switching the filter back on needs no right.
TEST_F(UserRightsPaths, TheSpamFilterSwitchedOnNeedsNoRight) {
    SetRight("AllowDisableSpamFilter", "NO");
    ResetAnn();
    const std::string query = "view=user_settings&POSTXML=1&user=" + std::to_string(ann_);
    EXPECT_EQ(
        Call<CUser>(User(), query, "<root>" + Setting("UserOptions", "DisableSpamFilter", "NO") + "</root>").error, "");
    EXPECT_EQ(Int("select count(*) from usersettings where name='DisableSpamFilter' and val='NO' and userid=" +
                  std::to_string(ann_)),
              1);
}

// The user's own row of a right comes before his domain's.
TEST_F(UserRightsPaths, TheAccountsOwnRowComesFirst) {
    SetRight("AllowPasswordModification", "YES");
    ResetAnn();
    CUserSettingsMap own(&Db(), ann_);
    own.Load("UserRights", false);
    own.SetString("AllowPasswordModification", "NO");
    ASSERT_TRUE(own.Save());
    EXPECT_EQ(Refusal(Send(Path::OptionsPassword, User())), Text(2502));
    EXPECT_EQ(Stored(Path::OptionsPassword), false);
}

} // namespace
} // namespace userrightstest
