// The blocklist pages on a real database: the shared host lists only for
// global administrators, hosts saved, switched and deleted, the URI cache
// read again after every change, and a failed host write reported.
#include "services/XMLDataClass.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/screendata/Blocklists.h"
#include "screening/rules/SystemRules.h"
#include "screening/dns/UriBlocklists.h"
#include "webpages/BlocklistHostPages.h"

namespace {

using namespace settingstest;

// Hosts are changed through the pages and read back in two ways: DnsHosts and UriHosts read the
// tables, CachedHostNames asks the URI cache. The cache is one object for the whole process, so it
// has to be emptied around each test.
class BlocklistHostPagesTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A skip or fatal failure in the base's SetUp does not end this method by itself.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(GlobalSettings("DNSBlacklistOptions").Load(&db_, "DNSBlacklistOptions"));
        // The hosts a new database comes with are not this test's.
        Exec("delete from dnsblhosts");
        Exec("delete from uriblocklists");
        // Must follow the deletes, so that the next read fills the cache from the emptied table
        // and not with hosts of an earlier test.
        CURIBlacklistCache::Instance().Invalidate();
        // The pages get the same instance the tests read, otherwise a change made by a page could
        // not show up in CachedHostNames.
        services_.uriBlocklists = &CURIBlacklistCache::Instance();
    }
    void TearDown() override {
        // Emptied before the base class cleans up, so no rows of this test's database are left for
        // the next one.
        CURIBlacklistCache::Instance().Invalidate();
        SettingsPageTest::TearDown();
    }
    static std::string DnsHostBody(const std::string& host, const std::string& message) {
        return "<root><Enabled>1</Enabled><Host>" + Escape(host) + "</Host><Message>" + Escape(message) +
               "</Message></root>";
    }
    // Score 4.5 and bitmask 2 are fixed here and expected again in the cache test, so both places
    // must change together.
    static std::string UriHostBody(const std::string& name, const std::string& host) {
        return "<root><Enabled>1</Enabled><Name>" + Escape(name) + "</Name><Host>" + Escape(host) +
               "</Host><Score>4.5</Score><Bitmask>2</Bitmask><ResolveIP>0</ResolveIP></root>";
    }
    std::vector<DnsBlocklistRecord> DnsHosts() {
        std::vector<DnsBlocklistRecord> list;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed read the list is returned as it stands.
        EXPECT_TRUE(ReadDNSBlacklists(db_, list));
        return list;
    }
    std::vector<UriBlocklistRecord> UriHosts() {
        std::vector<UriBlocklistRecord> list;
        EXPECT_TRUE(ReadURIBlacklists(db_, list));
        return list;
    }
    // The difference from UriHosts is the point: if a page wrote the table but left the cache
    // alone, only this list would be out of date.
    std::vector<std::string> CachedHostNames() {
        std::vector<UriBlocklistRecord> rows;
        EXPECT_TRUE(CURIBlacklistCache::Instance().GetHosts(db_, rows));
        std::vector<std::string> names;
        for (const auto& r : rows) names.push_back(r.Host);
        return names;
    }
};

// One real host is stored first, so that a delete or a switch that slipped past the rights check
// would have something to change.
TEST_F(BlocklistHostPagesTest, HostViewsAndListsNeedAGlobalAdministrator) {
    ASSERT_TRUE(Call(Caller::Global, "view=dnsbl_host", DnsHostBody("bl.example.test", "listed")).error.empty());
    const int64_t id = DnsHosts().at(0).id;
    const SettingsRows settings = ReadSettingsRows();
    const struct {
        const char* query;
        bool post;
    } hostRequests[] = {
        {"view=dnsbl_host", false},
        {"view=dnsbl_host", true},
        {"view=dnsbl&List=1", false},
        {"view=dnsbl&List=1&Action=Delete&Selected=", false},
        {"view=dnsbl_host&Action=Enable&enabled=0&id=", true},
        {"view=uribl_host", false},
        {"view=uribl_host", true},
        {"view=uribl&List=1", false},
        {"view=uribl&List=1&Action=Delete&Selected=", false},
    };
    for (const Caller caller : {Caller::AdminA, Caller::User}) {
        for (const auto& r : hostRequests) {
            std::string query = r.query;
            // A query that ends in "=" lacks its id: with id 7, "Selected=" becomes "Selected=7".
            // "List=1" ends in a digit and is left alone.
            if (query.back() == '=') query += std::to_string(id);
            // Posting requests get a complete, valid body for their kind of host, so they can only
            // fail for lack of rights.
            const std::string body = !r.post                                    ? std::string()
                                     : query.find("uribl") != std::string::npos ? UriHostBody("n", "evil.test")
                                                                                : DnsHostBody("evil.test", "m");
            EXPECT_TRUE(Call(caller, query, body).denied) << query;
        }
    }
    ASSERT_EQ(DnsHosts().size(), 1u);
    // The host kept its flag, so the refused "enabled=0" had no effect.
    EXPECT_EQ(DnsHosts()[0].isenabled, 1);
    EXPECT_TRUE(UriHosts().empty());
    EXPECT_EQ(ReadSettingsRows(), settings);
    // The settings half stays open to the domain's administrator, without
    // the hosts.
    const Outcome own = Call(Caller::AdminA, "view=dnsbl");
    ASSERT_TRUE(own.error.empty()) << own.error;
    EXPECT_EQ(own.xml.find("bl.example.test"), std::string::npos);
    EXPECT_TRUE(
        Call(Caller::AdminA, "view=dnsbl", PostBody({{"DNSBlacklist", "FailScore", "7.0"}}, alpha_.id)).error.empty());
    // The additional parentheses keep the commas inside the braces from being taken as separate
    // macro arguments. A missing key would give an empty value here and fail the comparison.
    EXPECT_EQ((ReadSettingsRows()[{alpha_.id, "DNSBlacklist", "FailScore"}]), "7.0");
    EXPECT_NE(Call(Caller::Global, "view=dnsbl").xml.find("bl.example.test"), std::string::npos);
}

