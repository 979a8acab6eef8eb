// The user pages on the real database: who may list, delete, switch off,
// edit and save whom, what a save writes, and that a domain
// administrator's changes stay inside his domain.
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/SystemMessage.h"
#include "services/tests/TestRequest.h"
#include "testsupport/ProjectTexts.h"
#include "webpages/ListEditPage.h"
#include "webpages/UserPage.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageRender.h"
#include "webpages/tests/SourceTemplates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace usertest {
namespace {

// The token handed to the page with each call. Queries that must pass the token check repeat it as
// QMToken, and those that leave it out on a list action or an alias check expect status 403.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Page errors are compared with the English text of an id, so that a test names the refusal and
// not its wording. The texts have to be loaded first, which the fixture's SetUp does.
std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

using pagetest::Answer;
using pagetest::Caller;

// A setting record as the options page posts it.
struct Record {
    std::string section;
    std::string name;
    std::string value;
};

// The page's XML post of the records, in their order.
std::string PostedXml(const std::vector<Record>& records) {
    // Values go into the markup unescaped, so a record may carry character references:
    // "10&#13;&#10;20" reaches the page as 10 and 20 on two lines. A value with a bare ampersand
    // or angle bracket would break the post.
    std::string xml = "<root>";
    for (const Record& r : records)
        xml += "<setting id=\"0\" domainid=\"0\"><Section>" + r.section + "</Section><Name>" + r.name +
               "</Name><Value>" + r.value + "</Value></setting>";
    return xml + "</root>";
}

// The reports the list action asked for, by user id.
std::vector<int64_t> g_reportsSent;
// Stands in for the report sender through the services, so no mail is built. It notes the user's
// id and reports success, and SetUp empties the list so that a test sees its own requests alone.
bool RecordReport(CSmtpDB&, const CSystemMessageQueue&, const UserRecord& user, const IMaintenanceClock&) {
    g_reportsSent.push_back(user.id);
    return true;
}

// Ids in a page's "Selected" list.
TEST(ListEditPage, SelectedIds) {
    struct Case {
        const char* text;
        std::vector<int64_t> ids;
    };
    // A trailing comma adds nothing, but an empty place between two commas becomes id 0, so
    // callers of the parser must cope with 0. Ids above the 32-bit range and negative ones come
    // through unchanged.
    for (const Case& c : {
             Case{"", {}},
             Case{"5", {5}},
             Case{"5,6", {5, 6}},
             Case{"5,", {5}},
             Case{"5,,6", {5, 0, 6}},
             Case{"3000000001,-2", {3000000001LL, -2}},
         }) {
        // The using declaration makes the inherited parser callable from the test without building
        // a page.
        struct Probe : CListEditPage {
            using CListEditPage::ParseSelected;
        };
        EXPECT_EQ(Probe::ParseSelected(c.text), c.ids) << c.text;
    }
}

// Fixture for the user pages: it writes two domains with their users to the shared database, sends
// requests through CUser as a chosen caller and reads the result back from the tables. The ids it
// holds belong to the latest MakeWorld, so anything that copies them must be built after that
// call.
class UserPageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip or a fatal failure in the base class leaves only the base's own SetUp, so it has
        // to be asked for here. Going on without a database would make MakeWorld fail instead of
        // skipping the test.
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        // The services keep the addresses of the fixture's own members, which therefore have to
        // stay alive as long as requests are sent.
        services_.sessions = &sessions_;
        services_.quarantineReports = &RecordReport;
        services_.systemMessages = &messages_;
        g_reportsSent.clear();
        MakeWorld();
    }
    // Runs even when SetUp returned early, as the test framework calls TearDown after a skipped or
    // failed SetUp as well.
    void TearDown() override { qmtest::ForgetProjectLanguageTexts(); }

    // Writes a user straight to the database, past the page's checks, and returns the id the write
    // filled in. The rights are domain ids, with 0 for global rights. The default password is the
    // text that tests expect to find again when a save must not have touched it.
    int64_t AddUser(const std::string& mailbox, int64_t domainId, const std::vector<int64_t>& rights = {},
                    const std::string& password = "Pw-of-user-1") {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = password;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId));
        if (!rights.empty()) WriteUserAdminDomains(Db(), id, rights);
        return id;
    }

    // Two domains: A with a global administrator, A's administrator, an
    // administrator of A and B and two users; B with one user.
    void MakeWorld() {
        // Table tests call this once for each case. Fresh records drop the ids of the previous
        // pair, and the unique names let the new pair stand beside the old one in the same
        // database.
        a_ = DomainRecord();
        b_ = DomainRecord();
        a_.Name = Unique("usera") + ".test";
        b_.Name = Unique("userb") + ".test";
        // A fatal check ends only this method, not the test that called it. The users below need
        // the domain ids that these writes fill in.
        ASSERT_TRUE(WriteDomain(Db(), a_, 0));
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
        // A right on domain 0 makes a global administrator, although the account itself lives in
        // A. This is what lets the tests ask whether A's administrator can reach an account with
        // wider rights in his own domain.
        global_ = AddUser("root", a_.id, {0});
        adminA_ = AddUser("dom", a_.id, {a_.id});
        adminAB_ = AddUser("both", a_.id, {a_.id, b_.id});
        ann_ = AddUser("ann", a_.id);
        carl_ = AddUser("carl", a_.id);
        bea_ = AddUser("bea", b_.id);
    }

    // Callers carry the id, then whether they are an administrator, then whether they are a global
    // one. The id is copied at the time of the call, so a caller made before MakeWorld would name
    // a user of the previous pair.
    Caller Global() const { return {global_, true, true}; }
    Caller AdminA() const { return {adminA_, true, false}; }

    // The query goes on as given, so a test that wants its list action accepted has to append
    // QMToken itself.
    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return pagetest::CallPage<CUser>(Db(), services_, caller, kToken, query, posted);
    }

    // The posted user form.
    struct Form {
        // The defaults describe a plain, enabled user. Domain 0 means none chosen, which is
        // refused for a new user whoever saves.
        int64_t domain = 0;
        std::string mailbox;
        std::string realName = "Real Name";
        bool disabled = false;
        // Null leaves the element out of the post, which is not the same as posting an empty text.
        // Eight asterisks are the placeholder that keeps a stored password.
        const char* password = nullptr;
        const char* password2 = nullptr;
        bool isAdmin = false;
        // With IsAdmin set, 1 takes the rights from the domain list below, while 0 asks for global
        // rights and the list does not count.
        int type = 1;
        std::vector<std::string> aliases;
        std::vector<int64_t> domains;
    };
    // Both lists are written even when empty, so a form without aliases or domains posts an empty
    // list and does not merely stay silent about it. The texts are not escaped.
    static std::string Xml(const Form& f) {
        std::string xml = "<root><Domain>" + std::to_string(f.domain) + "</Domain><Mailbox>" + f.mailbox +
                          "</Mailbox><RealName>" + f.realName + "</RealName><Disabled>" + (f.disabled ? "1" : "0") +
                          "</Disabled><IsAdmin>" + (f.isAdmin ? "1" : "0") + "</IsAdmin><Type>" +
                          std::to_string(f.type) + "</Type>";
        if (f.password) xml += std::string("<Password>") + f.password + "</Password>";
        if (f.password2) xml += std::string("<Password2>") + f.password2 + "</Password2>";
        xml += "<list name=\"Aliases\">";
        for (const auto& alias : f.aliases) xml += "<item>" + alias + "</item>";
        xml += "</list><list name=\"SelectedDomains\">";
        for (const int64_t id : f.domains) xml += "<item>" + std::to_string(id) + "</item>";
        return xml + "</list></root>";
    }
    Answer Save(const Caller& caller, int64_t user, const Form& form) {
        std::string query = "view=user_edit&POSTXML=1";
        // A user id of 0 means a new user, and the parameter is then left out.
        if (user) query += "&user=" + std::to_string(user);
        return Call(caller, query, Xml(form));
    }
    // Takes over the stored domain, names and switch, but not the password, aliases or rights.
    // Posting the result unchanged for an administrator therefore asks for his rights to be taken
    // away, so tests that mean to keep them set isAdmin and the domains.
    Form FormOf(int64_t user) {
        UserRecord record;
        EXPECT_TRUE(ReadUser(Db(), record, user));
        Form form;
        form.domain = GetUserDomainId(Db(), user);
        form.mailbox = record.Mailbox;
        form.realName = record.RealName;
        form.disabled = record.isenabled == 0;
        return form;
    }

    // Gives the password as readable text, so that it can be compared with what a form posted.
    std::string Password(int64_t user) {
        UserRecord record;
        ReadUser(Db(), record, user);
        return record.Password;
    }
    // Sorted, so the result does not depend on the order in which the database returns the rights.
    // Expected lists with more than one id must be in ascending order as well.
    std::vector<int64_t> Rights(int64_t user) {
        std::vector<int64_t> ids;
        GetAdminDomainIds(Db(), user, ids);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::string> Aliases(int64_t user) {
        std::vector<std::string> aliases;
        GetUserAliases(Db(), user, aliases);
        return aliases;
    }
    bool Exists(int64_t user) { return Int("select count(*) from users where id=?", user) == 1; }
    int64_t Enabled(int64_t user) { return Int("select isenabled from users where id=?", user); }

    // Everything of the directory outside domain A, as one text.
    std::string OutsideA() {
        std::string text;
        // Each statement has one parameter, bound to A's id, and a fixed order, so the same data
        // gives the same text. Two texts taken before and after a request can then be compared as
        // a whole.
        auto rows = [&](const std::string& sql) { text += pagetest::RowsText(Db(), sql, a_.id); };
        rows(
            "select id, isvalid, isenabled, mailbox, pwd, realname from users where id not in "
            "(select userid from domainusers where domainid=?) order by id");
        // Aliases and rights are picked by the domain they point to and not by their owner's. An
        // alias or a right in B given to a user of A therefore shows up here, as do global rights,
        // which are rows for domain 0.
        rows("select userid, domainid, mailbox from aliases where domainid<>? order by id");
        rows("select userid, domainid from domainusers where domainid<>? order by userid");
        rows("select userid, domainid from domainadmins where domainid<>? order by userid, domainid");
        rows(
            "select userid, section, name, val from usersettings where userid not in "
            "(select userid from domainusers where domainid=?) order by id");
        return text;
    }

    // Declared before the services that point to them, so these objects are destroyed after them.
    CSessionMap sessions_;
    const CSystemMessageQueue messages_{nullptr};
    Services services_;
    DomainRecord a_, b_;
    int64_t global_ = 0, adminA_ = 0, adminAB_ = 0, ann_ = 0, carl_ = 0, bea_ = 0;
};

