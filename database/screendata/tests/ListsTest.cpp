// Black and white lists against the real server: reads, the upsert, the
// bulk replacement, the cache loader and the editors' conflict tests.
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Lists.h"
#include "foundation/xml/XmlDocument.h"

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
    int64_t Add(int64_t owner, ListType type, const std::string& val, const std::string& ip = "",
                const std::string& comment = "") {
        ListEntryRecord r;
        r.listtype = type;
        r.Value = val;
        r.IP = ip;
        r.Comments = comment;
        EXPECT_TRUE(WriteListEntry(Db(), r, owner)) << Db().LastError();
        return r.id;
    }
    int64_t Rows(int64_t owner, ListType type) {
        return Int("select count(*) from lists where ownerid=? and listtype=?", owner, StoredNumber(type));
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
    r.listtype = ListType::UserWhite;
    r.Value = "friend@example.org";
    r.Comments = "first";
    ASSERT_TRUE(WriteListEntry(Db(), r, owner));
    const int64_t id = r.id;
    EXPECT_NE(id, 0);

    ListEntryRecord again;
    again.listtype = ListType::UserWhite;
    again.Value = "friend@example.org";
    again.Comments = "second";
    ASSERT_TRUE(WriteListEntry(Db(), again, owner));
    EXPECT_EQ(again.id, id);
    EXPECT_EQ(Rows(owner, ListType::UserWhite), 1);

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

// Every list type goes into the row, back through the readers and out to
// XML as the same number; a number without a name is kept, not changed.
TEST_F(ListsData, ListTypeNumbersRoundTrip) {
    const struct {
        ListType type;
        int16_t number;
    } cases[] = {
        {ListType::WhiteAddress, 0},
        {ListType::BlackAddress, 1},
        {ListType::WhiteHost, 2},
        {ListType::BlackHost, 3},
        {ListType::WhiteIp, 4},
        {ListType::BlackIp, 5},
        {ListType::WebClients, 6},
        {ListType::IpShield, 7},
        {ListType::ReportAdded, 8},
        {ListType::ReportExcluded, 9},
        {ListType::DomainWhiteAddress, 10},
        {ListType::DomainBlackAddress, 11},
        {ListType::DomainWhiteHost, 12},
        {ListType::DomainBlackHost, 13},
        {ListType::DomainWhiteIp, 14},
        {ListType::DomainBlackIp, 15},
        {ListType::UserWhite, 20},
        {ListType::UserBlack, 21},
        {FromStoredNumber<ListType>(17), 17},
    };
    const int64_t owner = FreeOwner();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const int64_t id = Add(owner, c.type, "round@trip.test", "192.0.2.1");
        EXPECT_EQ(Int("select listtype from lists where id=?", id), c.number);
        EXPECT_EQ(Rows(owner, c.type), 1);

        ListEntryRecord one;
        ASSERT_TRUE(ReadListEntry(Db(), one, id));
        EXPECT_EQ(StoredNumber(one.listtype), c.number);
        std::vector<ListEntryRecord> list;
        ASSERT_TRUE(ReadList(Db(), owner, c.type, list));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(StoredNumber(list[0].listtype), c.number);

        CXmlDocument doc;
        WriteListEntryXml(doc, one);
        EXPECT_EQ(doc.GetAttribute(doc.GetCurrent(), "type"), std::to_string(c.number));
        EXPECT_TRUE(DeleteListEntry(Db(), id, owner, c.type));
        EXPECT_EQ(Rows(owner, c.type), 0);
    }
}

// The one table of list types that the list methods and pages choose from.
TEST(ListTypeTable, OwnerValueKindAndColour) {
    const struct {
        ListOwnerKind owner;
        ListValueKind value;
        int16_t white;
    } cases[] = {
        {ListOwnerKind::Global, ListValueKind::Address, 0}, {ListOwnerKind::Global, ListValueKind::Host, 2},
        {ListOwnerKind::Global, ListValueKind::Ip, 4},      {ListOwnerKind::Domain, ListValueKind::Address, 10},
        {ListOwnerKind::Domain, ListValueKind::Host, 12},   {ListOwnerKind::Domain, ListValueKind::Ip, 14},
        {ListOwnerKind::User, ListValueKind::Address, 20},  {ListOwnerKind::User, ListValueKind::Host, 20},
        {ListOwnerKind::User, ListValueKind::Ip, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.white);
        const ListType white = ListTypeFor(c.owner, c.value, false);
        EXPECT_EQ(StoredNumber(white), c.white);
        EXPECT_EQ(StoredNumber(ListTypeFor(c.owner, c.value, true)), c.white + 1);
        EXPECT_TRUE(WithColour(white, true) == ListTypeFor(c.owner, c.value, true));
        EXPECT_TRUE(WithColour(white, false) == white);
        EXPECT_EQ(IsIpList(white), c.white == 4 || c.white == 14);
        EXPECT_EQ(IsIpList(WithColour(white, true)), c.white == 4 || c.white == 14);
    }
}

