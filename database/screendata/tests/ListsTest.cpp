// Black and white lists against the real server: reads, the upsert, the
// bulk replacement, the cache loader and the editors' conflict tests.
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Lists.h"

#include <cstdio>
#include <functional>

namespace {

class ListsData : public dbtest::SharedDatabaseTest {
protected:
    DomainRecord NewDomain() {
        DomainRecord d;
        d.Name = Unique("lists") + ".test";
        EXPECT_TRUE(WriteDomain(Db(), d, 0)) << Db().LastError();
        return d;
    }
    int64_t NewUser(const DomainRecord& d, const std::string& mailbox) {
        UserRecord u;
        u.Mailbox = mailbox;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, u, d.id)) << Db().LastError();
        return id;
    }
    int64_t Add(int64_t owner, int16_t type, const std::string& val, const std::string& ip = "",
                const std::string& comment = "") {
        ListEntryRecord r;
        r.listtype = type;
        r.Value = val;
        r.IP = ip;
        r.Comments = comment;
        EXPECT_TRUE(WriteListEntry(Db(), r, owner)) << Db().LastError();
        return r.id;
    }
    int64_t Rows(int64_t owner, int16_t type) {
        return Int("select count(*) from lists where ownerid=? and listtype=?", owner, type);
    }
    // An owner id no domain or user of the tests has.
    static int64_t FreeOwner() {
        static int64_t next = 900000;
        return next += 10; // owner + 1 stays free for "another owner"
    }
};

TEST_F(ListsData, WritingTheSameEntryTwiceUpdatesIt) {
    const int64_t owner = FreeOwner();
    ListEntryRecord r;
    r.listtype = kListUserWhite;
    r.Value = "friend@example.org";
    r.Comments = "first";
    ASSERT_TRUE(WriteListEntry(Db(), r, owner));
    const int64_t id = r.id;
    EXPECT_NE(id, 0);

    ListEntryRecord again;
    again.listtype = kListUserWhite;
    again.Value = "friend@example.org";
    again.Comments = "second";
    ASSERT_TRUE(WriteListEntry(Db(), again, owner));
    EXPECT_EQ(again.id, id);
    EXPECT_EQ(Rows(owner, kListUserWhite), 1);

    ListEntryRecord back;
    ASSERT_TRUE(ReadListEntry(Db(), back, id));
    EXPECT_EQ(back.Comments, "second");
    EXPECT_EQ(back.Value, "friend@example.org");

    // The same value for another owner or in another list is a row of its own.
    ListEntryRecord other = again;
    other.id = 0;
    ASSERT_TRUE(WriteListEntry(Db(), other, owner + 1));
    EXPECT_NE(other.id, id);
}

TEST_F(ListsData, AnIdOfAnotherOwnersRowChangesNothing) {
    const int64_t victim = FreeOwner();
    const int64_t intruder = FreeOwner();
    const int64_t id = Add(victim, kListUserWhite, "kept@example.org", "", "theirs");

    ListEntryRecord forged;
    forged.id = id;
    forged.listtype = kListUserWhite;
    forged.Value = "taken@example.org";
    EXPECT_FALSE(WriteListEntry(Db(), forged, intruder));
    forged.listtype = kListUserBlack;
    EXPECT_FALSE(WriteListEntry(Db(), forged, victim));

    ListEntryRecord back;
    ASSERT_TRUE(ReadListEntry(Db(), back, id));
    EXPECT_EQ(back.Value, "kept@example.org");
    EXPECT_EQ(Rows(victim, kListUserWhite), 1);
    EXPECT_EQ(Rows(intruder, kListUserWhite), 0);

    // The owner's own edit by id goes through.
    ListEntryRecord edit;
    edit.id = id;
    edit.listtype = kListUserWhite;
    edit.Value = "renamed@example.org";
    ASSERT_TRUE(WriteListEntry(Db(), edit, victim));
    ASSERT_TRUE(ReadListEntry(Db(), back, id));
    EXPECT_EQ(back.Value, "renamed@example.org");
}

