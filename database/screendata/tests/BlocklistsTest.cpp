// DNS and URI blocklists against the real server.
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Blocklists.h"

#include <algorithm>

namespace {

class BlocklistsData : public dbtest::SharedDatabaseTest {};

// Takes one row through insert, list, update, switch and delete. The list may hold other rows as
// well, so the test finds its own by the unique host.
TEST_F(BlocklistsData, DnsBlocklists) {
    const std::string host = Unique("zone") + ".example";
    DnsBlocklistRecord r;
    r.isenabled = 0;
    r.Host = host;
    r.Message = "Listed at " + host;
    ASSERT_TRUE(WriteDNSBlacklist(Db(), r));
    EXPECT_EQ(r.id, 0); // the caller learns the id by reading the list

    std::vector<DnsBlocklistRecord> list;
    ASSERT_TRUE(ReadDNSBlacklists(Db(), list));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.id < b.id; }));
    const auto it = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.Host == host; });
    ASSERT_NE(it, list.end());
    // The copy carries the id from the list, so the next write changes this row instead of
    // inserting a second one.
    DnsBlocklistRecord row = *it;
    EXPECT_EQ(row.isenabled, 0);

    row.Message = "changed";
    ASSERT_TRUE(WriteDNSBlacklist(Db(), row));
    // The switch is written after the whole row, which still had 0; reading back both the new
    // message and 1 shows that this call leaves the other fields alone.
    ASSERT_TRUE(WriteDNSBlacklistIsEnabled(Db(), row.id, true));
    DnsBlocklistRecord back;
    ASSERT_TRUE(ReadDNSBlacklist(Db(), back, row.id));
    EXPECT_EQ(back.Message, "changed");
    EXPECT_EQ(back.isenabled, 1);

    ASSERT_TRUE(DeleteDNSBlacklist(Db(), row.id));
    // A marker put in before the read shows that a read without a row leaves the record untouched.
    back.Host = "as it was";
    EXPECT_FALSE(ReadDNSBlacklist(Db(), back, row.id));
    EXPECT_EQ(back.Host, "as it was");
}

TEST_F(BlocklistsData, UriBlocklistsKeepNameAndHostApart) {
    const std::string host = Unique("uri") + ".example";
    UriBlocklistRecord r;
    r.resolveip = 1;
    r.bitmask = 6;
    // 2.5 and the later 4.0 have exact binary forms, so storing them as floating point cannot
    // shift the values compared.
    r.score = 2.5f;
    // Name and host differ, so columns swapped in either the write or the read would show up
    // below.
    r.Name = "Name of " + host;
    r.Host = host;
    ASSERT_TRUE(WriteURIBlacklist(Db(), r));
    std::vector<UriBlocklistRecord> list;
    ASSERT_TRUE(ReadURIBlacklists(Db(), list));
    const auto it = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.Host == host; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->Name, "Name of " + host);
    EXPECT_EQ(it->resolveip, 1);
    EXPECT_EQ(it->bitmask, 6);
    EXPECT_FLOAT_EQ(it->score, 2.5f);

    UriBlocklistRecord row = *it;
    row.score = 4.0f;
    ASSERT_TRUE(WriteURIBlacklist(Db(), row));
    ASSERT_TRUE(WriteURIBlacklistIsEnabled(Db(), row.id, false));
    UriBlocklistRecord back;
    ASSERT_TRUE(ReadURIBlacklist(Db(), back, row.id));
    EXPECT_FLOAT_EQ(back.score, 4.0f);
    EXPECT_EQ(back.isenabled, 0);

    ASSERT_TRUE(DeleteURIBlacklist(Db(), row.id));
    back.Name = "as it was";
    EXPECT_FALSE(ReadURIBlacklist(Db(), back, row.id));
    EXPECT_EQ(back.Name, "as it was");
}

} // namespace