// The steps build on each other: the ids read once after the inserts are used for replacing,
// switching and deleting, and the host counts carry over from step to step.
TEST_F(BlocklistHostPagesTest, HostsAreInsertedReplacedSwitchedAndDeletedBySelection) {
    for (const char* host : {"a.test", "b.test", "c.test", "d.test"})
        ASSERT_TRUE(Call(Caller::Global, "view=dnsbl_host", DnsHostBody(host, "m")).error.empty());
    std::vector<DnsBlocklistRecord> hosts = DnsHosts();
    // Fatal, because the elements up to hosts[3] are used below.
    ASSERT_EQ(hosts.size(), 4u);
    // With an id the row is replaced.
    ASSERT_TRUE(
        Call(Caller::Global, "view=dnsbl_host&id=" + std::to_string(hosts[0].id), DnsHostBody("a2.test", "changed"))
            .error.empty());
    EXPECT_EQ(DnsHosts().size(), 4u);
    EXPECT_EQ(DnsHosts()[0].Host, "a2.test");
    ASSERT_TRUE(
        Call(Caller::Global, "view=dnsbl_host&Action=Enable&enabled=0&id=" + std::to_string(hosts[1].id), "<root/>")
            .error.empty());
    EXPECT_EQ(DnsHosts()[1].isenabled, 0);

    // The deletes add up. An empty selection leaves all 4; the quoted ids of the first and third
    // host leave "b.test" and "d.test"; "x" is no number and 999999 no host, so 2 remain without
    // an error.
    const struct {
        std::string selected;
        size_t left;
    } deletes[] = {
        {"", 4}, {"\"" + std::to_string(hosts[0].id) + "\"," + std::to_string(hosts[2].id), 2}, {"x,999999", 2}};
    for (const auto& d : deletes) {
        const Outcome o = Call(Caller::Global, "view=dnsbl&List=1&Action=Delete&Selected=" + d.selected);
        ASSERT_TRUE(o.error.empty()) << o.error;
        EXPECT_EQ(DnsHosts().size(), d.left) << d.selected;
        // The list is written in any case.
        EXPECT_NE(o.xml.find("d.test"), std::string::npos);
    }
    // A GET that deletes needs the session's token.
    const Outcome noToken =
        Call(Caller::Global, "view=dnsbl&List=1&Action=Delete&Selected=" + std::to_string(hosts[3].id), {}, false);
    EXPECT_TRUE(noToken.forbidden);
    EXPECT_EQ(DnsHosts().size(), 2u);
}

TEST(BlocklistSelection, IdsAreSplitAtCommasOutsideQuotes) {
    // Quotes hold an item together: "3,5" in quotes is one item and no number, so only the 7 after
    // it is kept. Items that are no number, such as "x" or the empty one after the last comma, are
    // dropped and do not end the parsing. The last case is the largest 64-bit value.
    const struct {
        const char* text;
        std::vector<int64_t> ids;
    } cases[] = {{"3,5,7", {3, 5, 7}},
                 {"", {}},
                 {"\"3\",\"5\"", {3, 5}},
                 {"\"3,5\",7", {7}},
                 {"x,4,", {4}},
                 {" 8 , 9", {8, 9}},
                 {"9223372036854775807", {9223372036854775807LL}}};
    for (const auto& c : cases) EXPECT_EQ(ParseSelectedIds(c.text), c.ids) << c.text;
}

