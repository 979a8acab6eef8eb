// Refusals in words that fit: each caller asks for what is not his, through
// the page table as the listener runs it, and reads the reason (another
// domain's, another account's, an administrator's, a global administrator's,
// a missing right, a log-on), with nothing written.
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "foundation/text/ExceptObj.h"
#include "services/HttpStatus.h"
#include "services/PageRegistry.h"
#include "webpages/PageTable.h"
#include "webpages/tests/MessagePageFixture.h"
#include "webpages/tests/PageCall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace refusaltextstest {
namespace {

enum class Who { GlobalAdmin, DomainAdmin, User, UserWithoutLog, OtherUser, OtherDomainAdmin, Nobody };

const char* Name(Who who) {
    switch (who) {
        case Who::GlobalAdmin:
            return "admin@example";
        case Who::DomainAdmin:
            return "da@example";
        case Who::User:
            return "user@example";
        case Who::UserWithoutLog:
            return "nolog@example";
        case Who::OtherUser:
            return "user@other";
        case Who::OtherDomainAdmin:
            return "dab@other";
        case Who::Nobody:
            return "nobody logged on";
    }
    return "";
}

class RefusalTextsTest : public pagetest::MessagePageTest {
protected:
    void SetUp() override {
        pagetest::MessagePageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (example_.id == 0) MakeWorld();
        RegisterAllPages(registry_);
    }

    void MakeWorld() {
        example_.Name = Unique("example") + ".test";
        other_.Name = Unique("other") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), example_, 0));
        ASSERT_TRUE(WriteDomain(Db(), other_, 0));
        admin_ = pagetest::AddUser(Db(), "admin", example_.id, {0});
        da_ = pagetest::AddUser(Db(), "da", example_.id, {example_.id});
        user_ = pagetest::AddUser(Db(), "user", example_.id);
        nolog_ = pagetest::AddUser(Db(), "nolog", example_.id);
        other_user_ = pagetest::AddUser(Db(), "user", other_.id);
        dab_ = pagetest::AddUser(Db(), "dab", other_.id, {other_.id});
        // One user of example.com without the message log's right.
        CUserSettingsMap rights(&Db(), nolog_);
        rights.Load("UserRights", false);
        rights.SetString("AllowViewMsgLog", "NO");
        ASSERT_TRUE(rights.Save());
    }

    static int64_t IdOf(Who who) {
        switch (who) {
            case Who::GlobalAdmin:
                return admin_;
            case Who::DomainAdmin:
                return da_;
            case Who::User:
                return user_;
            case Who::UserWithoutLog:
                return nolog_;
            case Who::OtherUser:
                return other_user_;
            case Who::OtherDomainAdmin:
                return dab_;
            case Who::Nobody:
                break;
        }
        return 0;
    }

    // The caller as his session holds him: rights read from the database.
    pagetest::Caller As(Who who) {
        if (who == Who::Nobody) return {};
        const int64_t id = IdOf(who);
        UserSession session;
        session.userId = id;
        session.Load(Db());
        EXPECT_FALSE(session.invalid) << Name(who);
        return {id, session.isAdmin, session.isGlobalAdmin};
    }

    // What a request may change: the accounts of both domains and their settings.
    std::string World() {
        std::string text;
        for (const int64_t domain : {example_.id, other_.id}) {
            text += pagetest::RowsText(Db(),
                                       "select u.id, u.mailbox, u.isenabled, u.realname, u.pwd from users u join "
                                       "domainusers du on du.userid=u.id where du.domainid=? order by u.id",
                                       domain);
            text += pagetest::RowsText(Db(),
                                       "select s.userid, s.section, s.name, s.val from usersettings s join "
                                       "domainusers du on du.userid=s.userid where du.domainid=? order by s.id",
                                       domain);
        }
        return text;
    }

    // The page's refusal as the listener meets it, empty when the page ran;
    // a refused page has written nothing.
    std::string Refusal(Who caller, const std::string& query) {
        const auto r = pagetest::NewRequest(Db(), program_.Get(), As(caller), kToken, query, "");
        r->data.Browser().language = "en";
        const std::string emptyDocument = r->data.Document().GetDocumentText().c_str();
        PageDescriptor page;
        try {
            RunPage(registry_, r->data, page);
        } catch (const CExceptObj& refused) {
            EXPECT_EQ(r->data.Document().GetDocumentText().c_str(), emptyDocument) << query;
            return refused.message.c_str();
        } catch (const HttpStatus& status) {
            return "HTTP " + std::to_string(status.Code());
        }
        return "";
    }

    PageRegistry registry_;
    static inline DomainRecord example_, other_;
    static inline int64_t admin_ = 0, da_ = 0, user_ = 0, nolog_ = 0, other_user_ = 0, dab_ = 0;
};

