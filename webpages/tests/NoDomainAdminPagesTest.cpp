// A gateway without any domain, run by an external global administrator:
// his session loads, and the signing, blocklist, spam-daemon and
// certification pages give him the global options of domain 0 while
// refusing what only a domain may hold (selectors; the domain's signing).
#include "services/XMLDataClass.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/screendata/Blocklists.h"
#include "database/screendata/Selectors.h"
#include "screening/dns/UriBlocklists.h"
#include "services/SessionMap.h"

namespace {

using namespace settingstest;

// The tests share this fixture: SetUp puts one known selector row at domain 0 and empties the URI
// blocklist table, the tests send page requests through Call, and BatvRows and Stored read the
// database directly to see what a request really left there.
class NoDomainAdminPagesTest : public SettingsPageTest {
protected:
    void SetUp() override {
        // Set ahead of the base SetUp, so that the choice is already in place when the base
        // prepares its world.
        withoutDomains_ = true;
        SettingsPageTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to
        // be asked for here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(GlobalSettings("DNSBlacklistOptions").Load(&db_, "DNSBlacklistOptions"));
        // The BATV keys: domain 0's selector rows.
        DkimSelectorRecord batv;
        batv.Name = "batv-key";
        batv.PrivateKey = "batv private";
        batv.PublicKey = "batv public";
        ASSERT_TRUE(WriteSelector(db_, batv));
        // The cache is one instance for the whole process and may still hold hosts of an earlier
        // test. Emptying the table alone would not be enough, so the cache is invalidated after
        // the delete and reads the empty table when next asked.
        Exec("delete from uriblocklists");
        CURIBlacklistCache::Instance().Invalidate();
        // The pages get the same instance that the blocklist test asks directly, so a host saved
        // through a page can be checked in the cache.
        services_.uriBlocklists = &CURIBlacklistCache::Instance();
    }
    void TearDown() override {
        CURIBlacklistCache::Instance().Invalidate();
        // The signing test posts a KeyBitSize of 2048; the value is put back to 1024 so that it
        // does not carry over to a later test.
        GlobalSettings("DKDKIM").SetString("KeyBitSize", "1024");
        SettingsPageTest::TearDown();
    }
    std::vector<DkimSelectorRecord> BatvRows() {
        std::vector<DkimSelectorRecord> list;
        EXPECT_TRUE(GetSelectorsForDomin(db_, list, 0, true));
        return list;
    }
    // Reads the settings rows anew at each call, so it shows what is stored now and not what a
    // page holds in memory. A missing row and a row with an empty value both give an empty text.
    std::string Stored(const char* section, const char* name) {
        const SettingsRows rows = ReadSettingsRows();
        const auto found = rows.find({0, section, name});
        return found == rows.end() ? "" : found->second;
    }
};

TEST_F(NoDomainAdminPagesTest, TheExternalGlobalAdministratorsSessionLoads) {
    ASSERT_EQ(Int("select count(*) from domains"), 0);
    UserSession session;
    // Only the user's id is given; the rights, the domain and the address checked below have to
    // come from Load.
    session.userId = global_;
    session.Load(db_);
    EXPECT_FALSE(session.invalid);
    EXPECT_TRUE(session.isGlobalAdmin);
    EXPECT_TRUE(session.isExternalAdmin);
    EXPECT_EQ(session.domainId, 0);
    EXPECT_EQ(session.email, "root@outside.example");
}

TEST_F(NoDomainAdminPagesTest, SigningShowsAndSavesTheOptionsOfZeroButRefusesEverySelectorRequest) {
    const Outcome shown = Call(Caller::Global, "view=sign_messages");
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    // The row written in SetUp does exist at domain 0, so its absence from the answer shows that
    // the page holds it back.
    EXPECT_EQ(shown.xml.find("batv"), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("KeyBitSize"), std::string::npos);

    // One post carries a value the page must turn down and one it must keep. The save as a whole
    // reports no error, so only the stored rows tell the two apart.
    const Outcome saved = Call(Caller::Global, "view=sign_messages",
                               PostBody({{"Signing", "SignDKIM", "YES"}, {"DKDKIM", "KeyBitSize", "2048"}}, 0));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    // No selector of its own to sign with: signing stays off at 0.
    EXPECT_EQ(Stored("Signing", "SignDKIM"), "NO");
    EXPECT_EQ(Stored("DKDKIM", "KeyBitSize"), "2048");

    const std::vector<DkimSelectorRecord> before = BatvRows();
    // The expected refusal is looked up by its number in the language texts, so a new wording of
    // text 2750 does not break the comparison.
    const std::string refused = CLanguageStrings::Instance().GetString("en", 2750);
    const struct {
        const char* query;
        bool post;
    } selectorRequests[] = {
        {"view=sign_selector", true},
        {"view=sign_selector&Action=Delete&selector=batv-key", true},
        {"view=sign_view_key&Selector=batv-key", false},
        {"view=sign_view_key&domain=0&Selector=batv-key", false},
    };
    // Each request names the existing key, in its query, in its body or in both, so a refusal
    // cannot come from a selector that is merely unknown. The second check makes sure the refusal
    // does not give away the key's name or contents.
    for (const auto& r : selectorRequests) {
        const Outcome o = Call(Caller::Global, r.query, r.post ? PostBody({}, 0, "<val>batv-key</val>") : "");
        EXPECT_EQ(o.error, refused) << r.query;
        EXPECT_EQ(o.xml.find("batv"), std::string::npos) << r.query;
    }
    const std::vector<DkimSelectorRecord> after = BatvRows();
    // Fatal on purpose: the lines below index the first row, which a deletion would have taken
    // away.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].Name, "batv-key");
    EXPECT_EQ(after[0].PrivateKey, before[0].PrivateKey);
}

TEST_F(NoDomainAdminPagesTest, BlocklistSettingsAndTheSharedHostListsStayOpen) {
    ASSERT_TRUE(Call(Caller::Global, "view=dnsbl", PostBody({{"DNSBlacklist", "FailScore", "7.0"}}, 0)).error.empty());
    EXPECT_EQ(Stored("DNSBlacklist", "FailScore"), "7.0");
    ASSERT_TRUE(Call(Caller::Global, "view=uribl", PostBody({{"URIBL", "Enable", "NO"}}, 0)).error.empty());
    EXPECT_EQ(Stored("URIBL", "Enable"), "NO");
    // A reset of domain 0 deletes nothing: its rows are the global values.
    ASSERT_TRUE(Call(Caller::Global, "view=dnsbl&resetDomainDeviation=0").error.empty());
    EXPECT_EQ(Stored("DNSBlacklist", "FailScore"), "7.0");

    ASSERT_TRUE(Call(Caller::Global, "view=uribl_host",
                     "<root><Enabled>1</Enabled><Name>n</Name><Host>multi.uribl.test</Host><Score>4.5</Score>"
                     "<Bitmask>2</Bitmask><ResolveIP>0</ResolveIP></root>")
                    .error.empty());
    std::vector<UriBlocklistRecord> cached;
    ASSERT_TRUE(CURIBlacklistCache::Instance().GetHosts(db_, cached));
    // SetUp emptied the table, so the host just posted must be the only one. The count also fails
    // if the cache still answers from before the save.
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].Host, "multi.uribl.test");
    const Outcome list = Call(Caller::Global, "view=uribl&List=1");
    ASSERT_TRUE(list.error.empty()) << list.error;
    EXPECT_NE(list.xml.find("multi.uribl.test"), std::string::npos);
}

