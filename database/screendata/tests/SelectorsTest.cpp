// The key pairs of table selectors (DKIM selectors, BATV keys) against the
// real server, and the private key kept off the pages.
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Selectors.h"
#include "foundation/xml/XmlDocument.h"

namespace {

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
    for (const char* name : {"mail", "alpha", "zulu"}) ASSERT_TRUE(WriteSelector(Db(), Selector(d.id, name)));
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

} // namespace
