// The domain and administrator pages on the real database: who may list,
// open, save, delete and switch off which domain or administrator, what a
// save writes, and that nothing outside the caller's domains changes.
#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "screening/verify/AuthServerCache.h"
#include "services/Authenticate.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/tests/TestRequest.h"
#include "testsupport/ProjectTexts.h"
#include "webpages/AdministratorPage.h"
#include "webpages/DomainPage.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace domainadmintest {
namespace {

// The token CallPage gets with each page call; cases append the same value to the query as QMToken
// when a GET request has to act, such as a delete.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// One value serves as the password of the users, mail servers and sources made here and of domain
// A, so a single search for it in an answer shows whether a stored password got out.
constexpr const char* kSecret = "Stored-Secret-77";

// Expected errors are compared with the text looked up by id, not with literal wording, so
// rewording a message in the language table breaks no test. The table has to be loaded first,
// which SetUp does.
std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

using pagetest::Answer;
using pagetest::Caller;

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The tag searches below cannot overlap, so there it is a plain count.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// No items still give the list element, just without content. The pages treat that differently
// from a list that is not posted, as the empty selection case of the administrators shows. Items
// go in unescaped.
std::string Items(const char* name, const std::vector<std::string>& items) {
    std::string xml = std::string("<list name=\"") + name + "\">";
    for (const auto& item : items) xml += "<item>" + item + "</item>";
    return xml + "</list>";
}

std::vector<std::string> Ids(const std::vector<int64_t>& ids) {
    std::vector<std::string> out;
    for (const int64_t id : ids) out.push_back(std::to_string(id));
    return out;
}

// The expected list begins with a 0 even when no id is given. That 0 takes the first place, and
// the link list case further down finds the first posted server stored with preference 10.
TEST(DomainPage, LinksTakePreferenceFromTen) {
    // The using declaration re-exports the member from the derived type, so the test can call it
    // without a request or a database.
    struct Probe : CDomain {
        using CDomain::LinksInOrder;
    };
    EXPECT_EQ(Probe::LinksInOrder({}), (std::vector<int64_t>{0}));
    EXPECT_EQ(Probe::LinksInOrder({7, 9}), (std::vector<int64_t>{0, 7, 9}));
}

// The database is shared, so the fixture isolates cases by making new rows under unique names, not
// by emptying tables. Helpers read results straight from the tables, so a check does not depend on
// the page whose save it checks.
class DomainAdminPagesTest : public dbtest::SharedDatabaseTest {
protected:
    // The order counts: the base prepares the database, and when it skips or fails there is
    // nothing to build on, so the rest is left out. The texts and the session map have to be in
    // place before a page is called or an expected text is looked up.
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        services_.sessions = &sessions_;
        MakeWorld();
    }
    // Sessions and texts are dropped here so that the next test starts without logged-on users and
    // without the texts loaded for this one.
    void TearDown() override {
        sessions_.RemoveAll();
        qmtest::ForgetProjectLanguageTexts();
    }

