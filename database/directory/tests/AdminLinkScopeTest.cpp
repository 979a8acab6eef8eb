// Which mail servers and verification sources lie within an administrator's
// domains: linked to none, or only to domains he administers. A link to
// domain 0 (a default server, a global source) lies outside.
#include "database/directory/Administrators.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// The data functions of one kind of linked item.
struct LinkKind {
    const char* name;
    // Makes an item with the given name and returns its new id.
    std::function<int64_t(CSmtpDB&, const std::string&)> create;
    std::function<bool(CSmtpDB&, int64_t, const std::vector<int64_t>&)> writeDomains;
    // Appends the ids of the items within the administrator's domains (second argument) and
    // returns whether the read succeeded.
    std::function<bool(CSmtpDB&, int64_t, std::vector<int64_t>&)> readWithin;
    std::function<bool(CSmtpDB&, int64_t, int64_t)> isWithin;
    // Takes the item first and the domain second. Both are plain int64_t, as in isWithin, so the
    // compiler won't notice a swap.
    std::function<bool(CSmtpDB&, int64_t, int64_t)> isOfDomain;
    // The link table and its item column, needed because the test inserts the links to domain 0 by
    // its own SQL.
    const char* linkTable;
    const char* itemColumn;
};

// Brings the mail server functions into the common shape: the record lists are cut down to ids, so
// that one table of cases can run over both kinds. The checks inside `create` are EXPECT because a
// fatal ASSERT can't be used in a function that returns a value.
const LinkKind kServers{
    "mail servers",
    [](CSmtpDB& db, const std::string& name) {
        MailServerRecord r;
        r.Name = name;
        r.Server = name + ".host";
        int64_t id = 0;
        EXPECT_TRUE(WriteMailServer(db, r, id)) << db.LastError();
        return id;
    },
    WriteMailServerDomains,
    [](CSmtpDB& db, int64_t admin, std::vector<int64_t>& ids) {
        std::vector<MailServerRecord> rows;
        const bool ok = ReadMailServersWithinAdminDomains(db, admin, rows);
        for (const auto& r : rows) ids.push_back(r.id);
        return ok;
    },
    IsMailServerWithinAdminDomains,
    IsMailServerOfDomain,
    "domainmailservers",
    "mailserverid",
};

// The same shape for verification sources. The fields must stand in the order of LinkKind, as the
// initialisation goes by position.
const LinkKind kSources{
    "verification sources",
    [](CSmtpDB& db, const std::string& name) {
        AuthServerRecord r;
        r.Name = name;
        r.Host = name + ".host";
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(db, r, id)) << db.LastError();
        return id;
    },
    WriteAuthServerDomains,
    [](CSmtpDB& db, int64_t admin, std::vector<int64_t>& ids) {
        std::vector<AuthServerRecord> rows;
        const bool ok = ReadAuthServersWithinAdminDomains(db, admin, rows);
        for (const auto& r : rows) ids.push_back(r.id);
        return ok;
    },
    IsAuthServerWithinAdminDomains,
    IsAuthServerOfDomain,
    "domainauthservers",
    "authid",
};

class AdminLinkScope : public dbtest::SharedDatabaseTest {
protected:
    // Returns the id that WriteDomain puts into the record. The unique name keeps the domain apart
    // from those of other tests in the shared database.
    int64_t NewDomain(const std::string& stem) {
        DomainRecord d;
        d.Name = Unique(stem) + ".test";
        EXPECT_TRUE(WriteDomain(Db(), d, 0));
        return d.id;
    }
};

// Links items of both kinds to different sets of domains, then asks three questions of each: the
// look-up by id, the list of the administrator, and membership of domain A. The look-up and the
// list must agree, since both are held against the same expected value.
TEST_F(AdminLinkScope, WithinTheAdministratorsDomainsByWhereTheItemIsLinked) {
    // His domains A and C, someone else's B; a second administrator of B.
    const int64_t a = NewDomain("scopea"), c = NewDomain("scopec"), b = NewDomain("scopeb");
    UserRecord user;
    user.Mailbox = "scope";
    user.Password = "Scope-pass-1";
    int64_t admin = 0, otherAdmin = 0;
    ASSERT_TRUE(WriteUser(Db(), admin, user, a));
    WriteUserAdminDomains(Db(), admin, {a, c});
    user.Mailbox = "scopeb";
    ASSERT_TRUE(WriteUser(Db(), otherAdmin, user, b));
    WriteUserAdminDomains(Db(), otherAdmin, {b});

    struct Case {
        const char* usedBy;
        // The 0 is a mark for the test itself: it is filtered out before writeDomains and becomes
        // a row inserted by SQL.
        std::vector<int64_t> domains; // 0: the default / global link
        bool within;                  // for the administrator of A and C
        bool ofA;
        bool withinForB; // for B's administrator
    };
    // An item linked to nothing lies within both administrators' domains, as no link leads
    // outside. One link outside is enough to exclude it: "his A and B" is within neither
    // administrator's domains, though it is of domain A.
    const std::vector<Case> cases = {
        {"no domain", {}, true, false, true},
        {"his domain A", {a}, true, true, false},
        {"his other domain C", {c}, true, false, false},
        {"both of his", {a, c}, true, true, false},
        {"another domain B", {b}, false, false, true},
        {"his A and B", {a, b}, false, true, false},
        {"the defaults (domain 0)", {0}, false, false, false},
    };
    for (const LinkKind* kind : {&kServers, &kSources}) {
        SCOPED_TRACE(kind->name);
        std::vector<int64_t> ids;
        for (const Case& item : cases) {
            const int64_t id = kind->create(Db(), Unique("scope"));
            ids.push_back(id);
            // The real domains go through the data function under test. For the case {0} this list
            // is empty, so the inserted row is the item's one link.
            std::vector<int64_t> named;
            for (const int64_t domain : item.domains) {
                if (domain != 0) named.push_back(domain);
            }
            ASSERT_TRUE(kind->writeDomains(Db(), id, named));
            if (std::count(item.domains.begin(), item.domains.end(), 0)) {
                Exec(std::string("insert into ") + kind->linkTable + " (domainid, " + kind->itemColumn +
                     ", preference) values (0, " + std::to_string(id) + ", 10)");
            }
        }
        // Both lists are read after all items of the kind exist, so that an item wrongly let in by
        // another case's links would show up as well.
        std::vector<int64_t> listed, listedForB;
        ASSERT_TRUE(kind->readWithin(Db(), admin, listed));
        ASSERT_TRUE(kind->readWithin(Db(), otherAdmin, listedForB));
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& item = cases[i];
            SCOPED_TRACE(item.usedBy);
            EXPECT_EQ(kind->isWithin(Db(), ids[i], admin), item.within);
            // Counted rather than searched for: the item linked to both A and C must be listed
            // once, not once for each link.
            EXPECT_EQ(std::count(listed.begin(), listed.end(), ids[i]) == 1, item.within);
            EXPECT_EQ(kind->isWithin(Db(), ids[i], otherAdmin), item.withinForB);
            EXPECT_EQ(std::count(listedForB.begin(), listedForB.end(), ids[i]) == 1, item.withinForB);
            // Narrower than isWithin: the item linked to C alone is within the administrator's
            // domains and still not of A.
            EXPECT_EQ(kind->isOfDomain(Db(), ids[i], a), item.ofA);
        }
        // An id without a row lies within nobody's domains.
        EXPECT_FALSE(kind->isWithin(Db(), 987654321, admin));
    }
}

} // namespace
