// The domain form as a domain administrator meets it, on the real database:
// the mail servers and verification sources he is offered and may link, by
// where each is used already, and the domain's aliases, which he sees but
// which only a global administrator adds or changes.
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "screening/verify/AuthServerCache.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "testsupport/ProjectTexts.h"
#include "webpages/DomainPage.h"
#include "webpages/tests/PageCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace domainscopetest {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

using pagetest::Answer;
using pagetest::Caller;

std::string List(const char* name, const std::vector<std::string>& items) {
    std::string xml = std::string("<list name=\"") + name + "\">";
    for (const std::string& item : items) xml += "<item>" + item + "</item>";
    return xml + "</list>";
}

class DomainScopePageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        services_.sessions = &sessions_;
        // His domains A and C, someone else's B.
        for (DomainRecord* d : {&a_, &b_, &c_}) {
            d->Name = Unique("scope") + ".test";
            ASSERT_TRUE(WriteDomain(Db(), *d, 0));
        }
        global_ = AddUser("root", a_.id, {0});
        admin_ = AddUser("dom", a_.id, {a_.id, c_.id});
    }
    void TearDown() override {
        sessions_.RemoveAll();
        qmtest::ForgetProjectLanguageTexts();
    }

    int64_t AddUser(const std::string& mailbox, int64_t domainId, const std::vector<int64_t>& rights) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = "Scope-pass-1";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId));
        WriteUserAdminDomains(Db(), id, rights);
        return id;
    }
    Caller Global() const { return {global_, true, true}; }
    Caller Admin() const { return {admin_, true, false}; }

    Answer Form(const Caller& caller) {
        return pagetest::CallPage<CDomain>(Db(), services_, caller, kToken,
                                           "view=domain_edit&id=" + std::to_string(a_.id));
    }
    // Saves domain A with its name, the caller among its administrators and
    // the lists given; noUvs lets a test see whether the domain row was written.
    Answer Save(const Caller& caller, const std::vector<std::string>& aliases, const std::vector<int64_t>& sources,
                const std::vector<int64_t>& servers, int noUvs = 0) {
        auto ids = [](const std::vector<int64_t>& list) {
            std::vector<std::string> out;
            for (const int64_t id : list) out.push_back(std::to_string(id));
            return out;
        };
        const std::string xml = "<root><DomainName>" + a_.Name + "</DomainName><AuthPwd>********</AuthPwd><NoUVS>" +
                                std::to_string(noUvs) + "</NoUVS>" + List("DomainAliases", aliases) +
                                List("SelectedSources", ids(sources)) + List("SelectedServers", ids(servers)) +
                                List("SelectedAdmins", {std::to_string(admin_)}) + "</root>";
        return pagetest::CallPage<CDomain>(Db(), services_, caller, kToken,
                                           "view=domain_edit&POSTXML=1&id=" + std::to_string(a_.id), xml);
    }
    std::string RowsOfA(const std::string& sql) { return pagetest::RowsText(Db(), sql, a_.id); }

    CSessionMap sessions_;
    Services services_;
    DomainRecord a_, b_, c_;
    int64_t global_ = 0, admin_ = 0;
};

// Where an element of the form stands: inside the domain's own element
// (linked to it), after it (offered), or nowhere.
enum class Place { Nowhere, Own, Offered };
Place PlaceOf(const std::string& xml, const std::string& element, int64_t id) {
    const size_t at = xml.find("<" + element + " id=\"" + std::to_string(id) + "\"");
    if (at == std::string::npos) return Place::Nowhere;
    const size_t end = xml.find("</Domain>");
    return end != std::string::npos && at < end ? Place::Own : Place::Offered;
}