    // The id starts at 0 for a new user and is filled in by WriteUser. Rights are domain ids, with
    // 0 for global rights; an empty list writes no rights row, which makes a plain user. The check
    // is an EXPECT because gtest's fatal ASSERT macros work only in functions returning void.
    int64_t AddUser(const std::string& mailbox, int64_t domainId, const std::vector<int64_t>& rights = {}) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = kSecret;
        user.RealName = mailbox;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId));
        if (!rights.empty()) WriteUserAdminDomains(Db(), id, rights);
        return id;
    }
    int64_t AddExternal(const std::string& email, const std::vector<int64_t>& rights) {
        const int64_t id = AddUser(email.substr(0, email.find('@')), 0, rights);
        EXPECT_TRUE(WriteExternalAdminEmailAddr(Db(), id, email));
        return id;
    }
    // The server gets the common secret as its password, so a domain form that lists the server
    // with its password would fail the search for stored secrets.
    int64_t AddServer(const std::string& name) {
        MailServerRecord server;
        server.Name = name;
        server.Server = "127.0.0.1";
        server.AuthPassword = kSecret;
        int64_t id = 0;
        EXPECT_TRUE(WriteMailServer(Db(), server, id));
        return id;
    }
    int64_t AddSource(const std::string& name) {
        AuthServerRecord source;
        source.Name = name;
        source.Host = "127.0.0.1";
        source.AuthPassword = kSecret;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), source, id));
        return id;
    }

    // Domains A and B; a global administrator, the administrators of A, of
    // B and of both, a second administrator of A, plain users of A and B,
    // an external administrator of B and one without rights; three mail
    // servers and two sources.
    void MakeWorld() {
        // The table tests run many cases on one fixture object, so sessions of the case before are
        // still there. They have to go, or Marked could find a session this case did not make.
        sessions_.RemoveAll();
        // Both records are reset because WriteDomain left the ids of the previous pair in them.
        // Starting from empty records makes the writes below add new domains.
        a_ = DomainRecord();
        b_ = DomainRecord();
        a_.Name = Unique("doma") + ".test";
        b_.Name = Unique("domb") + ".test";
        // Only A gets a stored password here, which the placeholder case relies on; B keeps the
        // default of its record.
        a_.AuthPwd = kSecret;
        // A failed ASSERT leaves MakeWorld only, not the test that called it, so the case would go
        // on with ids of 0 or of the world before. The first reported failure is then the one to
        // look at.
        ASSERT_TRUE(WriteDomain(Db(), a_, 0));
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
        // The global administrator is created before the other users of the world. AccountsSince
        // is called with this id as its lower bound, so moving the line would leave accounts out
        // of that snapshot. The mailbox lies in A, so A's administrator meets a global account
        // inside his own domain.
        global_ = AddUser("root", a_.id, {0});
        adminA_ = AddUser("dom", a_.id, {a_.id});
        adminA2_ = AddUser("dom2", a_.id, {a_.id});
        adminB_ = AddUser("domb", b_.id, {b_.id});
        // The mailbox is in A but the rights reach into B. This account shows that a page has to
        // look at the target's rights and not just at the domain of the mailbox.
        adminAB_ = AddUser("both", a_.id, {a_.id, b_.id});
        ann_ = AddUser("ann", a_.id);
        bea_ = AddUser("bea", b_.id);
        // Local mailboxes can have fixed names because their domain is new in each world. External
        // accounts have no domain to set them apart, so their addresses are made unique.
        extB_ = AddExternal(Unique("extb") + "@outside.test", {b_.id});
        extNone_ = AddExternal(Unique("extnone") + "@outside.test", {});
        s1_ = AddServer(Unique("s1"));
        s2_ = AddServer(Unique("s2"));
        s3_ = AddServer(Unique("s3"));
        src1_ = AddSource(Unique("src1"));
        src2_ = AddSource(Unique("src2"));
    }

    // The values are the user id, the flag for an administrator and the flag for a global one.
    // They are set by hand, so a case that changes rights rows in the database does not change
    // these flags with them.
    Caller Global() const { return {global_, true, true}; }
    Caller AdminA() const { return {adminA_, true, false}; }
    Caller Plain() const { return {ann_, false, false}; }

    template <class Page>
    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        // Database, services and token are the same for both page classes, so only the page type,
        // caller, query and posted body vary. An empty body is the default for plain GET requests.
        return pagetest::CallPage<Page>(Db(), services_, caller, kToken, query, posted);
    }
    Answer Domain(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return Call<CDomain>(caller, query, posted);
    }
    Answer Admin(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return Call<CAdministrator>(caller, query, posted);
    }

    // The posted domain form.
    struct DomainForm {
        std::string name;
        // The default is the placeholder, with which a save keeps the stored password. Cases about
        // other fields therefore leave the password alone.
        std::string authPwd = "********";
        // A null pointer leaves the element out of the posted form altogether, which is not the
        // same as posting "0" or an empty value.
        const char* maxUsers = nullptr;
        const char* limitUsers = nullptr;
        int noUvs = 0;
        std::vector<std::string> aliases;
        std::vector<int64_t> sources, servers, admins;
    };
    // The five plain fields and lists go in unescaped, so test values must be free of characters
    // with a meaning in XML. The four lists are posted even when empty, so a form that leaves
    // admins empty posts a selection of nobody.
    static std::string Xml(const DomainForm& f) {
        std::string xml = "<root><DomainName>" + f.name + "</DomainName><AuthPwd>" + f.authPwd + "</AuthPwd><NoUVS>" +
                          std::to_string(f.noUvs) + "</NoUVS>";
        if (f.maxUsers) xml += std::string("<MaxUsers>") + f.maxUsers + "</MaxUsers>";
        if (f.limitUsers) xml += std::string("<LimitUsers>") + f.limitUsers + "</LimitUsers>";
        return xml + Items("DomainAliases", f.aliases) + Items("SelectedSources", Ids(f.sources)) +
               Items("SelectedServers", Ids(f.servers)) + Items("SelectedAdmins", Ids(f.admins)) + "</root>";
    }
    // An id of 0 leaves the id out of the query, which asks the page for a new domain; another id
    // names the domain to save.
    Answer SaveDomain(const Caller& caller, int64_t id, const DomainForm& form) {
        return Domain(caller, "view=domain_edit&POSTXML=1" + (id ? "&id=" + std::to_string(id) : std::string()),
                      Xml(form));
    }

    // The posted administrator form.
    struct AdminForm {
        bool local = true;
        std::string mailbox;
        int64_t domain = 0;
        std::string email;
        bool disabled = false;
        std::string realName = "Real Name";
        // Empty by default, and an empty password on an existing account keeps the stored one, so
        // a form filled by FormOf does not change it.
        std::string password;
        const char* password2 = nullptr; // none: the password typed again
        // "0" asks for global rights and "1" for rights in the selected domains; a null pointer
        // leaves the element out.
        const char* type = "1";
        // With false the selection is not posted at all and the page falls back on the domain in
        // the query. With true and no domains an empty selection is posted, which the page refuses
        // with text 1520.
        bool postDomains = true;
        std::vector<int64_t> domains;
    };
    // The second password repeats the first unless a case sets it, so a changed password passes
    // the comparison of the two without further work in the case.
    static std::string Xml(const AdminForm& f) {
        std::string xml = std::string("<root><Local>") + (f.local ? "1" : "0") + "</Local><Mailbox>" + f.mailbox +
                          "</Mailbox><Domain>" + std::to_string(f.domain) + "</Domain><Email>" + f.email +
                          "</Email><Disabled>" + (f.disabled ? "1" : "0") + "</Disabled><RealName>" + f.realName +
                          "</RealName><Password>" + f.password + "</Password><Password2>" +
                          (f.password2 ? f.password2 : f.password) + "</Password2>";
        if (f.type) xml += std::string("<Type>") + f.type + "</Type>";
        if (f.postDomains) xml += Items("SelectedDomains", Ids(f.domains));
        return xml + "</root>";
    }
    // The extra part is appended to the query as it is, so it has to start with an ampersand, as
    // in the case that hands over a domain there.
    Answer SaveAdmin(const Caller& caller, int64_t id, const AdminForm& form, const std::string& extra = {}) {
        return Admin(caller, "view=admin_edit&POSTXML=1" + (id ? "&id=" + std::to_string(id) : std::string()) + extra,
                     Xml(form));
    }
    // Builds the form a caller would post back for an existing account, so a case changes only the
    // field it is about. The password stays empty, disabled stays false and the type stays "1", so
    // a case with a global administrator has to set the type itself.
    AdminForm FormOf(int64_t id) {
        AdministratorRecord record;
        EXPECT_TRUE(ReadAdmin(Db(), record, id));
        AdminForm form;
        form.local = record.local != 0;
        form.mailbox = record.Mailbox;
        form.domain = GetUserDomainId(Db(), id);
        form.email = record.Email;
        form.realName = record.RealName;
        form.domains = Rights(id);
        return form;
    }

    // Global rights (domain 0) included.
    std::vector<int64_t> Rights(int64_t user) {
        // The order by makes the result comparable with a plain list: global rights come first as
        // 0, then the domain ids in rising order.
        return IdsOf("select domainid from domainadmins where userid=? order by domainid", user);
    }
    // Takes a copy, so a case can hand over ids in whatever order reads best. Results of Admins
    // come sorted by user id, and the expected side has to match that.
    static std::vector<int64_t> Sorted(std::vector<int64_t> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<int64_t> Admins(int64_t domain) {
        return IdsOf("select userid from domainadmins where domainid=? order by userid", domain);
    }
    // The statement needs exactly one parameter and the id in its first column. Without an order
    // by in the statement the sequence of the result would be open, and comparisons of whole lists
    // could fail at random.
    std::vector<int64_t> IdsOf(const std::string& sql, int64_t p) {
        std::vector<int64_t> ids;
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare(sql);
        st.Set(1, p);
        st.Execute();
        while (st.Fetch()) ids.push_back(st.GetInt64(1));
        return ids;
    }
    std::string Password(int64_t user) {
        UserRecord record;
        ReadUser(Db(), record, user);
        return record.Password;
    }
    bool Exists(int64_t user) { return Int("select count(*) from users where id=?", user) == 1; }
    int64_t Enabled(int64_t user) { return Int("select isenabled from users where id=?", user); }
    // Reads the row afresh, because the members a_ and b_ keep what they held when the world was
    // made and do not follow a save by the page.
    DomainRecord Stored(int64_t id) {
        DomainRecord d;
        ReadDomain(Db(), d, id);
        return d;
    }

    // Every row of the directory that does not belong to domain A, as text.
    std::string OutsideA() {
        // Each statement binds A's id once with "not equal", so domains of earlier worlds in the
        // shared database are part of the text as well. Rights rows with domain 0 are included
        // too, so a save that grants or takes global rights shows up.
        std::string text;
        auto rows = [&](const std::string& sql) { text += pagetest::RowsText(Db(), sql, a_.id); };
        rows("select id, name, maxusers, nouvs, authpwd from domains where id<>? order by id");
        rows("select domainid, name from domainaliases where domainid<>? order by id");
        rows("select domainid, mailserverid, preference from domainmailservers where domainid<>? order by 1, 2");
        rows("select domainid, authid, preference from domainauthservers where domainid<>? order by 1, 2");
        rows("select userid, domainid from domainadmins where domainid<>? order by userid, domainid");
        return text;
    }

    // A logged-on session of the user; whether it was marked changed.
    void LogOn(int64_t user) {
        // The session goes straight into the map without a password check. That is enough for
        // cases that only ask whether a page marked the user's session.
        UserSession session;
        session.userId = user;
        BrowserSession browser;
        browser.userId = user;
        sessions_.Create(CSessionMap::NewSessionId(), session, browser);
    }
    // False means either no session or an unmarked one. A case that expects false proves something
    // only when it has logged the user on before.
    bool Marked(int64_t user) {
        UserSession session;
        return sessions_.FindUser(user, session) && session.changed;
    }

    // Declared before services_, which holds its address. Members are destroyed in reverse order,
    // so the map outlives the pointer to it.
    CSessionMap sessions_;
    Services services_;
    // The ids are filled in by WriteDomain in MakeWorld and are 0 before that.
    DomainRecord a_, b_;
    int64_t global_ = 0, adminA_ = 0, adminA2_ = 0, adminB_ = 0, adminAB_ = 0, ann_ = 0, bea_ = 0, extB_ = 0,
            extNone_ = 0;
    int64_t s1_ = 0, s2_ = 0, s3_ = 0, src1_ = 0, src2_ = 0;
};

// A named step of a table test. The functions capture by reference and read ids such as a_.id when
// they run, so they see the world made just before and not the one present when the table was
// built.
struct Case {
    const char* name;
    std::function<void()> run;
};