TEST_F(ListsData, EntryLookUpsAndDeletion) {
    const int64_t owner = FreeOwner();
    const int64_t id = Add(owner, kListDomainWhiteIp, "", "10.1.2.3", "lab");

    ListEntryRecord probe;
    probe.listtype = kListDomainWhiteIp;
    probe.IP = "10.1.2.3";
    probe.ownerid = owner;
    EXPECT_TRUE(FindListEntry(Db(), probe));
    EXPECT_EQ(probe.id, id);
    probe.ownerid = owner + 1;
    EXPECT_FALSE(FindListEntry(Db(), probe));
    EXPECT_EQ(probe.id, 0);

    ListEntryRecord missing;
    missing.id = 77;
    missing.Value = "kept";
    EXPECT_TRUE(ReadListEntry(Db(), missing, 999999999));
    EXPECT_EQ(missing.id, 0);
    EXPECT_EQ(missing.Value, "kept");

    // Deletion needs the right owner and list type.
    EXPECT_TRUE(DeleteListEntry(Db(), id, owner + 1, kListDomainWhiteIp));
    EXPECT_TRUE(DeleteListEntry(Db(), id, owner, kListDomainBlackIp));
    EXPECT_EQ(Rows(owner, kListDomainWhiteIp), 1);
    EXPECT_TRUE(DeleteListEntry(Db(), id, owner, kListDomainWhiteIp));
    EXPECT_EQ(Rows(owner, kListDomainWhiteIp), 0);
}

TEST_F(ListsData, WholeListsAndPagesInValueOrder) {
    const int64_t owner = FreeOwner();
    for (int i = 17; i >= 1; --i) {
        char val[32];
        std::snprintf(val, sizeof val, "v%02d@example.org", i);
        Add(owner, kListDomainBlackAddress, val);
    }
    std::vector<ListEntryRecord> all;
    ASSERT_TRUE(ReadList(Db(), owner, kListDomainBlackAddress, all));
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all.front().Value, "v01@example.org");
    EXPECT_EQ(all.back().Value, "v17@example.org");

    std::vector<ListEntryRecord> page;
    int64_t count = -1;
    ASSERT_TRUE(ReadListPage(Db(), kListDomainBlackAddress, 5, 10, count, owner, page));
    EXPECT_EQ(count, 17);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_EQ(page.front().Value, "v11@example.org");
    EXPECT_EQ(page.back().Value, "v15@example.org");
}

