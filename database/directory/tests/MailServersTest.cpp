// Mail servers and their ordered links against the real server.
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/schema/tests/RecordsTestDb.h"

namespace {

// Saves mail servers and checks the link rows that tie them to domains in order of preference.
// Links under domain 0 mark the default servers, so the Default flag of a server and its link
// there must change together. The tests build links through the public functions and then look at
// the table through Pref and Links, since the returned lists alone would not show a doubled or
// leftover row.
class MailServersData : public dbtest::SharedDatabaseTest {
protected:
    int64_t NewDomain() {
        DomainRecord d;
        d.Name = Unique("ms") + ".test";
        EXPECT_TRUE(WriteDomain(Db(), d, 0));
        return d.id;
    }
    int64_t NewServer(const std::string& name, int16_t isDefault = 0) {
        MailServerRecord r;
        r.Name = name;
        r.Server = name + ".host";
        r.Default = isDefault;
        // An id of 0 asks for a new server; the writer puts the new id into this variable.
        int64_t id = 0;
        EXPECT_TRUE(WriteMailServer(Db(), r, id)) << Db().LastError();
        return id;
    }
    int16_t Pref(int64_t domain, int64_t server) {
        return static_cast<int16_t>(
            Int("select preference from domainmailservers where domainid=? and mailserverid=?", domain, server));
    }
    int64_t Links(int64_t domain, int64_t server) {
        // A count tells a missing link (0) from a doubled one (2), which a plain lookup would not.
        return Int("select count(*) from domainmailservers where domainid=? and mailserverid=?", domain, server);
    }
};

TEST_F(MailServersData, WriteAndReadWithDefaultLink) {
    MailServerRecord r;
    r.Name = "Main";
    r.Server = "mx.test";
    r.requireauth = 1;
    r.AuthLogon = "relay";
    r.AuthPassword = "rpw";
    r.smtpport = 587;
    r.Default = 1;
    int64_t id = 0;
    ASSERT_TRUE(WriteMailServer(Db(), r, id));
    EXPECT_NE(id, 0);
    EXPECT_EQ(Links(0, id), 1);
    ASSERT_TRUE(WriteMailServer(Db(), r, id)); // still default: no second link
    EXPECT_EQ(Links(0, id), 1);

    MailServerRecord back;
    ASSERT_TRUE(ReadMailServer(Db(), back, id));
    EXPECT_EQ(back.Server, "mx.test");
    EXPECT_EQ(back.AuthPassword, "rpw");
    EXPECT_EQ(back.smtpport, 587);
    EXPECT_EQ(back.Default, 1);

    // Clearing the flag must remove the link under domain 0, not just change what is read back.
    r.Default = 0;
    ASSERT_TRUE(WriteMailServer(Db(), r, id));
    EXPECT_EQ(Links(0, id), 0);
    ASSERT_TRUE(ReadMailServer(Db(), back, id));
    EXPECT_EQ(back.Default, 0);

    // A password of 40 characters is refused whole, and the stored one stays as it was.
    r.AuthPassword = std::string(40, 'z');
    EXPECT_FALSE(WriteMailServer(Db(), r, id));
    ASSERT_TRUE(ReadMailServer(Db(), back, id));
    EXPECT_EQ(back.AuthPassword, "rpw");
}

TEST_F(MailServersData, PreferencesAcrossLinkFunctions) {
    const int64_t a = NewDomain();
    const int64_t b = NewDomain();
    const int64_t s1 = NewServer("s1"), s2 = NewServer("s2"), s3 = NewServer("s3");

    // Adding appends: 10, 20, 30; a second add changes nothing.
    ASSERT_TRUE(AddDomainForMailServer(Db(), a, s1));
    ASSERT_TRUE(AddDomainForMailServer(Db(), a, s2));
    ASSERT_TRUE(AddDomainForMailServer(Db(), a, s3));
    ASSERT_TRUE(AddDomainForMailServer(Db(), a, s2));
    EXPECT_EQ(Links(a, s2), 1);
    std::vector<MailServerRecord> list;
    ASSERT_TRUE(GetMailServersByDomainID(Db(), a, list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, s1);
    EXPECT_EQ(list[0].preference, 10);
    EXPECT_EQ(list[2].preference, 30);

    // The domain's order as given: 0, (skipped position), 20.
    ASSERT_TRUE(WriteDomainMailServers(Db(), b, {s3, 0, s1}));
    // The preference is ten times the place in the list. The 0 at place 1 stores no link but still
    // uses its place, so s1 at place 2 gets 20.
    EXPECT_EQ(Pref(b, s3), 0);
    EXPECT_EQ(Pref(b, s1), 20);
    EXPECT_EQ(Links(b, s2), 0);

    // Re-saving a server's domains keeps old places, new ones go last, the
    // default link stays.
    MailServerRecord def;
    def.Name = "def";
    def.Default = 1;
    int64_t sd = 0;
    ASSERT_TRUE(WriteMailServer(Db(), def, sd));
    ASSERT_TRUE(AddDomainForMailServer(Db(), a, sd));
    // The domain's highest preference was 30, so the added server goes to 40.
    EXPECT_EQ(Pref(a, sd), 40);
    ASSERT_TRUE(WriteMailServerDomains(Db(), sd, {a, b}));
    EXPECT_EQ(Pref(a, sd), 40);
    // The second domain ended at 20, so its new link gets 30, while the first domain's old link
    // keeps its 40.
    EXPECT_EQ(Pref(b, sd), 30);
    EXPECT_EQ(Links(0, sd), 1);
    // An empty list removes the server from its domains, but its default link is not one of them
    // and must survive.
    ASSERT_TRUE(WriteMailServerDomains(Db(), sd, {}));
    EXPECT_EQ(Links(a, sd) + Links(b, sd), 0);
    EXPECT_EQ(Links(0, sd), 1);

    ASSERT_TRUE(DeleteDomainForMailServer(Db(), a, s1));
    list.clear();
    ASSERT_TRUE(GetMailServersByDomainID(Db(), a, list));
    // The first domain had s1, s2 and s3 left after the save above, so s2 and s3 remain.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, s2);

    std::vector<DomainRecord> domains;
    ASSERT_TRUE(GetMailServerDomainList(Db(), s3, domains));
    EXPECT_EQ(domains.size(), 2u);

    int64_t total = 0;
    std::vector<MailServerRecord> page;
    ASSERT_TRUE(ReadMailServersPage(Db(), total, 10, 0, b, page));
    // The second domain holds s3 and s1 from its ordered save.
    EXPECT_EQ(total, 2);
    EXPECT_EQ(page.size(), 2u);

    // Removing a server takes its links along in both domains.
    ASSERT_TRUE(RemoveMailServer(Db(), s3));
    EXPECT_EQ(Links(a, s3) + Links(b, s3), 0);
}

TEST_F(MailServersData, DefaultServersGetIncreasingPreferences) {
    // Other tests may have left default servers behind, so the expected values start from the
    // present maximum. With none the first gets 10; with a maximum of 40 the two get 50 and 60.
    const int64_t before = Int("select coalesce(max(preference), 0) from domainmailservers where domainid=0");
    const int64_t d1 = NewServer("d1", 1);
    const int64_t d2 = NewServer("d2", 1);
    EXPECT_EQ(Pref(0, d1), before == 0 ? 10 : before + 10);
    EXPECT_EQ(Pref(0, d2), Pref(0, d1) + 10);
    std::vector<MailServerRecord> defaults;
    ASSERT_TRUE(GetMailServersByDomainID(Db(), 0, defaults));
    // Stops the test before back() is called on a list that could be empty.
    ASSERT_GE(defaults.size(), 2u);
    EXPECT_EQ(defaults.back().id, d2);
    EXPECT_EQ(defaults.back().Default, 1);
    int64_t total = 0;
    std::vector<MailServerRecord> page;
    // Paging domain 0 must count the same default servers as the list does.
    ASSERT_TRUE(ReadMailServersPage(Db(), total, 100, 0, 0, page));
    EXPECT_EQ(total, static_cast<int64_t>(defaults.size()));
}

} // namespace
