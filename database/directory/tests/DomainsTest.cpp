// Domains, domain aliases and the domain lists against the real server.
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <cctype>

namespace {

// Exercises saving domains, their user limit, their aliases, sorted lists and per-domain settings
// sections. A test first writes its domain, which fills in the record's id, and then hangs
// aliases, users or settings on that id. Names are made with Unique because the database is
// shared, and the paging test links its domains to one new administrator so that its totals are
// exact. Where a table has to hold something the tested functions do not write, the rows go in as
// plain SQL.
class DomainsData : public dbtest::SharedDatabaseTest {};

TEST_F(DomainsData, WriteLowersTheNameAndRefusesBadNames) {
    DomainRecord d;
    const std::string stem = Unique("Upper");
    d.Name = stem + ".EXAMPLE";
    d.AuthPwd = "dpw";
    ASSERT_TRUE(WriteDomain(Db(), d, 0));
    EXPECT_NE(d.id, 0);
    // The caller's own record is checked here, so the writer must put the lowered name back into
    // it as well as into the table.
    EXPECT_EQ(d.Name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    DomainRecord back;
    ASSERT_TRUE(ReadDomain(Db(), back, d.id));
    EXPECT_EQ(back.Name, d.Name);
    EXPECT_EQ(back.AuthPwd, "dpw");

    // These names have, in turn, no dot, an at sign, an empty last part and an empty first part.
    for (const char* bad : {"nodot", "a@b.c", "trailing.", ".leading"}) {
        DomainRecord r;
        r.Name = bad;
        EXPECT_FALSE(WriteDomain(Db(), r, 0)) << bad;
    }
    DomainRecord dup;
    dup.Name = d.Name;
    EXPECT_FALSE(WriteDomain(Db(), dup, 0));
    DomainRecord longPwd;
    longPwd.Name = Unique("pw") + ".test";
    // The name is new and well formed, so the 33 characters of the password are the reason for the
    // refusal.
    longPwd.AuthPwd = std::string(33, 'p');
    EXPECT_FALSE(WriteDomain(Db(), longPwd, 0));
}

TEST_F(DomainsData, UserLimitCheck) {
    DomainRecord d;
    d.Name = Unique("limit") + ".test";
    d.maxusers = 1;
    ASSERT_TRUE(WriteDomain(Db(), d, 0));
    EXPECT_TRUE(CanAddDomainUser(Db(), d.id));
    // Stepping the generator by 1 yields the new user's id, and the next statement reads that same
    // value with a step of 0. The two must stay together: another step between them would link the
    // wrong user.
    Exec("insert into users (id, isvalid, mailbox) values (gen_id(gen_users,1), 0, 'cache')");
    Exec("insert into domainusers (domainid, userid) values (" + std::to_string(d.id) + ", gen_id(gen_users,0))");
    EXPECT_TRUE(CanAddDomainUser(Db(), d.id)); // invalid rows do not count
    Exec("insert into users (id, isvalid, mailbox) values (gen_id(gen_users,1), 1, 'real')");
    Exec("insert into domainusers (domainid, userid) values (" + std::to_string(d.id) + ", gen_id(gen_users,0))");
    // With maxusers at 1, the one valid user fills the domain.
    EXPECT_FALSE(CanAddDomainUser(Db(), d.id));
    // A domain that does not exist takes no users either.
    EXPECT_FALSE(CanAddDomainUser(Db(), 999999));
}

TEST_F(DomainsData, AliasesOfADomain) {
    DomainRecord a, b;
    a.Name = Unique("a") + ".test";
    b.Name = Unique("b") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), a, 0));
    ASSERT_TRUE(WriteDomain(Db(), b, 0));
    const std::string alias = Unique("alias") + ".test";
    // A save replaces the whole list. This one stores two aliases and the next names just one of
    // them, so the www alias is gone by the time the list is read.
    ASSERT_TRUE(WriteDomainAliases(Db(), a.id, {alias, "WWW." + a.Name}));
    // Re-saving keeps an alias; another domain's name or alias is dropped.
    ASSERT_TRUE(WriteDomainAliases(Db(), a.id, {alias, b.Name}));
    // The alias already belongs to the first domain. The save still succeeds but stores nothing,
    // as the empty list below shows.
    ASSERT_TRUE(WriteDomainAliases(Db(), b.id, {alias}));
    std::vector<DomainAliasRecord> list;
    ASSERT_TRUE(ReadDomainAliases(Db(), a.id, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, alias);
    list.clear();
    ASSERT_TRUE(ReadDomainAliases(Db(), b.id, list));
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(WriteDomainAliases(Db(), a.id, {}));
    list.clear();
    ASSERT_TRUE(ReadDomainAliases(Db(), a.id, list));
    EXPECT_TRUE(list.empty());
}

