// Administrator rights and external administrators against the real server.
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

class AdministratorsData : public dbtest::SharedDatabaseTest {};

// Follows one administrator with a mailbox in a domain and one external administrator through the
// rights, the look-ups and the lists. The later counts rest on the rights given at the start, so
// another right added in between changes them.
TEST_F(AdministratorsData, RightsListsAndLookUps) {
    DomainRecord d, e;
    d.Name = Unique("adm") + ".test";
    e.Name = Unique("adm") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), d, 0));
    ASSERT_TRUE(WriteDomain(Db(), e, 0));
    UserRecord u;
    u.Mailbox = "chief";
    u.RealName = "A Chief";
    int64_t chief = 0;
    ASSERT_TRUE(WriteUser(Db(), chief, u, d.id));
    // Domain 0 in this list is the global right, so the account now holds two rights: the global
    // one and that of `d`.
    WriteUserAdminDomains(Db(), chief, {0, d.id});
    EXPECT_TRUE(IsGlobalAdmin(Db(), chief));
    EXPECT_TRUE(IsDomainAdmin(Db(), chief, d.id));
    // The global right doesn't make the account a domain administrator of `e`; a caller that wants
    // either right has to ask both functions.
    EXPECT_FALSE(IsDomainAdmin(Db(), chief, e.id));
    std::string ids;
    ASSERT_TRUE(GetAdminDomainIdList(Db(), ids, chief));
    // The 0 of the global right is left out of the id text, which names real domains.
    EXPECT_EQ(ids, std::to_string(d.id));

    UserRecord x;
    x.Mailbox = "ext";
    x.RealName = "B External";
    int64_t ext = 0;
    // Domain 0 gives the account no home domain, which is why it needs an address stored
    // separately before FindAdmin can find it by mail.
    ASSERT_TRUE(WriteUser(Db(), ext, x, 0));
    const std::string mail = Unique("ext") + "@outside.test";
    ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), ext, mail));
    // Gives the right from the domain's side, where WriteUserAdminDomains above gave it from the
    // user's side. Both must lead to the same look-ups.
    ASSERT_TRUE(WriteDomainAdminIDs(Db(), e.id, {ext}));

    AdministratorRecord r;
    // For a local administrator the address is put together from mailbox and domain name; for the
    // external one below it is the stored address, and `local` is 0.
    ASSERT_TRUE(FindAdmin(Db(), "chief@" + d.Name, r));
    EXPECT_EQ(r.id, chief);
    EXPECT_EQ(r.local, 1);
    EXPECT_EQ(r.Email, "chief@" + d.Name);
    ASSERT_TRUE(FindAdmin(Db(), mail, r));
    EXPECT_EQ(r.id, ext);
    EXPECT_EQ(r.local, 0);
    EXPECT_EQ(r.Email, mail);
    EXPECT_FALSE(FindAdmin(Db(), "no-at", r));

    std::vector<AdministratorRecord> list;
    ASSERT_TRUE(GetAdminList(Db(), e.id, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, ext);
    list.clear();
    ASSERT_TRUE(GetAdminList(Db(), 0, list));
    // Expects `chief` to be the one global administrator at this point, so a global right given
    // earlier in the same database would change the count.
    EXPECT_EQ(list.size(), 1u);
    list.clear();
    ASSERT_TRUE(GetAdminList(Db(), -2, list));
    // Counts the rows of `chief` instead of the whole list, which may hold administrators of other
    // domains too.
    int chiefRows = 0;
    for (const auto& a : list) chiefRows += a.id == chief;
    EXPECT_EQ(chiefRows, 1); // two rights, one entry

    list.clear();
    int64_t total = 0;
    ASSERT_TRUE(ReadAdminsPage(Db(), list, 10, 0, total, e.id));
    EXPECT_EQ(total, 1);

    // True means that an account already has the address, whether as a stored external address or
    // as mailbox and domain id. An unused mailbox of a local domain gives false.
    EXPECT_TRUE(CheckExternalAdminEmail(Db(), "", 0, mail));
    EXPECT_TRUE(CheckExternalAdminEmail(Db(), "chief", d.id, ""));
    EXPECT_FALSE(CheckExternalAdminEmail(Db(), "", 0, "free@" + d.Name));

    // Writing an empty address takes the stored one away, so the read after it finds none.
    ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), ext, ""));
    std::string none;
    EXPECT_FALSE(ReadExternalAdminEmail(Db(), ext, none));
}

// The accounts a domain administrator ranks above: each of one of his
// domains at least, as a user or an administrator, and of none beyond them.
TEST_F(AdministratorsData, AccountsWithinAnAdministratorsDomains) {
    std::map<std::string, int64_t> domain;
    for (const char* name : {"d", "e", "f"}) {
        DomainRecord record;
        record.Name = Unique(std::string("within") + name) + ".test";
        ASSERT_TRUE(WriteDomain(Db(), record, 0));
        domain[name] = record.id;
    }
    // Adds an account, with rights if any are given, and returns its id. Plain mailbox names will
    // do in the new domains, but accounts in domain 0 share it with other tests and so take a
    // unique name.
    auto add = [&](const char* mailbox, int64_t domainId, const std::vector<int64_t>& rights, int16_t valid = 1) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.isvalid = valid;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId));
        if (!rights.empty()) WriteUserAdminDomains(Db(), id, rights);
        return id;
    };
    // Administers d and e; the administrator's own account is expected in the result too.
    const int64_t admin = add("admin", domain["d"], {domain["d"], domain["e"]});
    const int64_t userD = add("ud", domain["d"], {});
    const int64_t adminE = add("ae", domain["e"], {domain["e"], domain["d"]});
    // Belongs to no domain as a user and is included through its right on e alone.
    const int64_t external = add(Unique("ext").c_str(), 0, {domain["e"]});
    // From here on, accounts that must stay out: a user of f; a user of d who also administers f;
    // an external administrator of e and f; a global administrator; an invalid user; an account
    // with neither domain nor right.
    add("uf", domain["f"], {});
    add("adminf", domain["d"], {domain["f"]});
    add(Unique("extf").c_str(), 0, {domain["e"], domain["f"]});
    add("global", domain["d"], {0});
    add("invalid", domain["d"], {}, 0);
    add(Unique("none").c_str(), 0, {});

    std::vector<AdministratorRecord> list;
    ASSERT_TRUE(ReadAccountsWithinAdminDomains(Db(), admin, list));
    std::set<int64_t> ids;
    for (const AdministratorRecord& record : list) ids.insert(record.id);
    // Compared as sets, because the order of the list is not what is tested.
    EXPECT_EQ(ids, (std::set<int64_t>{admin, userD, adminE, external}));
    const auto user =
        std::find_if(list.begin(), list.end(), [&](const AdministratorRecord& r) { return r.id == userD; });
    ASSERT_NE(user, list.end());
    EXPECT_EQ(user->Email, "ud@" + std::string(user->DomainName));
}

} // namespace