TEST_F(NoDomainAdminPagesTest, SpamDaemonOptionsAreTheGlobalOnes) {
    const Outcome saved = Call(Caller::Global, "view=spamd",
                               PostBody({{"SpamD", "RejectionScore", "15.0"}, {"SpamDConfig", "OnError", "1"}}, 0));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    EXPECT_EQ(Stored("SpamD", "RejectionScore"), "15.0");
    EXPECT_EQ(Stored("SpamDConfig", "OnError"), "1");
    const Outcome shown = Call(Caller::Global, "view=spamd");
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    EXPECT_NE(shown.xml.find("RejectionScore"), std::string::npos);
    // Domain 0 holds the global values themselves, so there is nothing it could deviate from, even
    // after the save above.
    EXPECT_EQ(shown.xml.find("<Deviates>"), std::string::npos);
}

TEST_F(NoDomainAdminPagesTest, CertificationSavesItsOwnSectionButNoSigningAtZero) {
    const Outcome saved =
        Call(Caller::Global, "view=vbr", PostBody({{"VBR", "VBRVerify", "YES"}, {"Signing", "SignDKIM", "YES"}}, 0));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    EXPECT_EQ(Stored("VBR", "VBRVerify"), "YES");
    // Compared with YES and not with NO, because either outcome is right: a row that says NO, or
    // no row at all, for which Stored gives an empty text.
    EXPECT_NE(Stored("Signing", "SignDKIM"), "YES");
    const Outcome shown = Call(Caller::Global, "view=vbr");
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    EXPECT_NE(shown.xml.find("VBRVerify"), std::string::npos);

    // Without a scanner the outbreak page says so and saves nothing.
    const SettingsRows rows = ReadSettingsRows();
    const Outcome outbreak =
        Call(Caller::Global, "view=outbreak_protection", PostBody({{"OutbreakProtectionSpam", "FailScore", "9.0"}}, 0));
    ASSERT_TRUE(outbreak.error.empty()) << outbreak.error;
    EXPECT_NE(outbreak.xml.find("<OutbreakProtectionInstalled>0"), std::string::npos) << outbreak.xml;
    // The whole set of rows is compared with the one read before the post, so a value written to
    // another section or domain would show up as well.
    EXPECT_EQ(ReadSettingsRows(), rows);
}

} // namespace
