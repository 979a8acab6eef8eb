// DNS and URI blocklists and the key pairs of table selectors against the
// real server.
#include "database/Blocklists.h"
#include "database/Domains.h"
#include "database/Selectors.h"
#include "database/tests/RecordsTestDb.h"
#include "foundation/XmlDocument.h"

#include <algorithm>

namespace {

class BlocklistsData : public dbtest::SharedDatabaseTest {};

TEST_F(BlocklistsData, DnsBlocklists) {
    const std::string host = Unique("zone") + ".example";
    DnsBlocklistRecord r;
    r.isenabled = 0;
    r.Host = host;
    r.Message = "Listed at " + host;
    ASSERT_TRUE(WriteDNSBlacklist(Db(), r));
    EXPECT_EQ(r.id, 0);  // the caller learns the id by reading the list

    std::vector<DnsBlocklistRecord> list;
    ASSERT_TRUE(ReadDNSBlacklists(Db(), list));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.id < b.id; }));
    const auto it = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.Host == host; });
    ASSERT_NE(it, list.end());
    DnsBlocklistRecord row = *it;
    EXPECT_EQ(row.isenabled, 0);

    row.Message = "changed";
    ASSERT_TRUE(WriteDNSBlacklist(Db(), row));
    ASSERT_TRUE(WriteDNSBlacklistIsEnabled(Db(), row.id, true));
    DnsBlocklistRecord back;
    ASSERT_TRUE(ReadDNSBlacklist(Db(), back, row.id));
    EXPECT_EQ(back.Message, "changed");
    EXPECT_EQ(back.isenabled, 1);

    ASSERT_TRUE(DeleteDNSBlacklist(Db(), row.id));
    back.Host = "as it was";
    EXPECT_FALSE(ReadDNSBlacklist(Db(), back, row.id));
    EXPECT_EQ(back.Host, "as it was");
}

TEST_F(BlocklistsData, UriBlocklistsKeepNameAndHostApart) {
    const std::string host = Unique("uri") + ".example";
    UriBlocklistRecord r;
    r.resolveip = 1;
    r.bitmask = 6;
    r.score = 2.5f;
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

class SelectorsData : public dbtest::SharedDatabaseTest {
protected:
    DomainRecord NewDomain() {
        DomainRecord d;
        d.Name = Unique("dkim") + ".test";
        EXPECT_TRUE(WriteDomain(Db(), d, 0)) << Db().LastError();
        return d;
    }
    DkimSelectorRecord Selector(int64_t domain, const std::string& name) {
        DkimSelectorRecord r;
        r.domainid = domain;
        r.Name = name;
        r.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nprivate " + name + "\n-----END RSA PRIVATE KEY-----\n";
        r.PublicKey = "-----BEGIN PUBLIC KEY-----\npublic " + name + "\n-----END PUBLIC KEY-----\n";
        return r;
    }
};

TEST_F(SelectorsData, ListedByNameBothWays) {
    const DomainRecord d = NewDomain();
    for (const char* name : {"mail", "alpha", "zulu"})
        ASSERT_TRUE(WriteSelector(Db(), Selector(d.id, name)));
    std::vector<DkimSelectorRecord> up, down;
    ASSERT_TRUE(GetSelectorsForDomin(Db(), up, d.id, true));
    ASSERT_TRUE(GetSelectorsForDomin(Db(), down, d.id, false));
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up.front().Name, "alpha");
    EXPECT_EQ(down.front().Name, "zulu");
    EXPECT_EQ(up.front().PublicKey, Selector(d.id, "alpha").PublicKey);
    EXPECT_EQ(up.front().PrivateKey, Selector(d.id, "alpha").PrivateKey);
}

TEST_F(SelectorsData, ByNameFindAndDelete) {
    const DomainRecord d = NewDomain();
    ASSERT_TRUE(WriteSelector(Db(), Selector(d.id, "s1")));
    DkimSelectorRecord r;
    ASSERT_TRUE(ReadSelectorByName(Db(), r, "s1", d.Name));
    EXPECT_EQ(r.domainid, d.id);
    EXPECT_EQ(r.PrivateKey, Selector(d.id, "s1").PrivateKey);
    EXPECT_FALSE(ReadSelectorByName(Db(), r, "s1", "nobody.test"));
    EXPECT_TRUE(FindSelectorId(Db(), "s1", d.id));
    EXPECT_FALSE(FindSelectorId(Db(), "s1", d.id + 1));

    // Only a BATV key (domain 0) goes by id.
    EXPECT_TRUE(DeleteSelector(Db(), r.id));
    EXPECT_TRUE(FindSelectorId(Db(), "s1", d.id));
    EXPECT_TRUE(DeleteSelectorByName(Db(), "s1", d.id));
    EXPECT_FALSE(FindSelectorId(Db(), "s1", d.id));

    const std::string batv = Unique("batv");
    ASSERT_TRUE(WriteSelector(Db(), Selector(0, batv)));
    const int64_t batvId = Int("select id from selectors where domainid=0 and name='" + batv + "'");
    ASSERT_NE(batvId, 0);
    EXPECT_TRUE(DeleteSelector(Db(), batvId));
    EXPECT_FALSE(FindSelectorId(Db(), batv, 0));
}

TEST_F(SelectorsData, PrivateKeyNeverReachesThePageAndThePlaceholderKeepsIt) {
    const DomainRecord d = NewDomain();
    const DkimSelectorRecord original = Selector(d.id, "page");
    ASSERT_TRUE(WriteSelector(Db(), original));
    DkimSelectorRecord r;
    ASSERT_TRUE(ReadSelectorByName(Db(), r, "page", d.Name));

    CXmlDocument doc;
    WriteDkimSelectorXml(doc, r);
    const std::string xml = doc.GetDocumentText();
    EXPECT_EQ(xml.find("private page"), std::string::npos);
    EXPECT_NE(xml.find(std::string(kHiddenSecret)), std::string::npos);
    EXPECT_NE(xml.find("public page"), std::string::npos);

    // The page posts the placeholder back with a new public key.
    r.PrivateKey = std::string(kHiddenSecret);
    r.PublicKey = "new public";
    ASSERT_TRUE(WriteSelector(Db(), r));
    DkimSelectorRecord back;
    ASSERT_TRUE(ReadSelectorByName(Db(), back, "page", d.Name));
    EXPECT_EQ(back.PrivateKey, original.PrivateKey);
    EXPECT_EQ(back.PublicKey, "new public");

    DkimSelectorRecord fresh = Selector(d.id, "placeholder");
    fresh.PrivateKey = std::string(kHiddenSecret);
    EXPECT_FALSE(WriteSelector(Db(), fresh));
    EXPECT_FALSE(FindSelectorId(Db(), "placeholder", d.id));
}

}  // namespace