// The domain pages, each case on a fresh pair of domains.
TEST_F(DomainAdminPagesTest, DomainCases) {
    const std::string token = std::string("&QMToken=") + kToken;
    const Case cases[] = {
        {"setup_landing lists 26 domains by name whatever the paging",
         [&] {
             // Thirty new domains guarantee more than the 26 expected rows, whatever else the
             // shared database holds.
             for (int i = 0; i < 30; ++i) {
                 DomainRecord d;
                 d.Name = Unique("land") + ".test";
                 ASSERT_TRUE(WriteDomain(Db(), d, 0));
             }
             // The query asks for page 2 in descending order on purpose. The answer still has 26
             // rows and no page element, which shows that paging is not applied to this view.
             const Answer a = Domain(Global(), "view=setup_landing&Page=2&SortCol=1&SortAsc=0");
             EXPECT_EQ(a.error, "");
             EXPECT_EQ(Count(a.xml, "<Domain "), 26u) << a.xml;
             EXPECT_EQ(a.xml.find("<Page>"), std::string::npos);
         }},
        {"the list sorts by the asked column; a posted list is the raw list without paging",
         [&] {
             // Only the difference between the two directions is checked. The shared database can
             // hold domains of other worlds, so the exact rows are open, but A and B are there and
             // have different names.
             const Answer byName = Domain(Global(), "view=domain_list&List=1&SortCol=2&SortAsc=1");
             const Answer byNameDown = Domain(Global(), "view=domain_list&List=1&SortCol=2&SortAsc=0");
             EXPECT_NE(byName.xml.find("<Page>"), std::string::npos);
             EXPECT_NE(byName.xml, byNameDown.xml);
             const Answer mine = Domain(AdminA(), "view=domain_list&List=1");
             EXPECT_NE(mine.xml.find(a_.Name), std::string::npos);
             EXPECT_EQ(mine.xml.find(b_.Name), std::string::npos);
             // The posted form of the list keeps the limit to the caller's domains but carries no
             // paging.
             const Answer raw = Domain(AdminA(), "view=domain_list&List=1&POSTXML=1", "<root/>");
             EXPECT_EQ(raw.error, "");
             EXPECT_NE(raw.xml.find(a_.Name), std::string::npos);
             EXPECT_EQ(raw.xml.find("<Page>"), std::string::npos) << raw.xml;
         }},
        {"the list and the form need an administrator; the empty form a global one",
         [&] {
             // Three refusals are kept apart in these tests: 7651 for a caller who is no
             // administrator, 1141 where a global administrator is needed, and 7650 for a domain
             // or account beyond the caller's rights.
             EXPECT_EQ(Domain(Plain(), "view=domain_list&List=1").error, Text(7651));
             EXPECT_EQ(Domain(Plain(), "view=domain_edit").error, Text(7651));
             const Answer empty = Domain(AdminA(), "view=domain_edit");
             EXPECT_EQ(empty.error, Text(1141));
             // The refusal must not bring the form's data along with the error, so the answer is
             // searched for the offered mail servers too.
             EXPECT_EQ(empty.xml.find("<MailServer"), std::string::npos);
             EXPECT_EQ(Domain(AdminA(), "view=domain_edit&id=" + std::to_string(b_.id)).error, Text(7650));
             const Answer own = Domain(AdminA(), "view=domain_edit&id=" + std::to_string(a_.id));
             EXPECT_EQ(own.error, "");
             EXPECT_NE(own.xml.find(a_.Name), std::string::npos);
         }},
        {"a form for a domain without own servers lists each server once; a disabled administrator nowhere",
         [&] {
             // Switched off before the form is asked for; the administrator still has his rights
             // row in A. The other administrator of A is checked as well, so an answer without
             // administrators would not pass.
             ASSERT_TRUE(WriteUserIsEnabled(Db(), adminA2_, 0));
             const Answer a = Domain(Global(), "view=domain_edit&id=" + std::to_string(a_.id));
             MailServerRecord s1;
             ReadMailServer(Db(), s1, s1_);
             // The server's name is unique, so a count of 2 would mean that the form lists it both
             // as chosen and as offered.
             EXPECT_EQ(Count(a.xml, "<Name>" + s1.Name + "</Name>"), 1u) << a.xml;
             EXPECT_EQ(a.xml.find("<Administrator id=\"" + std::to_string(adminA2_) + "\""), std::string::npos);
             EXPECT_NE(a.xml.find("<Administrator id=\"" + std::to_string(adminA_) + "\""), std::string::npos);
         }},
        {"the domain's administrator keeps its name in any case; a posted limit is ignored for him",
         [&] {
             DomainForm form;
             form.name = a_.Name;
             // The same name in capitals is no rename, so the domain's administrator may save it,
             // and the stored spelling stays as it was. In the same save a limit of 5 is posted
             // and the stored value remains -1.
             std::transform(form.name.begin(), form.name.end(), form.name.begin(), ::toupper);
             form.limitUsers = "1";
             form.maxUsers = "5";
             // A domain administrator has to post himself among the administrators. Without this
             // id the save would end with text 1529 for taking away his own right.
             form.admins = {adminA_};
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             EXPECT_EQ(Stored(a_.id).Name, a_.Name);
             EXPECT_EQ(Stored(a_.id).maxusers, -1);
         }},
        {"a rename needs a global administrator; nothing is written",
         [&] {
             DomainForm form;
             form.name = Unique("renamed") + ".test";
             // The new alias would be allowed by itself. It is there to show that a refused rename
             // does not leave the other parts of the form behind.
             form.aliases = {"x" + a_.Name};
             // The administrator list is empty here, which alone would give 1529 for this caller.
             // The answer is 1141, so the rename is refused ahead of that. The global
             // administrator may save the same form.
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, Text(1141));
             EXPECT_EQ(Stored(a_.id).Name, a_.Name);
             EXPECT_EQ(Int("select count(*) from domainaliases where domainid=?", a_.id), 0);
             EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
             EXPECT_EQ(Stored(a_.id).Name, form.name);
         }},
        {"a name in use, an invalid name or limit: its message, nothing written",
         [&] {
             DomainForm taken;
             taken.name = b_.Name;
             // The taken name is tried for a new domain and for an existing one, as both ways
             // could write a second domain of that name.
             EXPECT_EQ(SaveDomain(Global(), 0, taken).error, Text(1523));
             EXPECT_EQ(SaveDomain(Global(), a_.id, taken).error, Text(1523));
             DomainForm bad;
             bad.name = "not a domain";
             EXPECT_NE(SaveDomain(Global(), 0, bad).error.find("not a domain"), std::string::npos);
             DomainForm limit;
             limit.name = Unique("limit") + ".test";
             limit.limitUsers = "1";
             limit.maxUsers = "-5";
             EXPECT_EQ(SaveDomain(Global(), 0, limit).error, Text(2701));
             EXPECT_EQ(FindDomainId(Db(), limit.name), 0);
             // The form still holds the invalid limit of -5, yet the answer is 1141 and not 2701.
             // The right to make a domain is settled before the values are looked at.
             EXPECT_EQ(SaveDomain(AdminA(), 0, limit).error, Text(1141));
         }},
        {"LimitUsers false stores -1 whatever MaxUsers holds; true stores the limit",
         [&] {
             DomainForm form;
             form.name = a_.Name;
             form.maxUsers = "7";
             // Both saves post 7 as the number. With the switch at "0" the stored value is -1,
             // which stands for no limit; with "1" it is 7.
             form.limitUsers = "0";
             EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
             EXPECT_EQ(Stored(a_.id).maxusers, -1);
             form.limitUsers = "1";
             EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
             EXPECT_EQ(Stored(a_.id).maxusers, 7);
         }},
        {"the placeholder or nothing keeps the stored password; a new one replaces it",
         [&] {
             DomainForm form;
             form.name = a_.Name;
             // Both the placeholder and an empty field mean unchanged. Were either of them taken
             // as a new password, the stored one would be lost when somebody saves a form he did
             // not touch.
             for (const char* kept : {"********", ""}) {
                 form.authPwd = kept;
                 EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
                 EXPECT_EQ(Stored(a_.id).AuthPwd, kSecret);
             }
             form.authPwd = "New-Secret-1";
             EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
             EXPECT_EQ(Stored(a_.id).AuthPwd, "New-Secret-1");
         }},
        {"aliases: the domain's own name and aliases pass, another domain's gives 1757 with the name",
         [&] {
             const std::string own = "alias-" + a_.Name;
             // Both domains get an alias first, so the case can post one that belongs to A itself
             // and one that belongs to B.
             ASSERT_TRUE(WriteDomainAliases(Db(), a_.id, {own}));
             ASSERT_TRUE(WriteDomainAliases(Db(), b_.id, {"alias-" + b_.Name}));
             DomainForm form;
             form.name = a_.Name;
             form.aliases = {own};
             form.admins = {adminA_};
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             // The refused save writes nothing of the form, the domain's own row included.
             const int16_t noUvsBefore = Stored(a_.id).nouvs;
             // The flag is turned to the opposite of what is stored. Posting the stored value
             // would hide a write of the domain row.
             form.noUvs = noUvsBefore == 0 ? 1 : 0;
             // The first alias is free and only the second is taken. A save that wrote aliases one
             // by one, or removed the old ones before checking, would fail one of the checks
             // below.
             form.aliases = {"alias2-" + a_.Name, "alias-" + b_.Name};
             const Answer a = SaveDomain(Global(), a_.id, form);
             EXPECT_NE(a.error.find("alias-" + b_.Name), std::string::npos) << a.error;
             EXPECT_EQ(FindDomainId(Db(), "alias-" + b_.Name), b_.id);
             EXPECT_EQ(Stored(a_.id).nouvs, noUvsBefore);
             EXPECT_EQ(FindDomainId(Db(), "alias2-" + a_.Name), 0);
             EXPECT_EQ(FindDomainId(Db(), own), a_.id);
             form.noUvs = 0;
             // Not just another domain's alias but its main name is refused as well.
             form.aliases = {b_.Name};
             EXPECT_NE(SaveDomain(Global(), a_.id, form).error.find(b_.Name), std::string::npos);
         }},
        {"link lists in posted order from preference 10, ids of 0 or below skipped, the source cache cleared",
         [&] {
             std::vector<AuthServerRecord> cached;
             // This lookup puts the empty list of sources for A into the cache. Without it the
             // second lookup would read the database anyway and would not show that the save
             // cleared the cache.
             GetAuthServerCache().Lookup(Db(), a_.id, cached, false);
             EXPECT_TRUE(cached.empty());
             DomainForm form;
             form.name = a_.Name;
             // The 0 in the middle is skipped but keeps its place: s2 is first and gets 10, the
             // skipped entry would have had 20, and s1 is third and gets 30. Two rows are stored.
             form.servers = {s2_, 0, s1_};
             form.sources = {src2_, -1, src1_};
             form.admins = {adminA_};
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             EXPECT_EQ(Int("select preference from domainmailservers where domainid=? and mailserverid=?", a_.id, s2_),
                       10);
             EXPECT_EQ(Int("select preference from domainmailservers where domainid=? and mailserverid=?", a_.id, s1_),
                       30);
             EXPECT_EQ(Int("select count(*) from domainmailservers where domainid=?", a_.id), 2);
             EXPECT_EQ(Int("select preference from domainauthservers where domainid=? and authid=?", a_.id, src2_), 10);
             GetAuthServerCache().Lookup(Db(), a_.id, cached, false);
             ASSERT_EQ(cached.size(), 2u);
             // The cached list follows the preference, so the source posted first is asked for
             // first although it was created second.
             EXPECT_EQ(cached[0].id, src2_);
         }},
        {"the administrator list: who gains or loses the domain is marked changed",
         [&] {
             // All five are logged on, including those expected to stay unmarked; without a
             // session the checks for false would pass for the wrong reason.
             for (const int64_t user : {adminA_, adminA2_, ann_, adminAB_, adminB_}) LogOn(user);
             DomainForm form;
             form.name = a_.Name;
             form.admins = {adminA_, ann_};
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             // Administrator of B too, the second administrator of A stays beyond A's administrator.
             EXPECT_EQ(Admins(a_.id), Sorted({adminA_, ann_, adminAB_}));
             // The second administrator loses the domain and ann gains it, so both sessions are
             // marked. The caller and the administrator of both domains keep their rows, and B's
             // administrator has none in A, so theirs stay as they are.
             EXPECT_TRUE(Marked(adminA2_));
             EXPECT_TRUE(Marked(ann_));
             EXPECT_FALSE(Marked(adminA_));
             EXPECT_FALSE(Marked(adminAB_));
             EXPECT_FALSE(Marked(adminB_));
         }},
        {"A's administrator saving A leaves every other domain's rows as they were",
         [&] {
             // B gets aliases, servers and sources first, so the snapshot has rows in the link
             // tables that a save without a proper domain condition would change or remove.
             ASSERT_TRUE(WriteDomainAliases(Db(), b_.id, {"alias-" + b_.Name}));
             ASSERT_TRUE(WriteDomainMailServers(Db(), b_.id, {s1_, s3_}));
             ASSERT_TRUE(WriteDomainAuthServers(Db(), b_.id, {src1_}));
             // His aliases as stored, and servers and sources no other domain uses.
             ASSERT_TRUE(WriteDomainAliases(Db(), a_.id, {"alias-" + a_.Name}));
             // The snapshot has to follow the setup of B and come before the save. Rows of A are
             // not part of it, so the changes the save does make there do not disturb the
             // comparison.
             const std::string before = OutsideA();
             DomainForm form;
             form.name = a_.Name;
             form.aliases = {"alias-" + a_.Name};
             form.servers = {s2_};
             form.sources = {src2_};
             form.admins = {adminA_, ann_};
             form.maxUsers = "1";
             form.limitUsers = "1";
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             EXPECT_EQ(OutsideA(), before);
         }},
        {"delete: GET without the token is refused, a domain administrator gets the access text, a global one deletes",
         [&] {
             const std::string del = "view=domain_list&List=1&Action=Delete&Selected=" + std::to_string(b_.id);
             // Even the global administrator gets status 403 when the token is missing. The right
             // alone does not let a GET request change data.
             EXPECT_EQ(Domain(Global(), del).status, 403);
             EXPECT_NE(Domain(AdminA(), del + token).error, "");
             // A read that succeeds proves the domain is still there after both refusals, before
             // the last call deletes it.
             EXPECT_TRUE(ReadDomain(Db(), b_, b_.id));
             EXPECT_EQ(Domain(Global(), del + token).error, "");
             DomainRecord gone;
             EXPECT_FALSE(ReadDomain(Db(), gone, b_.id));
         }},
        {"no answer holds a stored secret",
         [&] {
             // The links bring server s1 and source src1, both stored with the secret, into the
             // form of A. Without them the search would cover fewer stored passwords.
             ASSERT_TRUE(WriteDomainMailServers(Db(), a_.id, {s1_}));
             ASSERT_TRUE(WriteDomainAuthServers(Db(), a_.id, {src1_}));
             for (const std::string& query :
                  {"view=domain_edit&id=" + std::to_string(a_.id), std::string("view=domain_edit"),
                   std::string("view=domain_list&List=1"), std::string("view=setup_landing")}) {
                 const Answer a = Domain(Global(), query);
                 // The empty error is checked first, since a refused page would hold no secret
                 // either and would prove nothing.
                 EXPECT_EQ(a.error, "") << query;
                 EXPECT_EQ(a.xml.find(kSecret), std::string::npos) << query;
             }
             const Answer raw = Domain(Global(), "view=domain_list&List=1&POSTXML=1", "<root/>");
             EXPECT_EQ(raw.xml.find(kSecret), std::string::npos);
         }},
    };
    // Each case gets its own world, and the trace adds its name to a failure message. A fatal
    // failure inside a case ends only that function, so the remaining cases still run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld();
        c.run();
    }
}