TEST_F(ListsData, ReplacingAGlobalListKeepsTheGivenOrder) {
    ASSERT_TRUE(WriteList(Db(), {"b@example.org", "a@example.org"}, kListReportAdded));
    ASSERT_TRUE(WriteList(Db(), {"z@example.org", "y@example.org", "x@example.org"}, kListReportAdded));
    std::vector<ListEntryRecord> rows;
    ASSERT_TRUE(ReadList(Db(), 0, kListReportAdded, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Int("select count(*) from lists where ownerid=0 and listtype=? and val='x@example.org' and "
                  "id > (select id from lists where ownerid=0 and listtype=? and val='z@example.org')",
                  kListReportAdded, kListReportAdded),
              1);
    ASSERT_TRUE(WriteList(Db(), {}, kListReportAdded));
    EXPECT_EQ(Rows(0, kListReportAdded), 0);
}

TEST_F(ListsData, CacheValuesByListType) {
    const int64_t owner = FreeOwner();
    Add(owner, kListIpShield, "boss@example.org", "192.0.2.7");
    Add(owner, kListDomainBlackIp, "", "198.51.100.9");
    Add(owner, kListDomainBlackHost, "spam.example", "");

    struct Case {
        int16_t type;
        const char* expected;
    } cases[] = {
        {kListIpShield, "boss@example.org,192.0.2.7"},
        {kListDomainBlackIp, "198.51.100.9"},
        {kListDomainBlackHost, "spam.example"},
    };
    for (const Case& c : cases) {
        ListCacheEntry entry;
        entry.rebuild = true;
        entry.values = {"stale"};
        EXPECT_TRUE(ReadListValues(Db(), c.type, owner, entry));
        EXPECT_FALSE(entry.rebuild);
        ASSERT_EQ(entry.values.size(), 1u) << c.type;
        EXPECT_EQ(entry.values[0], c.expected);
    }
}

// ---- Conflict tests -------------------------------------------------------

enum class Who { Global, Domain, User, OtherDomain, OtherUser };
enum class Check { InTypes, ForDomainUsers, AnyOwner, GlobalOrOwner, ForOwner, GlobalOrOwners };

struct Row {
    int16_t type;
    Who owner;
    const char* val; // "{d}" stands for the case's own domain name
};

struct ConflictCase {
    const char* name;
    std::vector<Row> rows;
    Check test;
    Who owner;
    const char* value;
    bool remove;
    int expected;
    int rowsLeft; // of the case's rows; -1: not checked
};

std::string Expand(std::string text, const std::string& domain) {
    const auto pos = text.find("{d}");
    if (pos != std::string::npos) text.replace(pos, 3, domain);
    return text;
}

const ConflictCase kConflictCases[] = {
    // Global black list: the three white address lists of any owner.
    {"in types: nothing listed", {}, Check::InTypes, Who::Global, "a@{d}", false, 1, -1},
    {"in types: user white exact", {{20, Who::OtherUser, "a@{d}"}}, Check::InTypes, Who::Global, "a@{d}", false, 0, -1},
    {"in types: domain white wildcard",
     {{10, Who::Domain, "*@{d}"}},
     Check::InTypes,
     Who::Global,
     "a@{d}",
     false,
     0,
     -1},
    {"in types: global white exact", {{0, Who::Global, "a@{d}"}}, Check::InTypes, Who::Global, "a@{d}", false, 0, -1},
    {"in types: a black row is no conflict",
     {{1, Who::Global, "a@{d}"}},
     Check::InTypes,
     Who::Global,
     "a@{d}",
     false,
     1,
     -1},
    {"in types: remove keeps the wildcard",
     {{20, Who::User, "a@{d}"}, {10, Who::Domain, "*@{d}"}, {0, Who::Global, "a@{d}"}},
     Check::InTypes,
     Who::Global,
     "a@{d}",
     true,
     1,
     1},

    // Domain black list: that domain's white list and its users' white lists.
    {"domain users: domain white exact",
     {{10, Who::Domain, "a@{d}"}},
     Check::ForDomainUsers,
     Who::Domain,
     "a@{d}",
     false,
     0,
     -1},
    {"domain users: other domain's white",
     {{10, Who::OtherDomain, "a@{d}"}},
     Check::ForDomainUsers,
     Who::Domain,
     "a@{d}",
     false,
     1,
     -1},
    {"domain users: user white wildcard",
     {{20, Who::User, "*@{d}"}},
     Check::ForDomainUsers,
     Who::Domain,
     "a@{d}",
     false,
     0,
     -1},
    {"domain users: other domain's user",
     {{20, Who::OtherUser, "a@{d}"}},
     Check::ForDomainUsers,
     Who::Domain,
     "a@{d}",
     false,
     1,
     -1},
    {"domain users: remove only the domain's own rows",
     {{10, Who::Domain, "a@{d}"}, {20, Who::User, "a@{d}"}, {20, Who::OtherUser, "a@{d}"}},
     Check::ForDomainUsers,
     Who::Domain,
     "a@{d}",
     true,
     1,
     1},

    // Global white list: the global black list.
    {"any owner: black exact", {{1, Who::Global, "a@{d}"}}, Check::AnyOwner, Who::Global, "a@{d}", false, 0, -1},
    {"any owner: black wildcard", {{1, Who::Global, "*@{d}"}}, Check::AnyOwner, Who::Global, "a@{d}", false, 0, -1},
    {"any owner: bare domain meets its wildcard",
     {{1, Who::Global, "*@{d}"}},
     Check::AnyOwner,
     Who::Global,
     "{d}",
     false,
     0,
     -1},
    {"any owner: a white row is no conflict",
     {{0, Who::Global, "a@{d}"}},
     Check::AnyOwner,
     Who::Global,
     "a@{d}",
     false,
     1,
     -1},
    {"any owner: remove keeps the wildcard",
     {{1, Who::Global, "a@{d}"}, {1, Who::Global, "*@{d}"}},
     Check::AnyOwner,
     Who::Global,
     "a@{d}",
     true,
     1,
     1},

    // Domain white list: the global and the domain's black lists.
    {"global or owner: global black",
     {{1, Who::Global, "a@{d}"}},
     Check::GlobalOrOwner,
     Who::Domain,
     "a@{d}",
     false,
     0,
     -1},
    {"global or owner: domain black wildcard",
     {{11, Who::Domain, "*@{d}"}},
     Check::GlobalOrOwner,
     Who::Domain,
     "a@{d}",
     false,
     0,
     -1},
    {"global or owner: other domain's black",
     {{11, Who::OtherDomain, "a@{d}"}},
     Check::GlobalOrOwner,
     Who::Domain,
     "a@{d}",
     false,
     1,
     -1},
    {"global or owner: nothing listed", {}, Check::GlobalOrOwner, Who::Domain, "a@{d}", false, 1, -1},

    // User black list: the user's white list.
    {"for owner: white exact", {{20, Who::User, "a@{d}"}}, Check::ForOwner, Who::User, "a@{d}", false, kListed, -1},
    {"for owner: white wildcard", {{20, Who::User, "*@{d}"}}, Check::ForOwner, Who::User, "a@{d}", false, kListed, -1},
    {"for owner: another user's white",
     {{20, Who::OtherUser, "a@{d}"}},
     Check::ForOwner,
     Who::User,
     "a@{d}",
     false,
     kNotListed,
     -1},
    {"for owner: own address", {}, Check::ForOwner, Who::User, "owner@{d}", false, kOwnAddress, -1},
    {"for owner: remove exact", {{20, Who::User, "a@{d}"}}, Check::ForOwner, Who::User, "a@{d}", true, kNotListed, 0},
    {"for owner: remove keeps the wildcard",
     {{20, Who::User, "*@{d}"}},
     Check::ForOwner,
     Who::User,
     "a@{d}",
     true,
     kNotListed,
     1},

    // User white list: the three black lists of the user's reach.
    {"global or owners: global black",
     {{1, Who::Global, "a@{d}"}},
     Check::GlobalOrOwners,
     Who::User,
     "a@{d}",
     false,
     kListed,
     -1},
    {"global or owners: domain black wildcard",
     {{11, Who::Domain, "*@{d}"}},
     Check::GlobalOrOwners,
     Who::User,
     "a@{d}",
     false,
     kListed,
     -1},
    {"global or owners: other domain's black",
     {{11, Who::OtherDomain, "a@{d}"}},
     Check::GlobalOrOwners,
     Who::User,
     "a@{d}",
     false,
     kNotListed,
     -1},
    {"global or owners: user black",
     {{21, Who::User, "a@{d}"}},
     Check::GlobalOrOwners,
     Who::User,
     "a@{d}",
     false,
     kListed,
     -1},
    {"global or owners: another user's black",
     {{21, Who::OtherUser, "a@{d}"}},
     Check::GlobalOrOwners,
     Who::User,
     "a@{d}",
     false,
     kNotListed,
     -1},
    {"global or owners: own address", {}, Check::GlobalOrOwners, Who::User, "owner@{d}", false, kOwnAddress, -1},
};

TEST_F(ListsData, ConflictTests) {
    for (const ConflictCase& c : kConflictCases) {
        SCOPED_TRACE(c.name);
        // Every case works on values of a domain of its own.
        const DomainRecord domain = NewDomain();
        const DomainRecord otherDomain = NewDomain();
        const int64_t user = NewUser(domain, "owner");
        const int64_t otherUser = NewUser(otherDomain, "other");
        auto id = [&](Who w) -> int64_t {
            switch (w) {
                case Who::Global:
                    return 0;
                case Who::Domain:
                    return domain.id;
                case Who::User:
                    return user;
                case Who::OtherDomain:
                    return otherDomain.id;
                case Who::OtherUser:
                    return otherUser;
            }
            return 0;
        };
        std::vector<int64_t> rowIds;
        for (const Row& row : c.rows) rowIds.push_back(Add(id(row.owner), row.type, Expand(row.val, domain.Name)));

        ListEntryRecord entry;
        entry.Value = Expand(c.value, domain.Name);
        entry.ownerid = id(c.owner);
        int answer = -1;
        switch (c.test) {
            case Check::InTypes:
                answer = IsListedInTypes(Db(), entry, c.remove);
                break;
            case Check::ForDomainUsers:
                answer = IsListedForDomainUsers(Db(), entry, c.remove);
                break;
            case Check::AnyOwner:
                answer = IsListedAnyOwner(Db(), entry, c.remove);
                break;
            case Check::GlobalOrOwner:
                answer = IsListedGlobalOrOwner(Db(), entry);
                break;
            case Check::ForOwner:
                answer = IsListedForOwner(Db(), entry, c.remove);
                break;
            case Check::GlobalOrOwners:
                answer = IsListedGlobalOrOwners(Db(), entry, domain.id);
                break;
        }
        EXPECT_EQ(answer, c.expected);

        int left = 0;
        for (int64_t rowId : rowIds) left += Int("select count(*) from lists where id=?", rowId) != 0 ? 1 : 0;
        if (c.rowsLeft >= 0)
            EXPECT_EQ(left, c.rowsLeft);
        else
            EXPECT_EQ(left, static_cast<int>(rowIds.size())); // a test without remove deletes nothing
        // Global rows would meet later cases' other domains: clear them.
        for (int64_t rowId : rowIds) Exec("delete from lists where id=" + std::to_string(rowId));
    }
}

TEST_F(ListsData, DatabaseFailureAnswers) {
    // A closed connection makes every query fail.
    CSmtpDB closed;
    ListEntryRecord entry;
    entry.Value = "a@example.org";
    EXPECT_TRUE(IsListedInTypes(closed, entry, false));
    EXPECT_TRUE(IsListedForDomainUsers(closed, entry, true));
    EXPECT_TRUE(IsListedAnyOwner(closed, entry, false));
    EXPECT_FALSE(IsListedGlobalOrOwner(closed, entry));
    EXPECT_EQ(IsListedForOwner(closed, entry, false), kListed);
    EXPECT_EQ(IsListedGlobalOrOwners(closed, entry, 1), kListed);
    // A failed list read is reported and leaves the cached values and the
    // mark, so the list is read again at its next use.
    ListCacheEntry cache;
    cache.rebuild = true;
    cache.values = {"kept@example.org"};
    EXPECT_FALSE(ReadListValues(closed, 0, 0, cache));
    EXPECT_TRUE(cache.rebuild);
    EXPECT_EQ(cache.values, std::vector<std::string>{"kept@example.org"});
    int64_t count = 5;
    std::vector<ListEntryRecord> page;
    EXPECT_FALSE(ReadListPage(closed, 0, 1, 0, count, 0, page));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(WriteListEntry(closed, entry, 1));
}

} // namespace