// A name given twice, in another case or with blanks, is written once:
// the save keeps the list instead of failing on the unique name.
TEST_F(DomainsData, AnAliasGivenTwiceIsStoredOnce) {
    DomainRecord d;
    d.Name = Unique("twice") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), d, 0));
    const std::string alias = Unique("twice-alias") + ".test";
    std::string upper = alias;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Blanks and tabs at the ends are dropped and letters lowered, so this is the form in which
    // two spellings are compared.
    EXPECT_EQ(StoredDomainAliasName(" " + upper + "\t"), alias);
    // Three spellings of one name and an empty entry come down to a single row.
    ASSERT_TRUE(WriteDomainAliases(Db(), d.id, {alias, " " + upper, alias + " ", ""}));
    std::vector<DomainAliasRecord> list;
    ASSERT_TRUE(ReadDomainAliases(Db(), d.id, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, alias);
}

TEST_F(DomainsData, SortedPagesAndCheckedSortColumn) {
    Exec("insert into users (id, isvalid, mailbox) values (gen_id(gen_users,1), 1, 'sorter')");
    // Reads the id just taken without stepping the generator; rdb$database is Firebird's table
    // with exactly one row.
    const int64_t admin = Int("select gen_id(gen_users,0) from rdb$database");
    std::vector<int64_t> ids;
    const std::string stem = Unique("sort");
    for (int i = 0; i < 25; ++i) {
        DomainRecord d;
        // The leading zero makes the text order follow the numbers: "07" sorts before "10".
        d.Name = stem + "-" + (i < 10 ? "0" : "") + std::to_string(i) + ".test";
        ASSERT_TRUE(WriteDomain(Db(), d, 0));
        ids.push_back(d.id);
    }
    WriteUserAdminDomains(Db(), admin, ids);

    std::vector<DomainRecord> page;
    int64_t total = 0;
    // Column 2 sorts by name. Skipping 20 of 25 rows leaves 5 of the 10 asked for, starting at
    // number 20, while the total still counts all 25.
    ASSERT_TRUE(ReadDomainsSorted(Db(), total, false, admin, page, 10, 20, 2, true));
    EXPECT_EQ(total, 25);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_EQ(page[0].Name, stem + "-20.test");
    page.clear();
    ASSERT_TRUE(ReadDomainsSorted(Db(), total, false, admin, page, 3, 0, 2, false));
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].Name, stem + "-24.test");

    // A sort column out of range is refused, and the total left at 25 by the calls above must be
    // set back to 0.
    for (int bad : {0, 6, -1}) {
        page.clear();
        EXPECT_FALSE(ReadDomainsSorted(Db(), total, true, admin, page, 10, 0, bad, true)) << bad;
        EXPECT_EQ(total, 0);
        EXPECT_TRUE(page.empty());
    }

    std::vector<DomainRecord> visible;
    ASSERT_TRUE(GetDomainList(Db(), admin, visible));
    EXPECT_EQ(visible.size(), 25u);
}

TEST_F(DomainsData, PerDomainSettingsSections) {
    DomainRecord d;
    d.Name = Unique("set") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), d, 0));
    const std::string id = std::to_string(d.id);
    EXPECT_FALSE(HasDomainSettings(Db(), d.id, "Spam"));
    Exec("insert into settings (domainid, section, name, val) values (" + id + ", 'Spam', 'Level', '5')");
    EXPECT_TRUE(HasDomainSettings(Db(), d.id, "Spam"));
    std::string v;
    ASSERT_TRUE(ReadSetting(Db(), d.id, "Spam", "Level", v));
    EXPECT_EQ(v, "5");
    std::vector<DomainRecord> deviating;
    ASSERT_TRUE(ReadDomainsWithSection(Db(), "Spam", deviating));
    // An exact count works here as long as no other test leaves a Spam section behind; this one
    // deletes its own below.
    EXPECT_EQ(deviating.size(), 1u);
    ASSERT_TRUE(DeleteSettingsSection(Db(), "Spam", d.id));
    EXPECT_FALSE(HasDomainSettings(Db(), d.id, "Spam"));
}

} // namespace