// The cases a user page must get right, each on a fresh pair of domains.
TEST_F(UserPageTest, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The lambdas hold the fixture by reference and build their ids and queries when they run.
    // This matters because the loop below makes a new pair of domains before each one, long after
    // this table was built.
    const Case cases[] = {
        {"the caller's own id in a selection is skipped, the others go",
         [&] {
             // The selection mixes a user who may go, the caller himself and 0, which names
             // nobody. Neither of the last two stops the deletion or brings an error, because one
             // user could be deleted.
             const std::string ids = std::to_string(ann_) + "," + std::to_string(adminA_) + ",0";
             const Answer a = Call(AdminA(), "view=user_list&List=1&Action=Delete&QMToken=" + std::string(kToken) +
                                                 "&domain=" + std::to_string(a_.id) + "&Selected=" + ids);
             EXPECT_EQ(a.error, "");
             EXPECT_FALSE(Exists(ann_));
             EXPECT_TRUE(Exists(adminA_));
             EXPECT_NE(a.xml.find("<Mailbox>carl</Mailbox>"), std::string::npos) << a.xml;
         }},
        {"an empty search lists everyone the caller may see; no search and no domain lists nobody",
         [&] {
             // An AliasSearch that is present but empty is a search that matches everyone within
             // reach. For A's administrator that includes carl of A and leaves out bea of B, while
             // the global administrator sees her.
             const Answer all = Call(AdminA(), "view=user_list&List=1&AliasSearch=");
             EXPECT_NE(all.xml.find("<Mailbox>carl</Mailbox>"), std::string::npos) << all.xml;
             EXPECT_EQ(all.xml.find("<Mailbox>bea</Mailbox>"), std::string::npos) << all.xml;
             const Answer global = Call(Global(), "view=user_list&List=1&AliasSearch=");
             EXPECT_NE(global.xml.find("<Mailbox>bea</Mailbox>"), std::string::npos);
             const Answer none = Call(Global(), "view=user_list&List=1");
             // The blank after the name keeps the search to user entries with attributes, so that
             // other elements whose names merely begin with User do not count.
             EXPECT_EQ(none.xml.find("<User "), std::string::npos) << none.xml;
             EXPECT_NE(none.xml.find("<Current>0</Current>"), std::string::npos) << none.xml;
         }},
        {"an unknown account shows the empty form",
         [&] {
             const Answer a = Call(Global(), "view=user_edit&Action=x&account=nobody@" + a_.Name);
             EXPECT_EQ(a.error, "");
             EXPECT_EQ(a.xml.find("<User "), std::string::npos) << a.xml;
         }},
        {"a new user takes over an invalid row and keeps its password",
         [&] {
             // An invalid row holds the mailbox already. Saving "Ghost" as a new user without a
             // password must find that row despite the capital letter, make it valid and keep its
             // password. The count of one below shows that no second row was added.
             UserRecord ghost;
             ghost.Mailbox = "ghost";
             ghost.Password = "Ghost-pass-1";
             ghost.isvalid = 0;
             int64_t id = 0;
             ASSERT_TRUE(WriteUser(Db(), id, ghost, a_.id));
             Form form;
             form.domain = a_.id;
             form.mailbox = "Ghost";
             EXPECT_EQ(Save(AdminA(), 0, form).error, "");
             EXPECT_EQ(Int("select isvalid from users where id=?", id), 1);
             EXPECT_EQ(Password(id), "Ghost-pass-1");
             EXPECT_EQ(Int("select count(*) from users u join domainusers du on du.userid=u.id where "
                           "du.domainid=? and u.mailbox='ghost'",
                           a_.id),
                       1);
         }},
        {"a new user without a password, or with the placeholder alone, gets a random one",
         [&] {
             // The cast gives both entries the same type, which the braced list needs. The
             // placeholder has no stored password to stand for here, so it must not become the
             // password itself.
             for (const char* password : {static_cast<const char*>(nullptr), "********"}) {
                 Form fresh;
                 fresh.domain = a_.id;
                 // Both rounds run in the same domain, so the second needs a mailbox of its own.
                 // With the same name it would meet the user made in the first.
                 fresh.mailbox = Unique("fresh");
                 fresh.password = password;
                 EXPECT_EQ(Save(AdminA(), 0, fresh).error, "");
                 const int64_t id =
                     Int("select u.id from users u join domainusers du on du.userid=u.id where du.domainid=? and "
                         "u.mailbox='" +
                             fresh.mailbox + "'",
                         a_.id);
                 const std::string made = Password(id);
                 EXPECT_FALSE(made.empty());
                 EXPECT_NE(made, "********");
             }
         }},
        {"disabling oneself: 1529 and nothing written",
         [&] {
             Form form = FormOf(adminA_);
             form.disabled = true;
             form.realName = "Changed";
             // The rights are posted as they are. Without them the form would also take away the
             // caller's own administration, which is refused with the same text, and the test
             // could not tell which of the two was caught.
             form.isAdmin = true;
             form.domains = {a_.id};
             EXPECT_EQ(Save(AdminA(), adminA_, form).error, Text(1529));
             EXPECT_EQ(Enabled(adminA_), 1);
             EXPECT_EQ(Int("select count(*) from users where id=? and realname='Changed'", adminA_), 0);
             // The list's switch is a second way to the same change and has to refuse it as the
             // form does.
             const Answer list =
                 Call(AdminA(), "view=user_edit&POSTXML=1&Action=Enable&enabled=0&user=" + std::to_string(adminA_),
                      "<root/>");
             EXPECT_EQ(list.error, Text(1529));
             EXPECT_EQ(Enabled(adminA_), 1);
         }},
        {"unticking one's own IsAdmin: 1529 after row and aliases, rights kept",
         [&] {
             // This form leaves isAdmin unset, and that is the change under test. The refusal
             // comes late: the new name and the alias are already written and stay, while the
             // right in A is kept. Disabling oneself, in the case before, is caught before
             // anything is written.
             Form form = FormOf(adminA_);
             form.realName = "Renamed";
             form.aliases = {"boss@" + a_.Name};
             EXPECT_EQ(Save(AdminA(), adminA_, form).error, Text(1529));
             EXPECT_EQ(Int("select count(*) from users where id=? and realname='Renamed'", adminA_), 1);
             EXPECT_EQ(Aliases(adminA_), std::vector<std::string>{"boss@" + a_.Name});
             EXPECT_EQ(Rights(adminA_), std::vector<int64_t>{a_.id});
         }},
        {"a domain administrator leaves another domain's right in place",
         [&] {
             // Nobody below a global administrator changes a user who holds
             // rights he does not hold himself: the right in B stays.
             const int64_t mixed = AddUser("mixed", a_.id, {a_.id, b_.id});
             // Both ways of losing the right in B are tried: taking away the administration
             // altogether, and posting a list that names A alone.
             for (const bool isAdmin : {false, true}) {
                 Form form = FormOf(mixed);
                 form.isAdmin = isAdmin;
                 form.domains = {a_.id};
                 EXPECT_EQ(Save(AdminA(), mixed, form).error, Text(7650));
                 // The ids are put in ascending order because Rights sorts them, and nothing shown
                 // here fixes which of the two domains has the smaller id.
                 EXPECT_EQ(Rights(mixed), (std::vector<int64_t>{std::min(a_.id, b_.id), std::max(a_.id, b_.id)}));
             }
             // The administrator of A and B may.
             Form form = FormOf(mixed);
             // The new list replaces the old rights, so posting B alone also removes the right in
             // A. The caller may do this because he holds both.
             form.isAdmin = true;
             form.domains = {b_.id};
             EXPECT_EQ(Save({adminAB_, true, false}, mixed, form).error, "");
             EXPECT_EQ(Rights(mixed), std::vector<int64_t>{b_.id});
         }},
        {"the live alias check: a global administrator creates the domain, a domain administrator is refused",
         [&] {
             const std::string fresh = Unique("made") + ".test";
             // The query ends in an open address, and each call below appends the domain to be
             // checked.
             const std::string query = "view=user_edit&Action=check_alias&QMToken=" + std::string(kToken) +
                                       "&domain=" + std::to_string(a_.id) + "&user=" + std::to_string(ann_) +
                                       "&Account=nick@";
             // The check itself writes: an unknown domain is created when a global administrator
             // asks. This is why the action needs the token although it looks like a plain
             // question, and why the last call without one must leave the domain unmade.
             EXPECT_EQ(Call(Global(), query + fresh).error, "");
             EXPECT_NE(FindDomainId(Db(), fresh), 0);
             const std::string other = Unique("other") + ".test";
             EXPECT_EQ(Call(AdminA(), query + other).error, Text(1141));
             EXPECT_EQ(FindDomainId(Db(), other), 0);
             EXPECT_EQ(Call(Global(), "view=user_edit&Action=check_alias&Account=x@" + other).status, 403);
             EXPECT_EQ(FindDomainId(Db(), other), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, as some of them delete or disable users that later ones need.
        MakeWorld();
        c.run();
    }
}

// A password and a confirmation that differ are refused with the options
// page's text, and nothing is written: for a new user (who is not made) and
// an existing one, whoever saves. Both the same, or both keeping the stored
// password, save.
TEST_F(UserPageTest, PasswordConfirmationMustMatch) {
    struct Case {
        const char* name;
        bool isNew;
        const char* password;
        // Null means that the field is not posted at all.
        const char* password2;
        bool refused;
    };
    // The placeholder and a missing field both mean "keep what is stored", so one beside the other
    // is accepted. A real text needs the same text beside it: "New-pass-1" with nothing, or the
    // placeholder with "New-pass-1", is refused.
    const Case cases[] = {
        {"new, two texts", true, "Jane-Pass-2026", "Jane-Pass-2027", true},
        {"new, no confirmation", true, "Jane-Pass-2026", nullptr, true},
        {"new, confirmation only", true, nullptr, "Jane-Pass-2026", true},
        {"new, the same twice", true, "Jane-Pass-2026", "Jane-Pass-2026", false},
        {"existing, two texts", false, "New-pass-1", "Other-pass-1", true},
        {"existing, no confirmation", false, "New-pass-1", nullptr, true},
        {"existing, a confirmation beside the placeholder", false, "********", "New-pass-1", true},
        {"existing, the placeholder twice", false, "********", "********", false},
        {"existing, the placeholder alone", false, "********", nullptr, false},
        {"existing, nothing", false, nullptr, nullptr, false},
        {"existing, the same twice", false, "New-pass-1", "New-pass-1", false},
    };
    // Each caller of each fresh world.
    const std::vector<std::pair<const char*, std::function<Caller()>>> callers = {
        {"global", [&] { return Global(); }},
        {"administrator of A", [&] { return AdminA(); }},
        {"administrator of A and B", [&] {
             return Caller{adminAB_, true, false};
         }}};
    for (const auto& [callerName, callerOf] : callers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(callerName) + ": " + c.name);
            MakeWorld();
            // Asked for after MakeWorld, so that the caller has an id of the current pair.
            const Caller caller = callerOf();
            Form form = c.isNew ? Form{} : FormOf(ann_);
            if (c.isNew) {
                form.domain = a_.id;
                form.mailbox = "jane";
            }
            // The name and the alias are changed along with the password so that a refusal which
            // comes too late would leave a trace in one of them.
            form.realName = "Changed Name";
            form.aliases = {"jane-alias@" + a_.Name};
            form.password = c.password;
            form.password2 = c.password2;
            // ann belongs to A and is therefore missing from the text for everything outside it,
            // so her row is added by hand. It has to be read before the save.
            const std::string before =
                OutsideA() + pagetest::RowsText(Db(), "select id, mailbox, pwd, realname from users where id=?", ann_);
            const Answer answer = Save(caller, c.isNew ? 0 : ann_, form);
            // A refused new user must not exist, in which case this is expected to be 0. The
            // lookup goes by mailbox because the id of a new user is not known beforehand.
            const int64_t jane =
                Int("select u.id from users u join domainusers du on du.userid=u.id where du.domainid=? and "
                    "u.mailbox='jane'",
                    a_.id);
            const int64_t user = c.isNew ? jane : ann_;
            if (c.refused) {
                // Checked against the wording as well as the id, so that a changed text is noticed
                // too.
                EXPECT_EQ(answer.error, "The passwords do not match. Nothing was changed.");
                EXPECT_EQ(answer.error, Text(2501));
                EXPECT_EQ(jane, 0);
                EXPECT_EQ(OutsideA() +
                              pagetest::RowsText(Db(), "select id, mailbox, pwd, realname from users where id=?", ann_),
                          before);
                EXPECT_EQ(Int("select count(*) from aliases where mailbox='jane-alias' and domainid=?", a_.id), 0);
                continue;
            }
            EXPECT_EQ(answer.error, "");
            ASSERT_NE(user, 0);
            EXPECT_EQ(Int("select count(*) from users where id=? and realname='Changed Name'", user), 1);
            // A real password must have been stored as typed. In the other accepted cases, which
            // are those of an existing user, the old one must still be there.
            if (c.password && !IsHiddenSecret(c.password))
                EXPECT_EQ(Password(user), c.password);
            else if (!c.isNew)
                EXPECT_EQ(Password(user), "Pw-of-user-1");
        }
    }
}

// An alias is checked in the form it is stored: trimmed and lower-cased,
// and without a domain one of the user's own. One that names another user
// or another user's alias is refused in every spelling, by the live check
// and by the save, which merges and moves nothing.
TEST_F(UserPageTest, AliasesAreCheckedAsTheyAreStored) {
    const std::string token = std::string("&QMToken=") + kToken;
    // Encodes just blanks and tabs, which is enough for the aliases in this table. An alias with
    // an ampersand or a percent sign would need more. The save posts the same alias in its XML,
    // without this step.
    auto encoded = [](const std::string& text) {
        std::string out;
        for (const char ch : text) out += ch == ' ' ? "%20" : ch == '\t' ? "%09" : std::string(1, ch);
        return out;
    };
    struct Case {
        std::string alias;
        const char* refusal; // the check's error; none: accepted
        std::string stored;  // what an accepted alias is stored as
    };
    // Run for both kinds of administrator, since wider rights must not let an alias take over
    // somebody's mailbox. The rows of the table share one pair of domains, so each has to leave
    // mate and bea's alias as it found them.
    for (const bool global : {false, true}) {
        MakeWorld();
        const int64_t mate = AddUser("mate", a_.id);
        // bea of B holds an alias in A.
        ASSERT_TRUE(ReplaceUserAliases(Db(), bea_, {"valias@" + a_.Name}, true));
        // The message gives mate something to lose. Were he merged into ann, the count of his
        // messages below would change.
        Exec("insert into messages (touserid, todomainid, state) values (" + std::to_string(mate) + ", " +
             std::to_string(a_.id) + ", 1)");
        const std::string domain = a_.Name;
        std::string upper = domain;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        const char* taken = "Alias Already Exists";
        // The rows vary one address by leading and trailing blanks, a tab, blanks around the sign
        // and capitals. "mate" alone is completed with the domain of the user being edited. The
        // one accepted row shows the stored form: " Fresh@" with the domain in capitals becomes
        // "fresh@" and the domain in small letters.
        const Case cases[] = {
            {"mate@" + domain, taken, ""},
            {" mate@" + domain, taken, ""},
            {"\tmate@" + domain, taken, ""},
            {"mate@" + domain + " ", taken, ""},
            {"mate @ " + domain, taken, ""},
            {"MATE@" + upper, taken, ""},
            {"mate", taken, ""},
            {"valias@" + domain, taken, ""},
            {" valias@" + domain, taken, ""},
            {"VAlias@" + domain + " ", taken, ""},
            {"@" + domain, "Invalid Email Format", ""},
            {" Fresh@" + upper + " ", nullptr, "fresh@" + domain},
        };
        const Caller caller = global ? Global() : AdminA();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(global ? "global: " : "administrator of A: ") + "[" + c.alias + "]");
            // The live check goes first. After the save, an accepted alias would already belong to
            // ann and the check would no longer be asked about a free one.
            const Answer check =
                Call(caller, "view=user_edit&Action=check_alias&user=" + std::to_string(ann_) +
                                 "&domain=" + std::to_string(a_.id) + "&Account=" + encoded(c.alias) + token);
            Form form = FormOf(ann_);
            form.aliases = {c.alias};
            // The save reports no error for a refused alias: it drops the alias and saves the
            // rest. The refusal is seen in the check's answer and in the stored list.
            EXPECT_EQ(Save(caller, ann_, form).error, "");
            EXPECT_TRUE(Exists(mate));
            EXPECT_EQ(Int("select count(*) from messages where touserid=?", mate), 1);
            EXPECT_EQ(Int("select userid from aliases where mailbox='valias' and domainid=?", a_.id), bea_);
            if (c.refusal) {
                EXPECT_EQ(check.error, c.refusal);
                EXPECT_TRUE(Aliases(ann_).empty());
            } else {
                EXPECT_EQ(check.error, "");
                EXPECT_EQ(Aliases(ann_), std::vector<std::string>{c.stored});
            }
        }
    }
}