TEST_F(RefusalTextsTest, EachCallerReadsTheReasonAndNothingIsWritten) {
    const std::string other = std::to_string(other_.id);
    const std::string otherUser = std::to_string(other_user_);
    const std::string token = std::string("&QMToken=") + kToken;
    // A settings save the user page takes from its owner.
    const std::string settings =
        "<root><setting id=\"0\" domainid=\"0\"><Section>UserOptions</Section><Name>ItemsPerPage</Name>"
        "<Value>7</Value></setting></root>";
    struct Row {
        Who caller;
        std::string query;
        std::string posted;
        int text;
    };
    const Row rows[] = {
        // A domain's administrator: another domain's data, the global data,
        // a global administrator's page, a global administrator's account.
        {Who::DomainAdmin, "view=admin_list&List=1&domain=" + other, "", 7650},
        {Who::DomainAdmin, "view=user_edit&user=" + otherUser, "", 7650},
        {Who::DomainAdmin, "view=user_list&List=1&Action=Delete&Selected=" + otherUser + token, "", 7650},
        {Who::DomainAdmin, "view=disclaimer_list&List=1&domain=0", "", 1141},
        {Who::DomainAdmin, "view=logfile_list", "", 1141},
        {Who::DomainAdmin, "view=user_edit&user=" + std::to_string(admin_), "", 1142},
        // A user: an administrator's page, an administrator's view of a
        // page of his, another account's data, a right he lacks.
        {Who::User, "view=admin_list&List=1", "", 7652},
        {Who::User, "view=message_log_ajax", "", 7651},
        {Who::User, "view=message_log_ajax&user=" + otherUser, "", 7654},
        {Who::User, "view=user_settings&POSTXML=1&user=" + otherUser, settings, 7654},
        {Who::UserWithoutLog, "view=message_log_ajax&user=" + std::to_string(nolog_), "", 7700},
        // Nobody logged on: a user's page.
        {Who::Nobody, "view=quarantine", "", 7653},
        // The global administrator's own page, for contrast.
        {Who::GlobalAdmin, "view=admin_list&List=1&domain=" + other, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(Name(row.caller)) + " " + row.query);
        const std::string before = World();
        const auto r = pagetest::NewRequest(Db(), program_.Get(), As(row.caller), kToken, row.query, row.posted);
        r->data.Browser().language = "en";
        const std::string emptyDocument = r->data.Document().GetDocumentText().c_str();
        PageDescriptor page;
        std::string error;
        try {
            RunPage(registry_, r->data, page);
        } catch (const CExceptObj& refused) {
            error = refused.message.c_str();
        } catch (const HttpStatus& status) {
            error = "HTTP " + std::to_string(status.Code());
        }
        if (row.text == 0) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(error, Text(row.text));
        EXPECT_EQ(r->data.Document().GetDocumentText().c_str(), emptyDocument);
        EXPECT_EQ(World(), before);
    }
}

// The frames of the message lists decide by their rows' check: a frame of
// what its rows would refuse is refused in the rows' words, before anything
// of the account is written. A user's frame without a scope is his own
// account's, as its script asks for his rows.
TEST_F(RefusalTextsTest, EveryMessageFrameIsRefusedAsItsRowsAre) {
    const auto user = [](int64_t id) { return "&user=" + std::to_string(id); };
    const auto domain = [](int64_t id) { return "&domain=" + std::to_string(id); };
    struct Row {
        Who caller;
        std::string scope;
        int text; // 0: the frame and its rows are shown
    };
    const Row rows[] = {
        // A user: another account of another domain or of his own, a domain.
        {Who::User, user(other_user_), 7654},
        {Who::User, user(da_), 7654},
        {Who::User, user(admin_), 7654},
        {Who::User, domain(example_.id), 7651},
        {Who::OtherUser, user(user_), 7654},
        // A domain's administrator: another domain's accounts and the domain,
        // a global administrator's account in his own domain.
        {Who::OtherDomainAdmin, user(user_), 7650},
        {Who::OtherDomainAdmin, domain(example_.id), 7650},
        {Who::DomainAdmin, user(other_user_), 7650},
        {Who::DomainAdmin, user(dab_), 7650},
        {Who::DomainAdmin, user(admin_), 1142},
        // A user without the log's right, on his own log.
        {Who::UserWithoutLog, "", 7700},
        {Who::UserWithoutLog, user(nolog_), 7700},
        // What each may see.
        {Who::User, "", 0},
        {Who::User, user(user_), 0},
        {Who::DomainAdmin, user(user_), 0},
        {Who::DomainAdmin, domain(example_.id), 0},
        {Who::OtherDomainAdmin, user(other_user_), 0},
        {Who::GlobalAdmin, user(other_user_), 0},
        {Who::GlobalAdmin, "", 0},
    };
    // Each frame that takes a scope, with the row page its script asks;
    // whether it is a list of the message log; whether it is the
    // administrators' alone.
    struct Frame {
        const char* view;
        const char* rows;
        bool log;
        bool admins;
    };
    const Frame frames[] = {
        {"message_log", "message_log_ajax", true, false},
        {"quarantine", "quarantine_ajax", false, false},
        {"quarantine_rss", "quarantine_ajax", false, false},
        {"admin_quarantine", "admin_quarantine_ajax", false, true},
        {"bad_message_queue", "bad_message_queue_ajax", true, true},
        {"holding_queue", "holding_queue_ajax", true, true},
        {"remote_message_queue", "remote_message_queue_ajax", true, true},
    };
    for (const Frame& frame : frames) {
        for (const Row& row : rows) {
            const bool admin =
                row.caller == Who::GlobalAdmin || row.caller == Who::DomainAdmin || row.caller == Who::OtherDomainAdmin;
            // The administrators' pages are refused to a user whatever he
            // names; the quarantines ask no log right.
            if (frame.admins && !admin) continue;
            if (!frame.log && row.text == 7700) continue;
            SCOPED_TRACE(std::string(Name(row.caller)) + " view=" + frame.view + row.scope);
            const std::string expected = row.text ? Text(row.text) : "";
            EXPECT_EQ(Refusal(row.caller, std::string("view=") + frame.view + row.scope), expected);
            const std::string rowsScope = row.scope.empty() && !admin ? user(As(row.caller).id) : row.scope;
            EXPECT_EQ(Refusal(row.caller, std::string("view=") + frame.rows + rowsScope), expected);
        }
    }
}

} // namespace
} // namespace refusaltextstest