TEST_F(ListsData, AnIdOfAnotherOwnersRowChangesNothing) {
    const int64_t victim = FreeOwner();
    const int64_t intruder = FreeOwner();
    const int64_t id = Add(victim, ListType::UserWhite, "kept@example.org", "", "theirs");

    ListEntryRecord forged;
    forged.id = id;
    forged.listtype = ListType::UserWhite;
    forged.Value = "taken@example.org";
    EXPECT_FALSE(WriteListEntry(Db(), forged, intruder));
    forged.listtype = ListType::UserBlack;
    EXPECT_FALSE(WriteListEntry(Db(), forged, victim));

    ListEntryRecord back;
    ASSERT_TRUE(ReadListEntry(Db(), back, id));
    EXPECT_EQ(back.Value, "kept@example.org");
    EXPECT_EQ(Rows(victim, ListType::UserWhite), 1);
    EXPECT_EQ(Rows(intruder, ListType::UserWhite), 0);

    // The owner's own edit by id goes through.
    ListEntryRecord edit;
    edit.id = id;
    edit.listtype = ListType::UserWhite;
    edit.Value = "renamed@example.org";
    ASSERT_TRUE(WriteListEntry(Db(), edit, victim));
    ASSERT_TRUE(ReadListEntry(Db(), back, id));
    EXPECT_EQ(back.Value, "renamed@example.org");
}

TEST_F(ListsData, EntryLookUpsAndDeletion) {
    const int64_t owner = FreeOwner();
    const int64_t id = Add(owner, ListType::DomainWhiteIp, "", "10.1.2.3", "lab");

    ListEntryRecord probe;
    probe.listtype = ListType::DomainWhiteIp;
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
    EXPECT_TRUE(DeleteListEntry(Db(), id, owner + 1, ListType::DomainWhiteIp));
    EXPECT_TRUE(DeleteListEntry(Db(), id, owner, ListType::DomainBlackIp));
    EXPECT_EQ(Rows(owner, ListType::DomainWhiteIp), 1);
    EXPECT_TRUE(DeleteListEntry(Db(), id, owner, ListType::DomainWhiteIp));
    EXPECT_EQ(Rows(owner, ListType::DomainWhiteIp), 0);
}

TEST_F(ListsData, WholeListsAndPagesInValueOrder) {
    const int64_t owner = FreeOwner();
    for (int i = 17; i >= 1; --i) {
        char val[32];
        std::snprintf(val, sizeof val, "v%02d@example.org", i);
        Add(owner, ListType::DomainBlackAddress, val);
    }
    std::vector<ListEntryRecord> all;
    ASSERT_TRUE(ReadList(Db(), owner, ListType::DomainBlackAddress, all));
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all.front().Value, "v01@example.org");
    EXPECT_EQ(all.back().Value, "v17@example.org");

    std::vector<ListEntryRecord> page;
    int64_t count = -1;
    ASSERT_TRUE(ReadListPage(Db(), ListType::DomainBlackAddress, 5, 10, count, owner, page));
    EXPECT_EQ(count, 17);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_EQ(page.front().Value, "v11@example.org");
    EXPECT_EQ(page.back().Value, "v15@example.org");
}

TEST_F(ListsData, ReplacingAGlobalListKeepsTheGivenOrder) {
    ASSERT_TRUE(WriteList(Db(), {"b@example.org", "a@example.org"}, ListType::ReportAdded));
    ASSERT_TRUE(WriteList(Db(), {"z@example.org", "y@example.org", "x@example.org"}, ListType::ReportAdded));
    std::vector<ListEntryRecord> rows;
    ASSERT_TRUE(ReadList(Db(), 0, ListType::ReportAdded, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Int("select count(*) from lists where ownerid=0 and listtype=? and val='x@example.org' and "
                  "id > (select id from lists where ownerid=0 and listtype=? and val='z@example.org')",
                  StoredNumber(ListType::ReportAdded), StoredNumber(ListType::ReportAdded)),
              1);
    ASSERT_TRUE(WriteList(Db(), {}, ListType::ReportAdded));
    EXPECT_EQ(Rows(0, ListType::ReportAdded), 0);
}

TEST_F(ListsData, CacheValuesByListType) {
    const int64_t owner = FreeOwner();
    Add(owner, ListType::IpShield, "boss@example.org", "192.0.2.7");
    Add(owner, ListType::DomainBlackIp, "", "198.51.100.9");
    Add(owner, ListType::DomainBlackHost, "spam.example", "");

    struct Case {
        ListType type;
        const char* expected;
    } cases[] = {
        {ListType::IpShield, "boss@example.org,192.0.2.7"},
        {ListType::DomainBlackIp, "198.51.100.9"},
        {ListType::DomainBlackHost, "spam.example"},
    };
    for (const Case& c : cases) {
        ListCacheEntry entry;
        entry.rebuild = true;
        entry.values = {"stale"};
        EXPECT_TRUE(ReadListValues(Db(), c.type, owner, entry));
        EXPECT_FALSE(entry.rebuild);
        ASSERT_EQ(entry.values.size(), 1u) << StoredNumber(c.type);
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
        for (const Row& row : c.rows)
            rowIds.push_back(Add(id(row.owner), FromStoredNumber<ListType>(row.type), Expand(row.val, domain.Name)));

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
    EXPECT_FALSE(ReadListValues(closed, ListType::WhiteAddress, 0, cache));
    EXPECT_TRUE(cache.rebuild);
    EXPECT_EQ(cache.values, std::vector<std::string>{"kept@example.org"});
    int64_t count = 5;
    std::vector<ListEntryRecord> page;
    EXPECT_FALSE(ReadListPage(closed, ListType::WhiteAddress, 1, 0, count, 0, page));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(WriteListEntry(closed, entry, 1));
}

} // namespace