TEST_F(DomainScopePageTest, ServersAndSourcesOfferedAndLinkedByWhereTheyAreUsed) {
    struct Case {
        const char* usedBy;
        std::vector<int64_t> domains; // 0: the default link
        bool offered;                 // to his form, besides its own
        bool linked;                  // his save of A with it passes
    };
    const std::vector<Case> cases = {
        {"no domain", {}, true, true},
        {"his domain A only", {a_.id}, false, true},
        {"his other domain C", {c_.id}, true, true},
        {"other.com (B)", {b_.id}, false, false},
        {"his C and B", {c_.id, b_.id}, false, false},
        {"his A and B", {a_.id, b_.id}, false, true},
        {"the defaults", {0}, false, false},
    };
    for (const bool server : {true, false}) {
        const char* element = server ? "MailServer" : "AuthServer";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(element) + " used by " + c.usedBy);
            const std::string name = Unique("linked");
            const std::string host = name + ".host.test";
            std::vector<int64_t> named;
            bool isDefault = false;
            for (const int64_t d : c.domains) {
                if (d == 0)
                    isDefault = true;
                else
                    named.push_back(d);
            }
            int64_t id = 0;
            if (server) {
                MailServerRecord r;
                r.Name = name;
                r.Server = host;
                r.Default = isDefault ? 1 : 0;
                ASSERT_TRUE(WriteMailServer(Db(), r, id));
                ASSERT_TRUE(WriteMailServerDomains(Db(), id, named));
            } else {
                AuthServerRecord r;
                r.Name = name;
                r.Host = host;
                r.Default = isDefault ? 1 : 0;
                ASSERT_TRUE(WriteAuthServer(Db(), r, id));
                ASSERT_TRUE(WriteAuthServerDomains(Db(), id, named));
                GetAuthServerCache().Clear();
            }
            const bool ofA = std::count(c.domains.begin(), c.domains.end(), a_.id) > 0;

            // What each form shows: the domain's own inside it; offered, for
            // him only what no domain outside his own uses.
            const Answer his = Form(Admin());
            ASSERT_EQ(his.error, "");
            EXPECT_EQ(PlaceOf(his.xml, element, id), ofA ? Place::Own : c.offered ? Place::Offered : Place::Nowhere);
            if (!ofA && !c.offered) {
                EXPECT_EQ(his.xml.find(name), std::string::npos);
                EXPECT_EQ(his.xml.find(host), std::string::npos);
            }
            const Answer global = Form(Global());
            // The global administrator sees A's own in it and is offered every other.
            EXPECT_EQ(PlaceOf(global.xml, element, id), ofA ? Place::Own : Place::Offered);

            // His save linking it to A: passes, or refused with nothing written.
            const std::string linksOfA =
                server ? "select mailserverid, preference from domainmailservers where domainid=? order by 1"
                       : "select authid, preference from domainauthservers where domainid=? order by 1";
            const std::string before = RowsOfA(linksOfA) + RowsOfA("select nouvs from domains where id=?");
            const std::vector<int64_t> posted{id};
            const Answer saved = server ? Save(Admin(), {}, {}, posted, 1) : Save(Admin(), {}, posted, {}, 1);
            if (c.linked) {
                EXPECT_EQ(saved.error, "");
                EXPECT_EQ(RowsOfA(linksOfA), std::to_string(id) + "|10|\n--\n");
            } else {
                EXPECT_EQ(saved.error, Text(7650));
                EXPECT_EQ(RowsOfA(linksOfA) + RowsOfA("select nouvs from domains where id=?"), before);
            }
            // The global administrator links anything.
            const Answer byGlobal = server ? Save(Global(), {}, {}, posted) : Save(Global(), {}, posted, {});
            EXPECT_EQ(byGlobal.error, "");
            EXPECT_EQ(RowsOfA(linksOfA), std::to_string(id) + "|10|\n--\n");
            // A clean A for the next case.
            ASSERT_EQ(Save(Global(), {}, {}, {}).error, "");
        }
    }
}

TEST_F(DomainScopePageTest, OnlyTheGlobalAdministratorChangesTheAliases) {
    const std::string one = "one-" + a_.Name, two = "two-" + a_.Name;
    struct Case {
        const char* name;
        std::vector<std::string> posted;
        bool passes;              // for the domain administrator
        bool globalStores = true; // false: another domain's name, refused with 1757
    };
    const std::vector<Case> cases = {
        {"the stored ones", {one, two}, true},
        {"the stored ones in another order, case and spacing, once twice", {" TWO-" + a_.Name, one, one + " "}, true},
        {"one added", {one, two, "three-" + a_.Name}, false},
        {"one removed", {one}, false},
        {"all removed", {}, false},
        {"one changed", {one, "other-" + a_.Name}, false},
        // He learns nothing of other domains: the same refusal.
        {"another domain's name added", {one, two, b_.Name}, false, false},
    };
    const std::string aliases = "select id, name from domainaliases where domainid=? order by name";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteDomainAliases(Db(), a_.id, {one, two}));
        const std::string stored = RowsOfA(aliases);
        // He sees them.
        const Answer form = Form(Admin());
        for (const std::string& alias : {one, two})
            EXPECT_NE(form.xml.find("<Name>" + alias + "</Name>"), std::string::npos);

        const std::string domainRow = RowsOfA("select nouvs from domains where id=?");
        const Answer saved = Save(Admin(), c.posted, {}, {}, 1);
        if (c.passes) {
            EXPECT_EQ(saved.error, "");
        } else {
            EXPECT_EQ(saved.error, Text(2745));
            EXPECT_EQ(RowsOfA("select nouvs from domains where id=?"), domainRow) << "nothing written";
        }
        // Either way his save leaves the rows as they were, ids included.
        EXPECT_EQ(RowsOfA(aliases), stored);

        // The global administrator's save stores what he posts.
        if (!c.globalStores) {
            EXPECT_NE(Save(Global(), c.posted, {}, {}).error.find(b_.Name), std::string::npos);
            EXPECT_EQ(RowsOfA(aliases), stored);
            continue;
        }
        ASSERT_EQ(Save(Global(), c.posted, {}, {}).error, "");
        std::vector<DomainAliasRecord> rows;
        ASSERT_TRUE(ReadDomainAliases(Db(), a_.id, rows));
        std::vector<std::string> names, expected;
        for (const DomainAliasRecord& row : rows) names.push_back(row.Name);
        for (const std::string& alias : c.posted)
            if (const std::string n = StoredDomainAliasName(alias); !n.empty()) expected.push_back(n);
        for (auto* list : {&names, &expected}) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        EXPECT_EQ(names, expected);
    }
}

} // namespace
} // namespace domainscopetest