TEST_F(BlocklistHostPagesTest, EveryUriHostChangeReachesTheCache) {
    // This read also fills the cache with an empty list, so the next one can only find the new
    // host if the page had the cache read again.
    EXPECT_TRUE(CachedHostNames().empty());
    ASSERT_TRUE(Call(Caller::Global, "view=uribl_host", UriHostBody("One", "one.uribl.test")).error.empty());
    EXPECT_EQ(CachedHostNames(), std::vector<std::string>{"one.uribl.test"});
    const UriBlocklistRecord stored = UriHosts().at(0);
    EXPECT_FLOAT_EQ(stored.score, 4.5f);
    EXPECT_EQ(stored.bitmask, 2);
    ASSERT_TRUE(Call(Caller::Global, "view=uribl_host&id=" + std::to_string(stored.id), UriHostBody("One", "two.test"))
                    .error.empty());
    // Exactly one name: the row was replaced under its id, and the old host is gone from the cache
    // too.
    EXPECT_EQ(CachedHostNames(), std::vector<std::string>{"two.test"});
    ASSERT_TRUE(
        Call(Caller::Global, "view=uribl_host&Action=Enable&enabled=0&id=" + std::to_string(stored.id), "<root/>")
            .error.empty());
    // A host that is switched off stays in the cached list with isenabled 0, so whoever uses
    // GetHosts has to look at the flag.
    std::vector<UriBlocklistRecord> rows;
    ASSERT_TRUE(CURIBlacklistCache::Instance().GetHosts(db_, rows));
    EXPECT_EQ(rows.at(0).isenabled, 0);
    const Outcome list = Call(Caller::Global, "view=uribl&List=1");
    EXPECT_NE(list.xml.find("two.test"), std::string::npos);
    ASSERT_TRUE(
        Call(Caller::Global, "view=uribl&List=1&Action=Delete&Selected=" + std::to_string(stored.id)).error.empty());
    EXPECT_TRUE(CachedHostNames().empty());
}

TEST_F(BlocklistHostPagesTest, AFailedHostWriteIsReportedForBothLists) {
    // The exception has to exist before the triggers that raise it. They fire on insert and
    // update, so the database itself refuses the write while reading still works.
    Exec("create exception qm_test_refused 'refused by the test'");
    Exec("create trigger qm_test_dnsbl for dnsblhosts before insert or update as begin exception qm_test_refused; end");
    Exec(
        "create trigger qm_test_uribl for uriblocklists before insert or update as begin exception qm_test_refused; "
        "end");
    const Outcome dns = Call(Caller::Global, "view=dnsbl_host", DnsHostBody("bl.test", "m"));
    EXPECT_EQ(dns.error, "The block list host could not be saved");
    const Outcome uri = Call(Caller::Global, "view=uribl_host", UriHostBody("n", "u.test"));
    EXPECT_EQ(uri.error, "The block list host could not be saved");
    // SetUp emptied both tables, so any row here would come from a write that was reported as
    // failed.
    EXPECT_TRUE(DnsHosts().empty());
    EXPECT_TRUE(UriHosts().empty());
}

// The posted FailScore of 9.0 is replaced by the fixed word "uribl", while Enable is stored as
// posted.
TEST_F(BlocklistHostPagesTest, UriblStoresItsScoreTagWhateverIsPosted) {
    ASSERT_TRUE(Call(Caller::AdminA, "view=uribl",
                     PostBody({{"URIBL", "FailScore", "9.0"}, {"URIBL", "Enable", "NO"}}, alpha_.id))
                    .error.empty());
    SettingsRows rows = ReadSettingsRows();
    EXPECT_EQ((rows[{alpha_.id, "URIBL", "FailScore"}]), "uribl");
    EXPECT_EQ((rows[{alpha_.id, "URIBL", "Enable"}]), "NO");
    // The domain now has values of its own, which the page marks as a deviation until the reset
    // below removes them.
    EXPECT_NE(Call(Caller::AdminA, "view=uribl").xml.find("<Deviates>YES</Deviates>"), std::string::npos);
    ASSERT_TRUE(Call(Caller::AdminA, "view=uribl&resetDomainDeviation=" + std::to_string(alpha_.id)).error.empty());
    rows = ReadSettingsRows();
    // Looked up with count, because the index operator would add the missing key.
    EXPECT_EQ(rows.count({alpha_.id, "URIBL", "Enable"}), 0u);
    // The reset must also leave no filter row of this rule for the domain, not just remove its
    // settings.
    for (const auto& [id, row] : ReadFilterRows()) EXPECT_FALSE(row.owner == alpha_.id && row.editor == RuleURIBL);
}

} // namespace