// The ids of the form's administrators: those of the domain (inside its
// element) and the offered ones after it.
struct FormAdmins {
    // Kept apart because a caller changes them differently: own holds those shown as
    // administrators of the domain, offered those he could add.
    std::vector<int64_t> own, offered;
};
// The place of a tag decides its list: before the end of the domain element it is one of the
// domain's own, after it an offered one. With no such end tag they count as offered. Both lists
// come back sorted for comparison with Sorted.
FormAdmins AdminsOfForm(const std::string& xml) {
    FormAdmins out;
    const size_t end = xml.find("</Domain>");
    const std::string tag = "<Administrator id=\"";
    for (size_t at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at + 1)) {
        // The number is read from the text right after the opening quote, and stoll stops at the
        // closing one, so 42 followed by a quote and more attributes gives 42.
        const int64_t id = std::stoll(xml.substr(at + tag.size()));
        (end != std::string::npos && at < end ? out.own : out.offered).push_back(id);
    }
    std::sort(out.own.begin(), out.own.end());
    std::sort(out.offered.begin(), out.offered.end());
    return out;
}

// The domain form's administrators by the caller's rights: a domain's
// administrator sees and changes only the accounts he may grant, the
// account rule of every other page; each case on a fresh pair of domains.
TEST_F(DomainAdminPagesTest, DomainFormAdministratorsByRights) {
    // The fixture's domains are new in each case.
    auto editA = [&] { return "view=domain_edit&id=" + std::to_string(a_.id); };
    // Every row the save of domain A may write, as text.
    auto rowsOfA = [&] {
        // The counterpart of OutsideA: the same five tables, but limited to the rows of A. Equal
        // texts before and after a call mean that no part of the save was written.
        std::string text;
        auto rows = [&](const std::string& sql) { text += pagetest::RowsText(Db(), sql, a_.id); };
        rows("select id, name, maxusers, nouvs, authpwd from domains where id=?");
        rows("select name from domainaliases where domainid=? order by name");
        rows("select mailserverid, preference from domainmailservers where domainid=? order by 1");
        rows("select authid, preference from domainauthservers where domainid=? order by 1");
        rows("select userid from domainadmins where domainid=? order by userid");
        return text;
    };
    const Case cases[] = {
        {"a domain administrator is offered the accounts he may grant, and shown those among the domain's own",
         [&] {
             // A third domain of his, with a user and an external administrator of it alone.
             DomainRecord c;
             c.Name = Unique("domc") + ".test";
             ASSERT_TRUE(WriteDomain(Db(), c, 0));
             // The list given replaces the user's rights, so A has to be named again beside the
             // new domain. The flags of the caller stay those of a domain administrator.
             WriteUserAdminDomains(Db(), adminA_, {a_.id, c.id});
             const int64_t cora = AddUser("cora", c.id);
             const int64_t extC = AddExternal(Unique("extc") + "@outside.test", {c.id});
             const int64_t extA = AddExternal(Unique("exta") + "@outside.test", {a_.id});
             // The global administrator gets a row in A too. He must still not appear in the form
             // of a domain administrator, although he is now among the domain's own.
             WriteUserAdminDomains(Db(), global_, {0, a_.id});
             const Answer a = Domain(AdminA(), editA());
             ASSERT_EQ(a.error, "");
             const FormAdmins form = AdminsOfForm(a.xml);
             // The administrator of A and B is missing here on purpose: he holds rights in B,
             // beyond the caller. The external administrator is shown because his rights lie in A
             // alone.
             EXPECT_EQ(form.own, Sorted({adminA_, adminA2_, extA}));
             // Ann is a plain user of A, cora one of the third domain, and the external account
             // has rights only there. They are within the caller's domains and not yet
             // administrators of A.
             EXPECT_EQ(form.offered, Sorted({ann_, cora, extC}));
             // The same accounts the account rule gives him.
             const auto r = pagetest::NewRequest(Db(), services_, AdminA(), kToken, editA());
             // The page object is built for the same caller and asked for its account rule
             // directly. Comparing it with the form for twelve accounts, shown or not, catches a
             // form whose selection drifts away from that rule.
             CDomain rule(r->data);
             for (const int64_t id :
                  {global_, adminA_, adminA2_, adminB_, adminAB_, ann_, bea_, extB_, extNone_, cora, extC, extA}) {
                 const bool shown = std::count(form.own.begin(), form.own.end(), id) +
                                        std::count(form.offered.begin(), form.offered.end(), id) >
                                    0;
                 EXPECT_EQ(shown, rule.MayAccessAccount(id)) << id;
             }
             EXPECT_EQ(a.xml.find("global=\"1\""), std::string::npos);
         }},
        {"the global administrator is offered every administrator of the system",
         [&] {
             const Answer a = Domain(Global(), editA());
             ASSERT_EQ(a.error, "");
             const FormAdmins form = AdminsOfForm(a.xml);
             // The global administrator also sees the administrator of both domains among A's own,
             // whom A's administrator is not shown.
             EXPECT_EQ(form.own, Sorted({adminA_, adminA2_, adminAB_}));
             for (const int64_t id : {global_, adminB_, extB_})
                 EXPECT_EQ(std::count(form.offered.begin(), form.offered.end(), id), 1) << id;
             // Ann has no rights row. A global administrator is offered existing administrators,
             // not plain users, although a save of his could name one.
             EXPECT_EQ(std::count(form.offered.begin(), form.offered.end(), ann_), 0);
             const size_t globalAt = a.xml.find("<Administrator id=\"" + std::to_string(global_) + "\"");
             ASSERT_NE(globalAt, std::string::npos);
             // The search is cut at the end of this one tag, so a flag on a later element cannot
             // satisfy it.
             EXPECT_NE(a.xml.substr(globalAt, a.xml.find('>', globalAt) - globalAt).find("global=\"1\""),
                       std::string::npos)
                 << a.xml;
         }},
        {"a domain administrator's save refuses an id he may not grant with text 1141 and writes nothing",
         [&] {
             // The form changes the flag, aliases, servers and sources together. A save that wrote
             // one of them before checking the administrators would show up in the text of A's
             // rows.
             DomainForm form;
             form.name = a_.Name;
             form.noUvs = 1;
             form.aliases = {"new-" + a_.Name};
             form.servers = {s1_};
             form.sources = {src1_};
             const std::string before = rowsOfA();
             for (const int64_t id : {bea_, adminB_, global_, extB_, extNone_, int64_t{987654321}}) {
                 // The caller's own id is valid and posted beside the one under test, so the
                 // answer 7650 is due to the second id alone. One such id refuses the whole save
                 // instead of being left out. The list covers a plain user, administrators beyond
                 // reach and an id that belongs to none of the test's accounts.
                 form.admins = {adminA_, id};
                 EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, Text(7650)) << id;
                 EXPECT_EQ(rowsOfA(), before) << id;
             }
         }},
        {"a domain administrator's save keeps the rows he may not grant, the global administrator's among them",
         [&] {
             WriteUserAdminDomains(Db(), global_, {0, a_.id});
             DomainForm form;
             form.name = a_.Name;
             form.admins = {adminA_};
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             // Only the caller was posted. The second administrator of A goes, because the caller
             // could see and drop him; the global administrator and the one of both domains stay,
             // because he could not.
             EXPECT_EQ(Admins(a_.id), Sorted({global_, adminA_, adminAB_}));
             EXPECT_EQ(Rights(global_), Sorted({0, a_.id}));
             // Posted back, a kept row is no grant of his.
             form.admins = {adminA_, adminAB_, global_};
             // The two ids would be refused as new grants. As they already hold a row in A,
             // posting them changes nothing and the save passes.
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             EXPECT_EQ(Admins(a_.id), Sorted({global_, adminA_, adminAB_}));
         }},
        {"no save drops a disabled administrator the form does not show; nobody removes his own right (1529)",
         [&] {
             ASSERT_TRUE(WriteUserIsEnabled(Db(), adminA2_, 0));
             DomainForm form;
             form.name = a_.Name;
             form.admins = {adminA_};
             EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
             // The disabled administrator was not posted and still keeps his row, since the form
             // had not shown him. The administrator of both domains, whom the global administrator
             // does see, is dropped by the same save.
             EXPECT_EQ(Admins(a_.id), Sorted({adminA_, adminA2_}));
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             EXPECT_EQ(Admins(a_.id), Sorted({adminA_, adminA2_}));
             const std::string before = rowsOfA();
             // Now the caller leaves himself out and changes the flag as well. The flag is there
             // so that the comparison of the rows notices a write made ahead of the refusal.
             form.admins = {};
             form.noUvs = 1;
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, Text(1529));
             EXPECT_EQ(rowsOfA(), before);
         }},
        {"a domain administrator grants a user of another of his domains; the global administrator anyone",
         [&] {
             // With rights in both domains the caller may grant to bea, a plain user of B. The
             // case before refused the same id to an administrator of A alone.
             WriteUserAdminDomains(Db(), adminA_, {a_.id, b_.id});
             DomainForm form;
             form.name = a_.Name;
             form.admins = {adminA_, bea_};
             EXPECT_EQ(SaveDomain(AdminA(), a_.id, form).error, "");
             // Administrator of both domains, he may also take the right of A and B's administrator.
             EXPECT_EQ(Admins(a_.id), Sorted({adminA_, bea_}));
             // The global administrator may name an external account of B and leave out everyone
             // else, himself included; the 1529 rule is about the right a domain administrator
             // holds in this domain.
             form.admins = {extB_};
             EXPECT_EQ(SaveDomain(Global(), a_.id, form).error, "");
             EXPECT_EQ(Admins(a_.id), (std::vector<int64_t>{extB_}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld();
        c.run();
    }
}

// The administrator pages, each case on a fresh pair of domains.
TEST_F(DomainAdminPagesTest, AdministratorCases) {
    const std::string token = std::string("&QMToken=") + kToken;
    // The token is part of the query, so a refusal in these cases comes from the caller's rights
    // and not from a missing token.
    auto del = [&](int64_t id) {
        return "view=admin_list&List=1&Action=Delete&Selected=" + std::to_string(id) + token;
    };
    // Action, id and the new state travel in the query; the cases post an empty root element as
    // the body.
    auto enable = [&](int64_t id, int on) {
        return "view=admin_edit&POSTXML=1&Action=Enable&id=" + std::to_string(id) + "&enabled=" + std::to_string(on);
    };
    const Case cases[] = {
        {"every request needs an administrator",
         [&] {
             EXPECT_EQ(Admin(Plain(), "view=admin_list&List=1").error, Text(7651));
             EXPECT_EQ(Admin(Plain(), "view=admin_edit").error, Text(7651));
         }},
        {"the list: global ones without a domain, a domain's with one, everyone only for a global administrator",
         [&] {
             // A global administrator who names no domain gets the global administrators only, so
             // root is listed and A's administrator is not.
             const Answer globals = Admin(Global(), "view=admin_list&List=1");
             EXPECT_NE(globals.xml.find("<UserName>root</UserName>"), std::string::npos);
             EXPECT_EQ(globals.xml.find("<UserName>dom</UserName>"), std::string::npos);
             const Answer ofA = Admin(Global(), "view=admin_list&List=1&domain=" + std::to_string(a_.id));
             EXPECT_NE(ofA.xml.find("<UserName>dom</UserName>"), std::string::npos);
             EXPECT_EQ(ofA.xml.find("<UserName>domb</UserName>"), std::string::npos);
             const Answer mine = Admin(AdminA(), "view=admin_list&List=1");
             EXPECT_NE(mine.xml.find("<UserName>dom2</UserName>"), std::string::npos) << mine.xml;
             // For a domain administrator, -1 and 0 reach past single domains and give 1141, the
             // text for what only a global one may do. A particular foreign domain gives 7650.
             EXPECT_EQ(Admin(AdminA(), "view=admin_list&List=1&domain=-1").error, Text(1141));
             EXPECT_EQ(Admin(AdminA(), "view=admin_list&List=1&domain=0").error, Text(1141));
             EXPECT_EQ(Admin(AdminA(), "view=admin_list&List=1&domain=" + std::to_string(b_.id)).error, Text(7650));
             EXPECT_EQ(mine.xml.find(kSecret), std::string::npos);
         }},
        {"delete removes the user row; the caller's own id is skipped",
         [&] {
             // Logged on beforehand so that the mark can be checked after the delete: the session
             // stays in the map although the user row is gone, and it has to be marked.
             LogOn(adminA2_);
             const Answer a =
                 Admin(AdminA(), "view=admin_list&List=1&Action=Delete&Selected=" + std::to_string(adminA2_) + "," +
                                     std::to_string(adminA_) + token);
             // The caller's own id stands in the same list. It is passed over without an error,
             // and the other account is deleted all the same.
             EXPECT_EQ(a.error, "");
             EXPECT_FALSE(Exists(adminA2_));
             EXPECT_TRUE(Exists(adminA_));
             EXPECT_TRUE(Marked(adminA2_));
             EXPECT_EQ(
                 Admin(Global(), "view=admin_list&List=1&Action=Delete&Selected=" + std::to_string(adminB_)).status,
                 403);
             EXPECT_TRUE(Exists(adminB_));
         }},
        {"A's administrator may not delete or switch off B's administrators nor a global one",
         [&] {
             // The three differ in how they belong to B: a mailbox with rights there, a mailbox in
             // A with rights in both, and an external account. The second shows that sharing the
             // caller's domain is not enough.
             for (const int64_t target : {adminB_, adminAB_, extB_}) {
                 EXPECT_EQ(Admin(AdminA(), del(target)).error, Text(7650)) << target;
                 EXPECT_EQ(Admin(AdminA(), enable(target, 0), "<root/>").error, Text(7650)) << target;
                 EXPECT_TRUE(Exists(target));
                 EXPECT_EQ(Enabled(target), 1);
             }
             // The mailbox of this account lies in A, but global rights put it out of reach, with
             // a text of its own, 1142.
             EXPECT_EQ(Admin(AdminA(), del(global_)).error, Text(1142));
             EXPECT_EQ(Admin(AdminA(), enable(global_, 0), "<root/>").error, Text(1142));
             EXPECT_TRUE(Exists(global_));
             EXPECT_EQ(Enabled(global_), 1);
         }},
        {"no administrator rows: refused unless the caller administers the target's domain",
         [&] {
             // Without rights rows the domain of the mailbox decides. Ann belongs to A, so B's
             // administrator is refused and A's is not. The external account without rights has no
             // domain either, which leaves it to the global administrator.
             const Caller adminB{adminB_, true, false};
             EXPECT_EQ(Admin(adminB, enable(ann_, 0), "<root/>").error, Text(7650));
             EXPECT_EQ(Admin(adminB, del(ann_)).error, Text(7650));
             EXPECT_EQ(Admin(AdminA(), enable(extNone_, 0), "<root/>").error, Text(7650));
             EXPECT_EQ(Admin(AdminA(), del(extNone_)).error, Text(7650));
             EXPECT_EQ(Enabled(ann_), 1);
             EXPECT_TRUE(Exists(extNone_));
             EXPECT_EQ(Admin(AdminA(), enable(ann_, 0), "<root/>").error, "");
             EXPECT_EQ(Enabled(ann_), 0);
             EXPECT_EQ(Admin(Global(), del(extNone_)).error, "");
             EXPECT_FALSE(Exists(extNone_));
         }},
        {"a plain user is refused delete, enable and save on another account; nothing changes",
         [&] {
             // A plain user fails at the first check with 7651, whatever the target. The password
             // in the form gives the later check something that a wrong save would have changed.
             const Caller plain{bea_, false, false};
             EXPECT_EQ(Admin(plain, del(adminA2_)).error, Text(7651));
             EXPECT_EQ(Admin(plain, enable(adminA2_, 0), "<root/>").error, Text(7651));
             AdminForm form = FormOf(adminA2_);
             form.password = "Taken-Over-1";
             EXPECT_EQ(SaveAdmin(plain, adminA2_, form).error, Text(7651));
             EXPECT_TRUE(Exists(adminA2_));
             EXPECT_EQ(Enabled(adminA2_), 1);
             EXPECT_EQ(Password(adminA2_), kSecret);
         }},
        {"enable switches off and on and marks the user; oneself gives 1529",
         [&] {
             // The session is needed for the check of the mark after the first switch.
             LogOn(adminA2_);
             EXPECT_EQ(Admin(AdminA(), enable(adminA2_, 0), "<root/>").error, "");
             EXPECT_EQ(Enabled(adminA2_), 0);
             EXPECT_TRUE(Marked(adminA2_));
             EXPECT_EQ(Admin(AdminA(), enable(adminA2_, 1), "<root/>").error, "");
             EXPECT_EQ(Enabled(adminA2_), 1);
             // Switching oneself off is refused, and the row is read again to see that the refusal
             // came before the write.
             EXPECT_EQ(Admin(AdminA(), enable(adminA_, 0), "<root/>").error, Text(1529));
             EXPECT_EQ(Enabled(adminA_), 1);
         }},
        {"the form: checked first; the administrator, his domain, his rights; a missing one 1459",
         [&] {
             // Without an id the form is open to a domain administrator, unlike the empty domain
             // form, which needs a global one.
             const Answer menu = Admin(AdminA(), "view=admin_edit");
             EXPECT_NE(menu.xml.find("<All>1</All>"), std::string::npos) << menu.xml;
             EXPECT_EQ(Admin(AdminA(), "view=admin_edit&id=" + std::to_string(adminB_)).error, Text(7650));
             EXPECT_EQ(Admin(AdminA(), "view=admin_edit&id=" + std::to_string(global_)).error, Text(1142));
             const Answer a = Admin(Global(), "view=admin_edit&id=" + std::to_string(adminAB_));
             EXPECT_EQ(a.error, "");
             EXPECT_NE(a.xml.find("global=\"0\""), std::string::npos) << a.xml;
             // The count matches the opening text of the tag, so it takes in both the account's
             // element with its id and the bare one that holds his rights. A third would mean that
             // an element was written twice.
             EXPECT_EQ(Count(a.xml, "<Administrator"), 2u) << a.xml;
             const size_t rights = a.xml.find("<Administrator>");
             ASSERT_NE(rights, std::string::npos) << a.xml;
             // The search starts at the rights element, because the name of B could otherwise be
             // found earlier in the answer. The account's mailbox is in A, so B can only come from
             // his rights.
             EXPECT_NE(a.xml.find("<Name>" + b_.Name + "</Name>", rights), std::string::npos) << a.xml;
             EXPECT_EQ(a.xml.find(kSecret), std::string::npos);
             // The global administrator asks here, as he is not stopped by rights and so reaches
             // the check for a missing account.
             EXPECT_EQ(Admin(Global(), "view=admin_edit&id=999999999").error, Text(1459));
         }},
        {"save: A's administrator may not change B's, a global one (1142), nor make one in B",
         [&] {
             AdminForm ofB = FormOf(adminB_);
             ofB.password = "Taken-Over-1";
             EXPECT_EQ(SaveAdmin(AdminA(), adminB_, ofB).error, Text(7650));
             AdminForm ofGlobal = FormOf(global_);
             // FormOf leaves the type at "1", so it is set to match what this account really has.
             // The refusal then concerns the account and not a change of its rights.
             ofGlobal.type = "0";
             ofGlobal.password = "Taken-Over-1";
             EXPECT_EQ(SaveAdmin(AdminA(), global_, ofGlobal).error, Text(1142));
             AdminForm fresh;
             fresh.mailbox = "newinb";
             fresh.domain = b_.id;
             // Mailbox and rights both lie in B, so a domain administrator can make no account
             // there; the lookup afterwards returns 0 for not found.
             fresh.domains = {b_.id};
             EXPECT_EQ(SaveAdmin(AdminA(), 0, fresh).error, Text(7650));
             std::string mailbox = "newinb";
             EXPECT_EQ(GetUserIdByMailbox(Db(), mailbox, b_.id, false), 0);
             // An account he may otherwise change cannot be moved into a foreign domain either,
             // since that would place a mailbox in B.
             AdminForm moved = FormOf(adminA2_);
             moved.domain = b_.id;
             EXPECT_EQ(SaveAdmin(AdminA(), adminA2_, moved).error, Text(7650));
             EXPECT_EQ(GetUserDomainId(Db(), adminA2_), a_.id);
             EXPECT_EQ(Password(adminB_), kSecret);
             EXPECT_EQ(Password(global_), kSecret);
         }},
        {"rights: type 0 needs a global administrator; a domain administrator's 0 or foreign ids are dropped",
         [&] {
             AdminForm form = FormOf(adminA2_);
             form.type = "0";
             EXPECT_EQ(SaveAdmin(AdminA(), adminA2_, form).error, Text(1141));
             form.type = "1";
             // Asking for global rights by type is refused, but a 0 or a foreign domain in the
             // selection is just dropped: of 0, A and B only A is stored.
             form.domains = {0, a_.id, b_.id};
             EXPECT_EQ(SaveAdmin(AdminA(), adminA2_, form).error, "");
             EXPECT_EQ(Rights(adminA2_), std::vector<int64_t>{a_.id});
             form.type = "0";
             // The selection posted is still 0, A and B. With type "0" from a global administrator
             // it is not used, and the single row for domain 0 is what remains.
             EXPECT_EQ(SaveAdmin(Global(), adminA2_, form).error, "");
             EXPECT_EQ(Rights(adminA2_), std::vector<int64_t>{0});
         }},
        {"an empty posted selection gives 1520; none posted takes the query's domain",
         [&] {
             AdminForm form = FormOf(adminA2_);
             form.domains = {};
             // An empty selection would leave an administrator without rights. It is refused, and
             // the stored right in A stays.
             EXPECT_EQ(SaveAdmin(AdminA(), adminA2_, form).error, Text(1520));
             EXPECT_EQ(Rights(adminA2_), std::vector<int64_t>{a_.id});
             AdminForm fresh;
             fresh.mailbox = "newina";
             fresh.domain = a_.id;
             // No selection is posted and the query names B, while the mailbox is to be in A. The
             // stored right is B, which shows that it comes from the query and not from the
             // account's own domain.
             fresh.postDomains = false;
             fresh.password = "Pw-1";
             const Answer a = SaveAdmin(Global(), 0, fresh, "&domain=" + std::to_string(b_.id));
             EXPECT_EQ(a.error, "");
             std::string mailbox = "newina";
             const int64_t id = GetUserIdByMailbox(Db(), mailbox, a_.id, true);
             ASSERT_NE(id, 0);
             EXPECT_EQ(Rights(id), std::vector<int64_t>{b_.id});
             EXPECT_NE(a.xml.find("<User "), std::string::npos);
         }},
        {"oneself: Disabled gives 1529 before anything is written; another rights selection is allowed",
         [&] {
             AdminForm self = FormOf(adminAB_);
             self.disabled = true;
             // The changed name is a marker: if it is found in the table, the save wrote something
             // before it refused to disable the caller.
             self.realName = "Changed";
             const Caller caller{adminAB_, true, false};
             EXPECT_EQ(SaveAdmin(caller, adminAB_, self).error, Text(1529));
             EXPECT_EQ(Int("select count(*) from users where id=? and realname='Changed'", adminAB_), 0);
             self.disabled = false;
             // Giving up B while keeping A is allowed to the caller on his own account; only
             // switching himself off was refused.
             self.domains = {a_.id};
             EXPECT_EQ(SaveAdmin(caller, adminAB_, self).error, "");
             EXPECT_EQ(Rights(adminAB_), std::vector<int64_t>{a_.id});
         }},
        {"password: placeholder or nothing keeps it, a new one replaces it",
         [&] {
             AdminForm form = FormOf(adminA2_);
             // Same rule as for the domain's password, here with the empty field that FormOf
             // produces by default. The second password follows the first, so the two agree in
             // each save.
             for (const char* kept : {"********", ""}) {
                 form.password = kept;
                 EXPECT_EQ(SaveAdmin(AdminA(), adminA2_, form).error, "");
                 EXPECT_EQ(Password(adminA2_), kSecret);
             }
             form.password = "Changed-Pw-9";
             EXPECT_EQ(SaveAdmin(AdminA(), adminA2_, form).error, "");
             EXPECT_EQ(Password(adminA2_), "Changed-Pw-9");
         }},
        {"external administrators: made with an e-mail, a second with it gives 1498; a local one's e-mail row goes",
         [&] {
             AdminForm ext;
             ext.local = false;
             ext.mailbox = "outsider";
             // Capitals stand on both sides of the at sign. The lookup below uses the address in
             // lower case and has to find the account, so capitals do not make a different
             // address.
             ext.email = Unique("Outsider") + "@Else.test";
             ext.password = "Pw-2";
             ext.domains = {a_.id};
             EXPECT_EQ(SaveAdmin(AdminA(), 0, ext).error, "");
             AdministratorRecord found;
             std::string lower = ext.email;
             std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
             ASSERT_TRUE(FindAdmin(Db(), lower, found)) << lower;
             EXPECT_EQ(Rights(found.id), std::vector<int64_t>{a_.id});
             // The same form is posted again as a new account, this time by the global
             // administrator. The address is taken for him as well.
             EXPECT_EQ(SaveAdmin(Global(), 0, ext).error, Text(1498));
             AdminForm local = FormOf(found.id);
             // The form read back still holds the e-mail address. Marking the account as local
             // must remove its external row even though the address is posted along.
             local.local = true;
             local.mailbox = "nowlocal";
             local.domain = a_.id;
             EXPECT_EQ(SaveAdmin(AdminA(), found.id, local).error, "");
             std::string email;
             // Passes when there is no row and also when a row has an empty address. Only a
             // remaining address fails.
             EXPECT_FALSE(ReadExternalAdminEmail(Db(), found.id, email) && !email.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld();
        c.run();
    }
}

// Everything of the accounts made since `first`, as text: a refused save
// must leave it as it was.
std::string AccountsSince(CSmtpDB& db, int64_t first) {
    // User ids rise, so starting at the first user of a world takes in its accounts and leaves out
    // older ones of the shared database. Passwords, addresses, rights and aliases are included,
    // because a refused save must leave each of them alone. The fixed order makes two texts
    // comparable.
    std::string text;
    for (const char* sql : {"select id, mailbox, pwd, realname, isvalid, isenabled from users where id>=? order by id",
                            "select userid, email from externaladmins where userid>=? order by userid",
                            "select userid, domainid from domainusers where userid>=? order by userid, domainid",
                            "select userid, domainid from domainadmins where userid>=? order by userid, domainid",
                            "select userid, domainid, mailbox from aliases where userid>=? order by id"})
        text += pagetest::RowsText(db, sql, first);
    return text;
}

// The administrators' list without a domain: the global ones for a global
// administrator, those of his domains (external ones included, each once)
// for a domain administrator.
TEST_F(DomainAdminPagesTest, TheListWithoutADomainIsTheCallersDomains) {
    // One caller and the accounts of the world he should see; everyone else from the list below
    // must be missing.
    struct Case {
        const char* name;
        Caller caller;
        std::vector<int64_t> listed;
    };
    const std::vector<int64_t> everyone = {global_, adminA_, adminA2_, adminB_, adminAB_, ann_, bea_, extB_, extNone_};
    for (const Case& c : {
             Case{"global", Global(), {global_}},
             Case{"administrator of A", AdminA(), {adminA_, adminA2_, adminAB_}},
             Case{"administrator of B", {adminB_, true, false}, {adminB_, adminAB_, extB_}},
             Case{"administrator of A and B", {adminAB_, true, false}, {adminA_, adminA2_, adminB_, adminAB_, extB_}},
             Case{"external administrator of B", {extB_, true, false}, {adminB_, adminAB_, extB_}},
         }) {
        SCOPED_TRACE(c.name);
        const Answer answer = Admin(c.caller, "view=admin_list&List=1");
        ASSERT_EQ(answer.error, "");
        for (const int64_t id : everyone) {
            // An account that is listed must appear exactly once. The administrator of A and B has
            // two rights rows, so for a caller with both domains a plain join would show him
            // twice. Accounts that are not listed must give 0.
            const bool expected = std::find(c.listed.begin(), c.listed.end(), id) != c.listed.end();
            EXPECT_EQ(Count(answer.xml, "<Administrator id=\"" + std::to_string(id) + "\""), expected ? 1u : 0u)
                << id << " " << answer.xml;
        }
        // The reported number has to equal the number of expected accounts, so an extra row that
        // is not among the known accounts fails as well.
        EXPECT_NE(answer.xml.find("<Current>" + std::to_string(c.listed.size()) + "</Current>"), std::string::npos)
            << answer.xml;
    }
    // An administrator without a domain left has no list of his own.
    WriteUserAdminDomains(Db(), adminA2_, {});
    // The flag still calls him an administrator but his rights rows are gone. He therefore gets
    // 1141 and not 7651, which is for callers without the flag.
    EXPECT_EQ(Admin({adminA2_, true, false}, "view=admin_list&List=1").error, Text(1141));
}

// The administrators' lists offer nothing the caller's rights refuse: an
// administrator with rights beyond the caller's is shown without link,
// check box or switch.
TEST_F(DomainAdminPagesTest, ListRowsOfferOnlyWhatTheCallerMayDo) {
    // The accounts out of reach are part of those listed: they must be shown, only without
    // controls.
    struct Case {
        const char* name;
        Caller caller;
        std::string query;
        std::vector<int64_t> listed, outOfReach;
    };
    // The list of A is asked for by two callers. The administrator of both domains is out of reach
    // for A's administrator and within reach for the global one.
    const std::string ofA = "view=admin_list&List=1&domain=" + std::to_string(a_.id);
    const Case cases[] = {
        {"administrator of A, his domains",
         AdminA(),
         "view=admin_list&List=1",
         {adminA_, adminA2_, adminAB_},
         {adminAB_}},
        {"administrator of A, A's list", AdminA(), ofA, {adminA_, adminA2_, adminAB_}, {adminAB_}},
        {"administrator of A and B",
         {adminAB_, true, false},
         "view=admin_list&List=1",
         {adminA_, adminA2_, adminB_, adminAB_, extB_},
         {}},
        {"global, A's list", Global(), ofA, {adminA_, adminA2_, adminAB_}, {}},
        {"global, the global ones", Global(), "view=admin_list&List=1", {global_}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Admin(c.caller, c.query);
        ASSERT_EQ(answer.error, "");
        // The answer is run through the list's stylesheet, so the attribute in the XML and the
        // controls in the finished page are both checked.
        const pagetest::HtmlPage page = pagetest::RenderPage("admin_list.xsl", answer.xml, c.caller);
        for (const int64_t id : c.listed) {
            const bool refused = std::find(c.outOfReach.begin(), c.outOfReach.end(), id) != c.outOfReach.end();
            const size_t open = answer.xml.find("<Administrator id=\"" + std::to_string(id) + "\"");
            ASSERT_NE(open, std::string::npos) << id << " " << answer.xml;
            // Cut at the end of the opening tag, so the attribute looked for belongs to this
            // administrator and not to a later row.
            const std::string tag = answer.xml.substr(open, answer.xml.find('>', open) - open);
            EXPECT_EQ(tag.find("outofreach=\"1\"") != std::string::npos, refused) << tag;
            const std::string row = "//tr[@data-admin='" + std::to_string(id) + "']";
            EXPECT_EQ(page.Count(row), 1u) << id;
            // The expression joins links, buttons and inputs of one row. A row within reach has
            // three such controls, and one out of reach has none; the row itself is there in both
            // cases.
            EXPECT_EQ(page.Count(row + "//a | " + row + "//button | " + row + "//input"), refused ? 0u : 3u) << id;
        }
    }
}

// An external log-on address is nobody else's: not an account's own
// address or alias (also through a domain alias, in any case and with
// blanks around it), nor another external administrator's, whoever asks;
// a domain administrator gives one only to accounts of his domains. A
// refusal writes nothing.
TEST_F(DomainAdminPagesTest, ExternalAddressesAreNobodyElses) {
    // Whose account is saved: an existing plain user of A, the same with rights asked for in B,
    // two new accounts, or a user of B.
    enum class Target { Ann, AnnWithRightsInB, New, NewOfB, Bea };
    enum class Kind {
        OwnAddress,
        GlobalsAddress,
        OtherDomainsAddress,
        Alias,
        OtherDomainsAlias,
        DomainAlias,
        External,
        Variant,
        Free
    };
    struct Case {
        std::string name;
        bool global;
        Target target;
        Kind kind;
        // The id of the expected error text.
        int text; // 0: saved
    };
    const std::vector<std::pair<const char*, Kind>> kinds = {
        {"ann's own address", Kind::OwnAddress},
        {"the global administrator's address", Kind::GlobalsAddress},
        {"an address of B", Kind::OtherDomainsAddress},
        {"an alias of A", Kind::Alias},
        {"an alias of B", Kind::OtherDomainsAlias},
        {"an address through A's domain alias", Kind::DomainAlias},
        {"another external administrator's", Kind::External},
        {"an address in capitals with blanks", Kind::Variant},
        {"a free address", Kind::Free},
    };
    // The loops give 36 cases: two callers, two targets and nine kinds of address. Only a free
    // address is saved; the rest give 1498 for the global administrator too. Four single cases for
    // A's administrator are added below.
    std::vector<Case> cases;
    for (const bool global : {true, false})
        for (const auto& [target, targetName] :
             {std::pair{Target::Ann, "ann"}, std::pair{Target::New, "a new account whose mailbox differs"}})
            for (const auto& [kindName, kind] : kinds)
                cases.push_back(
                    {std::string(global ? "global, " : "A's administrator, ") + targetName + ", " + kindName, global,
                     target, kind, kind == Kind::Free ? 0 : 1498});
    // Bea is outside the caller's domains. Her own address would give 1498, but the answer is 7650
    // in both cases, so the account is checked before the address.
    cases.push_back({"A's administrator, bea of B, a free address", false, Target::Bea, Kind::Free, 7650});
    cases.push_back({"A's administrator, bea of B, her own address", false, Target::Bea, Kind::OwnAddress, 7650});
    // The one domain asked for is not the caller's, and no other is left. The answer is then 1141,
    // unlike a selection that also holds one of his domains, where the foreign one is dropped.
    cases.push_back(
        {"A's administrator, a new account with rights in B only", false, Target::NewOfB, Kind::Free, 1141});
    cases.push_back(
        {"A's administrator, ann with rights in B only", false, Target::AnnWithRightsInB, Kind::Free, 1141});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeWorld();
        const std::string domainAlias = Unique("alias-of-a") + ".test";
        ASSERT_TRUE(WriteDomainAliases(Db(), a_.id, {domainAlias}));
        // The aliases differ from the mailbox names, so a refusal for them cannot come from a
        // match with a main address.
        ASSERT_TRUE(ReplaceUserAliases(Db(), ann_, {"annie@" + a_.Name}, true));
        ASSERT_TRUE(ReplaceUserAliases(Db(), bea_, {"beatrix@" + b_.Name}, true));
        std::string extB;
        ASSERT_TRUE(ReadExternalAdminEmail(Db(), extB_, extB));
        const std::string free = Unique("free") + "@outside.test";
        const std::string email = [&]() -> std::string {
            switch (c.kind) {
                case Kind::OwnAddress:
                    return (c.target == Target::Bea ? "bea@" + b_.Name : "ann@" + a_.Name);
                case Kind::GlobalsAddress:
                    return "root@" + a_.Name;
                case Kind::OtherDomainsAddress:
                    return "bea@" + b_.Name;
                case Kind::Alias:
                    return "annie@" + a_.Name;
                case Kind::OtherDomainsAlias:
                    return "beatrix@" + b_.Name;
                case Kind::DomainAlias:
                    // Ann's mailbox at the alias of A is the same account as at A itself, though
                    // no stored row holds the address in this form.
                    return "ann@" + domainAlias;
                case Kind::External:
                    return extB;
                case Kind::Variant:
                    // Capitals and a blank at either end must not get past the comparison: cut and
                    // in lower case it is the address of the global administrator.
                    return " ROOT@" + a_.Name + " ";
                case Kind::Free:
                    return free;
            }
            return {};
        }();
        AdminForm form;
        form.local = false;
        const bool ann = c.target == Target::Ann || c.target == Target::AnnWithRightsInB;
        const bool inB = c.target == Target::AnnWithRightsInB || c.target == Target::NewOfB || c.target == Target::Bea;
        // A new account gets a mailbox name that differs from the owner's, so the address is
        // refused because of its owner and not because of an equal mailbox.
        form.mailbox = ann ? "ann" : c.target == Target::Bea ? "bea" : "someone-else";
        form.email = email;
        // A password that no account of the world has. After a refusal it must not be in the
        // tables, and after a save it proves that the form was written.
        form.password = "Taken-Over-1";
        form.domains = {inB ? b_.id : a_.id};
        const int64_t target = ann ? ann_ : c.target == Target::Bea ? bea_ : 0;
        const Caller caller = c.global ? Global() : AdminA();
        // Starts at the global administrator, the first user of the world, so accounts of this
        // world and a newly made one are covered.
        const std::string before = AccountsSince(Db(), global_);

        const Answer answer = SaveAdmin(caller, target, form);
        if (c.text != 0) {
            EXPECT_EQ(answer.error, Text(c.text));
            EXPECT_EQ(AccountsSince(Db(), global_), before);
            continue;
        }
        EXPECT_EQ(answer.error, "");
        AdministratorRecord found;
        ASSERT_TRUE(FindAdmin(Db(), email, found));
        // An existing account is turned into an external one under its old id. A new account has
        // no id known beforehand, so there is nothing to compare.
        if (target != 0) EXPECT_EQ(found.id, target);
        EXPECT_EQ(Password(found.id), "Taken-Over-1");
    }
}

// A row an external administrator holds from before, equal to an account's
// own address, never logs on in the account's place: the address keeps
// logging on as the account, with the account's password only.
TEST_F(DomainAdminPagesTest, AnExternalRowEqualToAnAccountsAddressDoesNotLogOn) {
    // The row is written past the page, which would refuse this address with 1498.
    ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), extNone_, "ann@" + a_.Name));
    // Global rights make a mix-up visible: if the external row were used for the log-on, the
    // session would belong to a global administrator.
    WriteUserAdminDomains(Db(), extNone_, {0});
    ASSERT_TRUE(WriteUserPassword(Db(), extNone_, "Ext-Own-Pw-1"));
    struct Case {
        const char* password;
        int result;
        int64_t user;
    };
    // The same address is tried with both passwords. The external account's own gives the result
    // for a wrong password; the one of ann logs on as ann, without global rights.
    for (const Case& c : {Case{"Ext-Own-Pw-1", kLogonWrongPassword, 0}, Case{kSecret, 0, ann_}}) {
        SCOPED_TRACE(c.password);
        // Each attempt gets a new request with a default caller, so the user found afterwards was
        // set by the log-on and not by an earlier attempt.
        const auto request = pagetest::NewRequest(Db(), services_, Caller{}, kToken, "view=main");
        CAuthenticate logon(request->data);
        EXPECT_EQ(logon.CheckCredentials("en", "ann@" + a_.Name, c.password), c.result);
        if (c.result == 0) {
            EXPECT_EQ(request->data.User().userId, c.user);
            EXPECT_FALSE(request->data.User().isGlobalAdmin);
        }
    }
}

} // namespace
} // namespace domainadmintest