// The list window: rows of the page asked for; past the last page, the last page's rows.
TEST_F(UserPageTest, ListWindow) {
    // The page size is taken from the caller's own options, so it is set for A's administrator,
    // who asks for the list below.
    CUserSettingsMap options(&Db(), adminA_);
    options.Load("UserOptions", false);
    options.SetString("ItemsPerPage", "2");
    ASSERT_TRUE(options.Save());
    struct Case {
        int page;
        int current;
        int rows;
    };
    // Five users in A: root, dom, both, ann, carl.
    for (const Case& c : {Case{1, 1, 2}, Case{3, 3, 1}, Case{9, 3, 1}, Case{0, 1, 2}}) {
        const Answer a =
            Call(AdminA(), "view=user_list&List=1&domain=" + std::to_string(a_.id) + "&Page=" + std::to_string(c.page));
        size_t rows = 0;
        for (size_t at = a.xml.find("<User "); at != std::string::npos; at = a.xml.find("<User ", at + 1)) ++rows;
        EXPECT_EQ(rows, size_t(c.rows)) << c.page << " " << a.xml;
        // Line breaks are removed so that neighbouring elements can be searched for as one piece
        // of text.
        std::string flat = a.xml;
        flat.erase(std::remove_if(flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r'; }), flat.end());
        EXPECT_NE(flat.find("<Page><Current>" + std::to_string(c.current) + "</Current><Count>3</Count>"),
                  std::string::npos)
            << c.page << " " << a.xml;
    }
}

// The list that is not one domain's offers a new user in the domains the
// caller may add users to, and only there; a domain's own list and the rows
// alone offer none.
TEST_F(UserPageTest, NewUserDomainsAreTheCallersOwn) {
    struct Case {
        const char* name;
        Caller caller;
        std::string query;
        // When this is false, the two flags below are not looked at.
        bool offered; // whether the page offers domains at all
        bool a, b;    // which of them
    };
    const std::string domainA = std::to_string(a_.id);
    // The offer follows the caller's rights and the kind of list, not what was found: the search
    // for "x" still offers both domains to the administrator of A and B.
    const std::vector<Case> cases = {
        {"global, all users", Global(), "view=user_list&List=1&AliasSearch=", true, true, true},
        {"administrator of A", AdminA(), "view=user_list&List=1&AliasSearch=", true, true, false},
        {"administrator of A and B", {adminAB_, true, false}, "view=user_list&List=1&AliasSearch=x", true, true, true},
        {"a domain's own list", Global(), "view=user_list&List=1&domain=" + domainA, false, false, false},
        {"the rows alone", Global(), "view=user_list_ajax&List=1&AliasSearch=", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call(c.caller, c.query);
        const size_t open = answer.xml.find("<NewUserDomains>");
        ASSERT_EQ(open != std::string::npos, c.offered) << answer.xml;
        if (!c.offered) continue;
        // The search for names is limited to this element, because a domain's name may well appear
        // elsewhere on the page, for instance in a user's address.
        const std::string offered = answer.xml.substr(open, answer.xml.find("</NewUserDomains>") - open);
        EXPECT_EQ(offered.find("<Name>" + a_.Name + "</Name>") != std::string::npos, c.a) << offered;
        EXPECT_EQ(offered.find("<Name>" + b_.Name + "</Name>") != std::string::npos, c.b) << offered;
    }
}

// Delete, switch off and save of accounts with more rights than the caller.
TEST_F(UserPageTest, NoEscalation) {
    struct Case {
        const char* name;
        int64_t target;
        int text;
    };
    const std::string token = std::string("&QMToken=") + kToken;
    // Both targets live in A, where the caller is administrator, so the domain alone would not
    // stop him. Global rights and rights in a further domain are refused with different texts, and
    // the same text is expected from the three ways tried below.
    for (const Case& c :
         {Case{"a global administrator in A", global_, 1142}, Case{"an administrator of A and B", adminAB_, 7650}}) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(c.target);
        // Also covers the targets' rights beyond A: the row for domain 0 and the right in B belong
        // to what must stay unchanged.
        const std::string before = OutsideA();
        EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=Delete&Selected=" + id + token).error, Text(c.text));
        EXPECT_TRUE(Exists(c.target));
        EXPECT_EQ(Call(AdminA(), "view=user_edit&POSTXML=1&Action=Enable&enabled=0&user=" + id, "<root/>").error,
                  Text(c.text));
        EXPECT_EQ(Enabled(c.target), 1);
        Form form = FormOf(c.target);
        form.password = form.password2 = "Taken-over-1";
        form.isAdmin = true;
        // The domain list names A alone. Had the save gone through, it would have cut the target's
        // wider rights and changed his password at the same time.
        form.domains = {a_.id};
        EXPECT_EQ(Save(AdminA(), c.target, form).error, Text(c.text));
        EXPECT_EQ(Password(c.target), "Pw-of-user-1");
        EXPECT_EQ(OutsideA(), before);
    }
    // Only a global administrator gives global rights.
    Form form = FormOf(ann_);
    // Rights the caller cannot give are left out without an error. Of 0, A and B, A alone is
    // stored.
    form.isAdmin = true;
    form.domains = {0, a_.id, b_.id};
    EXPECT_EQ(Save(AdminA(), ann_, form).error, "");
    EXPECT_EQ(Rights(ann_), std::vector<int64_t>{a_.id});
    EXPECT_FALSE(IsGlobalAdmin(Db(), ann_));
    // Asking for global rights without having them is no error either. The domain list does not
    // count for this type, so ann is left without rights, even the one in A that she had just
    // received.
    form.type = 0;
    EXPECT_EQ(Save(AdminA(), ann_, form).error, "");
    EXPECT_TRUE(Rights(ann_).empty());
    EXPECT_FALSE(IsGlobalAdmin(Db(), ann_));
    // The same form saved by a global administrator does give global rights, which shows that the
    // refusal above came from the caller and not from the form.
    EXPECT_EQ(Save(Global(), ann_, form).error, "");
    EXPECT_TRUE(IsGlobalAdmin(Db(), ann_));
}

// What A's administrator does stays inside A; what he may not do changes nothing.
TEST_F(UserPageTest, ChangesStayInsideTheDomain) {
    const std::string token = std::string("&QMToken=") + kToken;
    // Taken once, before the first change. The later comparisons all refer back to this text, so a
    // change left behind by an early step would still be noticed at the end.
    std::string before = OutsideA();
    auto unchanged = [&](const char* what) { EXPECT_EQ(OutsideA(), before) << what; };

    Form fresh;
    fresh.domain = a_.id;
    fresh.mailbox = "newbie";
    fresh.password = fresh.password2 = "Newbie-pass-1";
    fresh.isAdmin = true;
    // The form asks for more than the caller may give: a right in B, an alias in B and the address
    // of bea. The save succeeds without them and keeps the right and the alias in A.
    fresh.domains = {a_.id, b_.id};
    fresh.aliases = {"nb@" + a_.Name, "nb@" + b_.Name, "bea@" + b_.Name};
    const Answer made = Save(AdminA(), 0, fresh);
    EXPECT_EQ(made.error, "");
    EXPECT_NE(made.xml.find("<Mailbox>newbie</Mailbox>"), std::string::npos) << made.xml;
    const int64_t newbie =
        Int("select u.id from users u join domainusers du on du.userid=u.id where du.domainid=? "
            "and u.mailbox='newbie'",
            a_.id);
    EXPECT_EQ(Password(newbie), "Newbie-pass-1");
    EXPECT_EQ(Rights(newbie), std::vector<int64_t>{a_.id});
    EXPECT_EQ(Aliases(newbie), std::vector<std::string>{"nb@" + a_.Name});
    unchanged("new user");

    // Domain 0, or a domain of someone else, is refused before anything is written.
    for (const int64_t domain : {int64_t{0}, b_.id}) {
        // Starts from the form that was accepted above, so that the domain is what makes the
        // difference. A's administrator is refused for domain 0 and for B.
        Form other = fresh;
        other.mailbox = "nowhere";
        other.domain = domain;
        EXPECT_NE(Save(AdminA(), 0, other).error, "");
        EXPECT_EQ(Int("select count(*) from users where mailbox='nowhere'"), 0);
    }
    Form noDomain = fresh;
    noDomain.mailbox = "nowhere";
    noDomain.domain = 0;
    // A global administrator has no domain limit, and still a user needs a domain, so 0 has its
    // own refusal.
    EXPECT_EQ(Save(Global(), 0, noDomain).error, Text(2500));
    EXPECT_EQ(Int("select count(*) from users where mailbox='nowhere'"), 0);
    unchanged("domain 0");

    // An alias naming another user's mailbox is dropped: that user stays with his mail and lists.
    Exec("insert into messages (touserid, todomainid, state) values (" + std::to_string(carl_) + ", " +
         std::to_string(a_.id) + ", 1)");
    // Together with the message above, this gives carl mail and a list entry that would be lost or
    // moved if the alias merged him into ann.
    Exec("insert into lists (ownerid, listtype, val) values (" + std::to_string(carl_) + ", 20, 'a@b.test')");
    Form annForm = FormOf(ann_);
    // One alias is taken and one is free. The save keeps the free one and drops the other without
    // an error, and the live check further down is where the caller is told.
    annForm.aliases = {"carl@" + a_.Name, "annie@" + a_.Name};
    EXPECT_EQ(Save(AdminA(), ann_, annForm).error, "");
    EXPECT_EQ(Aliases(ann_), std::vector<std::string>{"annie@" + a_.Name});
    EXPECT_TRUE(Exists(carl_));
    EXPECT_EQ(Int("select count(*) from messages where touserid=?", carl_), 1);
    EXPECT_EQ(Int("select count(*) from lists where ownerid=?", carl_), 1);
    const Answer check = Call(AdminA(), "view=user_edit&Action=check_alias&user=" + std::to_string(ann_) +
                                            "&domain=" + std::to_string(a_.id) + "&Account=carl@" + a_.Name + token);
    EXPECT_EQ(check.error, "Alias Already Exists");
    unchanged("aliases");

    // The placeholder keeps the stored password.
    annForm.password = annForm.password2 = "********";
    // The same form is sent again, now with the placeholder in both fields. Had it been taken for
    // a password, the eight asterisks would be stored.
    EXPECT_EQ(Save(AdminA(), ann_, annForm).error, "");
    EXPECT_EQ(Password(ann_), "Pw-of-user-1");
    const Answer shown = Call(AdminA(), "view=user_edit&user=" + std::to_string(ann_));
    // The page puts the placeholder where the password would be, so posting an unchanged form
    // brings the placeholder back and the stored password stays.
    EXPECT_NE(shown.xml.find("<Password>********</Password>"), std::string::npos) << shown.xml;
    EXPECT_EQ(shown.xml.find("Pw-of-user-1"), std::string::npos) << shown.xml;
    unchanged("placeholder");

    // A user of B is out of reach: shown, deleted, switched or mailed.
    const std::string bea = std::to_string(bea_);
    // An account can be named by its address or by its id, and both ways need the same check of
    // the caller's rights.
    EXPECT_EQ(Call(AdminA(), "view=user_edit&Action=show&account=bea@" + b_.Name).error, Text(7650));
    EXPECT_EQ(Call(AdminA(), "view=user_edit&user=" + bea).error, Text(7650));
    EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=Delete&Selected=" + bea + token).error, Text(7650));
    EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=SendReport&Selected=" + bea + token).error, Text(7650));
    // The refused report must not have reached the sender, which a look at the page's error alone
    // would not show.
    EXPECT_TRUE(g_reportsSent.empty());
    EXPECT_TRUE(Exists(bea_));
    unchanged("user of B");

    // Without the token the list actions change nothing.
    const std::string carl = std::to_string(carl_);
    // A missing token is answered with a status, before the page's own checks of the selected
    // users could matter: carl is within the caller's reach.
    EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=Delete&Selected=" + carl).status, 403);
    EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=SendReport&Selected=" + carl).status, 403);
    EXPECT_TRUE(Exists(carl_));
    EXPECT_TRUE(g_reportsSent.empty());

    // Reports go to the users selected; 0 names nobody.
    EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=SendReport&Selected=" + carl + token).error, "");
    EXPECT_EQ(g_reportsSent, std::vector<int64_t>{carl_});
    // A selection of 0 finds nobody, which is an error of its own here. When other users are
    // selected beside it, as in the deletion with the caller's own id, it is passed over.
    EXPECT_EQ(Call(AdminA(), "view=user_list&List=1&Action=SendReport&Selected=0" + token).error, Text(1319));
    EXPECT_NE(Text(1319).find("not found"), std::string::npos) << "the selected user's text, not the log-on's";

    // Delete and switch off inside A.
    EXPECT_EQ(Call(AdminA(), "view=user_edit&POSTXML=1&Action=Enable&enabled=0&user=" + carl, "<root/>").error, "");
    EXPECT_EQ(Enabled(carl_), 0);
    unchanged("switched off");
    // Two users go in one request, one of them already switched off, which is no obstacle to
    // deleting him.
    EXPECT_EQ(
        Call(AdminA(), "view=user_list&List=1&Action=Delete&Selected=" + carl + "," + std::to_string(newbie) + token)
            .error,
        "");
    EXPECT_FALSE(Exists(carl_));
    EXPECT_FALSE(Exists(newbie));
    unchanged("deleted");
}

TEST_F(UserPageTest, OwnSettings) {
    // Builds the post of the options page with a password, its confirmation and one ordinary
    // option. The option shows whether the rest of the post was written when the password was
    // refused.
    auto settings = [&](const std::string& password, const std::string& confirm, const std::string& items) {
        return PostedXml({{"ChangePassword", "Password", password},
                          {"ChangePassword", "PasswordConfirm", confirm},
                          {"UserOptions", "ItemsPerPage", items}});
    };
    const Caller ann{ann_, false, false};
    const std::string query = "view=user_settings&POSTXML=1&user=" + std::to_string(ann_);
    // Counts the row only if it holds 7, so the posts that are meant to be seen by it must send
    // that value.
    auto items = [&] {
        return Int("select count(*) from usersettings where userid=? and name='ItemsPerPage' and val='7'", ann_);
    };

    // The passwords differ, and the valid option in the same post is not written either.
    EXPECT_EQ(Call(ann, query, settings("Pw-new-1", "Pw-new-2", "7")).error, Text(2501));
    EXPECT_EQ(Password(ann_), "Pw-of-user-1");
    EXPECT_EQ(items(), 0);

    EXPECT_EQ(Call(ann, query, settings("Pw-new-1", "Pw-new-1", "7")).error, "");
    EXPECT_EQ(Password(ann_), "Pw-new-1");
    EXPECT_EQ(items(), 1);

    // The domain takes the right away: the user is refused, his administrator is not.
    CSettingsMap rights(&Db(), a_.id);
    // Written to the domain's own settings, since this right is the domain's to give. It limits
    // the user himself and not the administrator, whose save further down succeeds with the same
    // setting in force.
    rights.Load("UserRights", a_.id, false);
    rights.SetString("AllowPasswordModification", "NO");
    ASSERT_TRUE(rights.Save(false));
    EXPECT_EQ(Call(ann, query, settings("Pw-new-3", "Pw-new-3", "7")).error, Text(2502));
    EXPECT_EQ(Password(ann_), "Pw-new-1");
    EXPECT_EQ(Call(AdminA(), query, settings("Pw-new-4", "Pw-new-4", "7")).error, "");
    EXPECT_EQ(Password(ann_), "Pw-new-4");

    // A global administrator's password is not a domain administrator's to set.
    const std::string rootQuery = "view=user_settings&POSTXML=1&user=" + std::to_string(global_);
    // The account lives in the caller's domain, yet its global rights put it beyond him. No option
    // may be written either, which is why all of its settings rows are counted.
    EXPECT_EQ(Call(AdminA(), rootQuery, settings("Pw-new-6", "Pw-new-6", "9")).error, Text(1142));
    EXPECT_EQ(Password(global_), "Pw-of-user-1");
    EXPECT_EQ(Int("select count(*) from usersettings where userid=?", global_), 0);

    // Someone else's settings are out of reach.
    const Caller bea{bea_, false, false};
    // The query still names ann while the caller is bea. The user to be changed is taken from the
    // address, so it has to be compared with the caller.
    EXPECT_EQ(Call(bea, query, settings("Pw-new-5", "Pw-new-5", "8")).error, Text(7654));
    EXPECT_EQ(Password(ann_), "Pw-new-4");

    const Answer shown = Call(ann, "view=user_settings&user=" + std::to_string(ann_));
    EXPECT_EQ(shown.error, "");
    EXPECT_NE(shown.xml.find("<Settings type=\"UserOptions\""), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("<IsExternalAdmin>0</IsExternalAdmin>"), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("<Code>en</Code>"), std::string::npos) << shown.xml;
    // The page must not give out the password in force at this point, which is the one set last by
    // his administrator.
    EXPECT_EQ(shown.xml.find("Pw-new-4"), std::string::npos) << shown.xml;
}

// His options page takes a new password only typed twice the same: a
// confirmation alone, or any mismatch, is refused with the account forms'
// text before anything is written.
TEST_F(UserPageTest, OwnPasswordNeedsTheSameConfirmation) {
    // Here a field left blank is posted as an empty text, where the account form's table leaves
    // the field out.
    struct Case {
        const char* password;
        const char* confirm;
        bool refused;
        const char* stored; // his password afterwards
    };
    // Two empty fields mean no change of password, and the rest of the post is saved. The
    // placeholder is no excuse for a differing confirmation: beside "Pw-new-1" it is refused.
    const Case cases[] = {
        {"", "Pw-new-1", true, "Pw-of-user-1"},
        {"Pw-new-1", "", true, "Pw-of-user-1"},
        {"Pw-new-1", "Pw-new-2", true, "Pw-of-user-1"},
        {"********", "Pw-new-1", true, "Pw-of-user-1"},
        {"", "", false, "Pw-of-user-1"},
        {"Pw-new-1", "Pw-new-1", false, "Pw-new-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.password + "] [" + c.confirm + "]");
        MakeWorld();
        const std::string query = "view=user_settings&POSTXML=1&user=" + std::to_string(ann_);
        const std::string posted = PostedXml({{"ChangePassword", "Password", c.password},
                                              {"ChangePassword", "PasswordConfirm", c.confirm},
                                              {"UserOptions", "ItemsPerPage", "7"}});
        const Answer answer = Call({ann_, false, false}, query, posted);
        EXPECT_EQ(answer.error, c.refused ? "The passwords do not match. Nothing was changed." : "");
        EXPECT_EQ(Password(ann_), c.stored);
        // A saved post leaves exactly one settings row, that of the option. The password and its
        // confirmation do not end up among the settings.
        EXPECT_EQ(Int("select count(*) from usersettings where userid=?", ann_), c.refused ? 0 : 1);
    }
}

// His options page checks what it writes, on the values it writes: a name
// posted twice counts with its last value for the rights' check and the
// save alike, only the page's own fields are written, each value is
// checked as the settings pages check it (its kind, the size of his rows'
// values, the values a list offers, which keeps the one in force: a refusal
// names the field and writes nothing, his new password neither), and a
// switch is stored YES or NO as the mail system reads it.
TEST_F(UserPageTest, OwnOptionsAreCheckedAsTheyAreWritten) {
    // The lists come from the templates the page renders from.
    const pagetest::SourceTemplatesInUse templates;
    // Chosen longer than a settings value may be, so that the refusal concerns its length.
    const std::string tooLong(1100, 'x');
    const std::vector<Record> newPassword = {{"ChangePassword", "Password", "Pw-new-1"},
                                             {"ChangePassword", "PasswordConfirm", "Pw-new-1"}};
    // Works on its own copy and appends the password last. The refused field thus stands before
    // the password in the post, and the password must still not be written.
    const auto withPassword = [&](std::vector<Record> records) {
        records.insert(records.end(), newPassword.begin(), newPassword.end());
        return records;
    };
    struct Case {
        const char* what;
        std::vector<Record> domain; // his domain's own rows
        // Writes OverideOptions as YES before the post. That row is therefore expected afterwards
        // even in the cases where the post itself is refused.
        bool ownQuarantine;         // his own quarantine options are in force
        std::vector<Record> posted;
        std::string refusal;                       // the page error, empty when saved
        // Keyed by section and name, as in UserOptions/Language. An empty map beside an empty
        // refusal means that the save went through and had nothing to store, for instance because
        // the posted value repeats the one in force.
        std::map<std::string, std::string> stored; // his rows of the posted names afterwards
    };
    // The same text serves words, negative numbers, two lines and an empty value, all of which
    // fail as whole numbers.
    const std::string items = "ItemsPerPage: enter a whole number";
    // For a name posted twice the last value decides. Without the right to switch the filter off,
    // YES then NO is saved as NO, while NO then YES is refused. Likewise "abc" then 20 is saved,
    // and 20 then "abc" is refused. A value outside the offered list passes if it is already in
    // force: "fr" from the domain is accepted and not stored again, while "xx" is refused.
    const Case cases[] = {
        {"the spam filter off, then on again, without the right",
         {{"UserRights", "AllowDisableSpamFilter", "NO"}},
         false,
         {{"UserOptions", "DisableSpamFilter", "YES"}, {"UserOptions", "DisableSpamFilter", "NO"}},
         "",
         {{"UserOptions/DisableSpamFilter", "NO"}}},
        {"the spam filter on, then off, without the right",
         {{"UserRights", "AllowDisableSpamFilter", "NO"}},
         false,
         {{"UserOptions", "DisableSpamFilter", "NO"}, {"UserOptions", "DisableSpamFilter", "YES"}},
         Text(2538),
         {}},
        {"rows per page twice",
         {},
         false,
         {{"UserOptions", "ItemsPerPage", "20"}, {"UserOptions", "ItemsPerPage", "50"}},
         "",
         {{"UserOptions/ItemsPerPage", "50"}}},
        {"a refused value replaced",
         {},
         false,
         {{"UserOptions", "ItemsPerPage", "abc"}, {"UserOptions", "ItemsPerPage", "20"}},
         "",
         {{"UserOptions/ItemsPerPage", "20"}}},
        {"a value replaced by a refused one",
         {},
         false,
         {{"UserOptions", "ItemsPerPage", "20"}, {"UserOptions", "ItemsPerPage", "abc"}},
         items,
         {}},
        {"a name the page does not have",
         {},
         false,
         {{"UserOptions", "Bogus", "x"},
          {"UserOptions", "SendWelcomeMsg", "YES"},
          {"UserOptions", "ItemsPerPage", "7"}},
         "",
         {{"UserOptions/ItemsPerPage", "7"}}},
        {"a section the page does not have",
         {},
         false,
         {{"UserRights", "AllowDisableSpamFilter", "YES"}, {"Other", "ItemsPerPage", "7"}},
         "",
         {}},
        {"a quarantine name the page does not have, his own options on",
         {},
         true,
         {{"Quarantine", "OverideOptions", "YES"}, {"Quarantine", "Bogus", "x"}, {"Quarantine", "HoldMsgs", "YES"}},
         "",
         {{"Quarantine/OverideOptions", "YES"}, {"Quarantine/HoldMsgs", "YES"}}},
        {"rows per page not a number", {}, false, {{"UserOptions", "ItemsPerPage", "abc"}}, items, {}},
        {"rows per page below zero", {}, false, {{"UserOptions", "ItemsPerPage", "-3"}}, items, {}},
        {"rows per page on two lines", {}, false, {{"UserOptions", "ItemsPerPage", "10&#13;&#10;20"}}, items, {}},
        {"rows per page empty", {}, false, {{"UserOptions", "ItemsPerPage", ""}}, items, {}},
        {"a refusal writes nothing of the post",
         {},
         false,
         {{"UserOptions", "AutoExemptOutbound", "NO"},
          {"ChangePassword", "Password", "Pw-new-1"},
          {"ChangePassword", "PasswordConfirm", "Pw-new-1"},
          {"UserOptions", "ItemsPerPage", "-3"}},
         items,
         {}},
        {"the report's interval not a number, his own options on",
         {},
         true,
         {{"Quarantine", "OverideOptions", "YES"}, {"Quarantine", "ReportInterval", "x"}},
         "ReportInterval: enter a whole number",
         {{"Quarantine/OverideOptions", "YES"}}},
        {"his own quarantine options switched on as 1",
         {},
         false,
         {{"Quarantine", "OverideOptions", "1"}},
         "",
         {{"Quarantine/OverideOptions", "YES"}}},
        {"a switch in small letters, his own options on",
         {},
         true,
         {{"Quarantine", "OverideOptions", "yes"}, {"Quarantine", "HoldMsgs", "no"}},
         "",
         {{"Quarantine/OverideOptions", "YES"}, {"Quarantine/HoldMsgs", "NO"}}},
        // His domain white-lists for everyone: a 1 repeats it, "true" is
        // no yes to the mail system.
        {"a switch posted as the 1 in force",
         {{"UserOptions", "AutoExemptOutbound", "YES"}},
         false,
         {{"UserOptions", "AutoExemptOutbound", "1"}},
         "",
         {}},
        {"a switch posted as true",
         {{"UserOptions", "AutoExemptOutbound", "YES"}},
         false,
         {{"UserOptions", "AutoExemptOutbound", "true"}},
         "",
         {{"UserOptions/AutoExemptOutbound", "NO"}}},
        {"a language longer than his rows hold, with a new password",
         {},
         false,
         withPassword({{"UserOptions", "ItemsPerPage", "7"}, {"UserOptions", "Language", tooLong}}),
         "Language: the value is too long to be stored",
         {}},
        {"a language the page does not offer, with a new password",
         {},
         false,
         withPassword({{"UserOptions", "ItemsPerPage", "7"}, {"UserOptions", "Language", "xx"}}),
         "Language: choose one of the values offered",
         {}},
        {"a language the page offers, with a new password",
         {},
         false,
         withPassword({{"UserOptions", "Language", "de"}}),
         "",
         {{"UserOptions/Language", "de"}}},
        {"the language in force, which the page does not offer",
         {{"UserOptions", "Language", "fr"}},
         false,
         {{"UserOptions", "Language", "fr"}, {"UserOptions", "ItemsPerPage", "7"}},
         "",
         {{"UserOptions/ItemsPerPage", "7"}}},
        {"a subject tag longer than his rows hold, his own options on",
         {},
         true,
         withPassword({{"Quarantine", "OverideOptions", "YES"}, {"Quarantine", "SubjectTag", tooLong}}),
         "SubjectTag: the value is too long to be stored",
         {{"Quarantine/OverideOptions", "YES"}}},
        {"the report's interval not offered, his own options on",
         {},
         true,
         {{"Quarantine", "OverideOptions", "YES"}, {"Quarantine", "ReportInterval", "7"}},
         "ReportInterval: choose one of the values offered",
         {{"Quarantine/OverideOptions", "YES"}}},
        {"the report's interval offered, his own options on",
         {},
         true,
         {{"Quarantine", "OverideOptions", "YES"}, {"Quarantine", "ReportInterval", "3"}},
         "",
         {{"Quarantine/OverideOptions", "YES"}, {"Quarantine/ReportInterval", "3"}}},
        {"the report's interval in force, which the page does not offer",
         {{"Quarantine", "ReportInterval", "9"}},
         false,
         {{"Quarantine", "OverideOptions", "NO"}, {"Quarantine", "ReportInterval", "9"}},
         "",
         {}},
    };
    // Collects the user's own rows after the post, limited to the names that were posted.
    // UserRights is read as well, so that a right the user tried to give himself would be found.
    // Rows of names that were not posted are left out and so go unnoticed here.
    auto stored = [&](const std::vector<Record>& posted) {
        std::map<std::string, std::string> rows;
        for (const char* section : {"UserOptions", "Quarantine", "UserRights"}) {
            CUserSettingsMap own(&Db(), ann_);
            own.Load(section, false);
            for (const auto& [name, record] : own.Values())
                if (std::ranges::any_of(
                        posted, [&](const Record& r) { return r.section == std::string(section) && r.name == name; }))
                    rows[std::string(section) + "/" + name] = record.value;
        }
        return rows;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeWorld();
        // A map holds one section, so each row gets a map of its own. It is loaded first and then
        // saved with the one value added.
        for (const Record& row : c.domain) {
            CSettingsMap domain(&Db(), a_.id);
            domain.Load(row.section, a_.id, false);
            domain.SetString(row.name, row.value);
            ASSERT_TRUE(domain.Save(false));
        }
        // Done after the domain's rows and before the post, so that the page already finds his own
        // quarantine options switched on.
        if (c.ownQuarantine) {
            CUserSettingsMap own(&Db(), ann_);
            own.Load("Quarantine", false);
            own.SetString("OverideOptions", "YES");
            ASSERT_TRUE(own.Save());
        }
        // From here to the end of the loop this name is a flag, not the list of records above. It
        // tells whether the post carried a password at all.
        const bool newPassword =
            std::ranges::any_of(c.posted, [](const Record& r) { return r.section == "ChangePassword"; });
        const Answer answer = Call({ann_, false, false}, "view=user_settings&POSTXML=1&user=" + std::to_string(ann_),
                                   PostedXml(c.posted));
        EXPECT_EQ(answer.error, c.refusal);
        // A value's refusal names its field for the form.
        const size_t colon = c.refusal.find(": ");
        // The expected field is the part of the refusal before the colon: "ItemsPerPage: enter a
        // whole number" gives ItemsPerPage. A refusal without a colon, or no refusal, expects no
        // field.
        EXPECT_EQ(answer.field, colon == std::string::npos ? "" : c.refusal.substr(0, colon));
        EXPECT_EQ(stored(c.posted), c.stored);
        // The new password is expected only if it was posted and nothing in the post was refused.
        EXPECT_EQ(Password(ann_), newPassword && c.refusal.empty() ? "Pw-new-1" : "Pw-of-user-1");
    }
}

// The lists offer nothing the caller's rights refuse: an account with more
// rights than his is marked, and its row shows it without links, check box
// or switch.
TEST_F(UserPageTest, ListRowsOfferOnlyWhatTheCallerMayDo) {
    struct Case {
        const char* name;
        Caller caller;
        std::string query;
        // Ids of accounts that the list shows to this caller but marks as beyond his rights. For
        // the global administrator there are none.
        std::vector<int64_t> outOfReach;
    };
    const std::string domainA = "view=user_list&List=1&domain=" + std::to_string(a_.id);
    const Case cases[] = {
        {"administrator of A, A's list", AdminA(), domainA, {global_, adminAB_}},
        {"administrator of A, a search", AdminA(), "view=user_list&List=1&AliasSearch=", {global_, adminAB_}},
        {"administrator of A and B", {adminAB_, true, false}, domainA, {global_}},
        {"global", Global(), domainA, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call(c.caller, c.query);
        ASSERT_EQ(answer.error, "");
        // The answer's XML is rendered with the list's template for the same caller, so the mark
        // in the data and what the page makes of it are checked together.
        const pagetest::HtmlPage page = pagetest::RenderPage("user_list.xsl", answer.xml, c.caller);
        // The five users of A, who must fit on one page of the list. The caller's own row is among
        // them and is expected to have its controls like the others within reach.
        for (const int64_t id : {global_, adminA_, adminAB_, ann_, carl_}) {
            const bool refused = std::find(c.outOfReach.begin(), c.outOfReach.end(), id) != c.outOfReach.end();
            const std::string row = "//tr[@data-user='" + std::to_string(id) + "']";
            // The closing quote belongs to the search, so that id 12 is not found in the entry of
            // 123.
            const size_t open = answer.xml.find("<User id=\"" + std::to_string(id) + "\"");
            ASSERT_NE(open, std::string::npos) << id << " " << answer.xml;
            // Cut at the first closing bracket, so that the mark is looked for in this user's own
            // tag and not in the next one's.
            const std::string tag = answer.xml.substr(open, answer.xml.find('>', open) - open);
            EXPECT_EQ(tag.find("outofreach=\"1\"") != std::string::npos, refused) << tag;
            EXPECT_EQ(page.Count(row), 1u) << id;
            // The three paths are joined, so the number is the sum of links, buttons and inputs in
            // the row. A row within reach has six of them and a marked row none, though the row
            // itself is still shown once. Adding a control to the template's row changes the six.
            EXPECT_EQ(page.Count(row + "//a | " + row + "//button | " + row + "//input"), refused ? 0u : 6u) << id;
        }
    }
}

} // namespace
} // namespace usertest
