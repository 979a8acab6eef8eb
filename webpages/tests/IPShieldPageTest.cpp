// The IP shield page on the real database: pairs saved by id, by equal
// domain and address, deleted; an address that is none refused; the
// settings save writing the built-in rule and marking both its stages.
#include "database/screendata/FilterScripts.h"
#include "database/screendata/Lists.h"
#include "screening/rules/SystemRules.h"
#include "webpages/IPShieldPage.h"
#include "webpages/tests/RulePagesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ipshieldpagetest {
namespace {

// Sends requests to the IP shield page as different callers and follows their effect in three
// places: the lists table, the XML the page answers with and the values the rules cache returns.
// SavePair and SaveSetting build the two kinds of post, and Pairs counts the stored rows directly
// by SQL. Names come from Unique, so rows left by other tests do not disturb the counts. The
// settings test depends on its order: a known start, cleared marks, then the save under test.
constexpr const char* kToken = pagetest::kRulePageToken;
using pagetest::Answer;
using pagetest::Caller;

// Helpers that put requests together as text: values go into the XML unescaped, so pass none that
// contain markup.
class IPShieldPageTest : public pagetest::RulePageTest {
protected:
    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return CallAs<CIPShielding>(caller, query, posted);
    }
    Answer SavePair(const std::string& domain, const std::string& ip, int64_t id = 0, const Caller* caller = nullptr) {
        // An id of 0 leaves the ipid element out, and the page then has to find an existing row by
        // equal domain and address. A null caller stands for the global administrator.
        return Call(caller ? *caller : Global(), "view=ip_shielding&POSTXML=1&Save=1",
                    "<root>" + (id ? "<ipid>" + std::to_string(id) + "</ipid>" : std::string()) + "<domainname>" +
                        domain + "</domainname><ip>" + ip + "</ip><comments>note</comments></root>");
    }
    Answer SaveSetting(const std::string& name, const std::string& value) {
        // Differs from SavePair by having no Save=1 in the query and by posting a setting element.
        return Call(Global(), "view=ip_shielding&POSTXML=1",
                    "<root><setting id=\"0\" domainid=\"0\"><Section>IpShield</Section><Name>" + name +
                        "</Name><Value>" + value + "</Value></setting></root>");
    }
    int64_t Pairs(const std::string& domain) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select count(*) from lists where listtype=7 and ownerid=0 and val=?");
        st.Set(1, domain);
        st.Execute();
        // Yields -1 when no row is fetched, which cannot be mistaken for a count of 0.
        return st.Fetch() ? st.GetInt64(1) : -1;
    }
};

TEST_F(IPShieldPageTest, PairsAreSavedByIdOrByEqualValuesAndDeleted) {
    // Mixed case on purpose: the page stores and lists the domain in lower case, so the checks
    // below look for the lowered name.
    const std::string domain = Unique("Shield") + ".Test";
    CStr lower(domain);
    lower.MakeLower();
    const Answer first = SavePair(domain, "127.0.0.9");
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(Pairs(lower.c_str()), 1);
    const pagetest::PageXml view(first.xml);
    // The id is taken from the answer to the save itself, which already has to show the new pair.
    const std::string id = view.One("/root/IPShieldDomains/Item[Domain='" + std::string(lower.c_str()) + "']/@id");
    ASSERT_FALSE(id.empty()) << first.xml;
    EXPECT_EQ(view.One("/root/IPShieldDomains/Item[@id='" + id + "']/IP"), "127.0.0.9");

    // The same domain and address again: that row, no second one.
    ASSERT_EQ(SavePair(domain, "127.0.0.9").error, "");
    EXPECT_EQ(Pairs(lower.c_str()), 1);
    // By its id: the row changes.
    const Answer changed = SavePair(domain, "10.0.0.0/8", std::stoll(id));
    ASSERT_EQ(changed.error, "");
    EXPECT_EQ(Pairs(lower.c_str()), 1);
    EXPECT_EQ(pagetest::PageXml(changed.xml).One("/root/IPShieldDomains/Item[@id='" + id + "']/IP"), "10.0.0.0/8");
    // The rules read their pairs as "domain,address" through this cache, so a save that changed
    // just the table would not reach them.
    const auto cached = rules_.GetListValues(Db(), ListType::IpShield, 0);
    EXPECT_NE(std::find(cached.begin(), cached.end(), std::string(lower.c_str()) + ",10.0.0.0/8"), cached.end());

    // Deleted: the view answered at once lacks it; without the token refused.
    EXPECT_EQ(Call(Global(), "view=ip_shielding&Delete=1&ip_id=" + id).status, 403);
    // The refused request must have left the row in place, or the deletion below would prove
    // nothing.
    EXPECT_EQ(Pairs(lower.c_str()), 1);
    const Answer deleted = Call(Global(), "view=ip_shielding&Delete=1&ip_id=" + id + "&QMToken=" + kToken);
    ASSERT_EQ(deleted.error, "");
    EXPECT_EQ(Pairs(lower.c_str()), 0);
    EXPECT_EQ(pagetest::PageXml(deleted.xml).Count("/root/IPShieldDomains/Item[@id='" + id + "']"), 0u);
    const auto after = rules_.GetListValues(Db(), ListType::IpShield, 0);
    // The deletion has to reach the cached values too, not just the table and the view.
    EXPECT_EQ(std::find(after.begin(), after.end(), std::string(lower.c_str()) + ",10.0.0.0/8"), after.end());
}

TEST_F(IPShieldPageTest, AnAddressThatIsNoneIsRefusedAndNothingStored) {
    struct Case {
        const char* ip;
        bool address;
    };
    // Accepted are a single address, a network with its prefix length and the patterns with * or
    // #. Refused are a length above 32, a slash without a length, a part above 255 and text behind
    // a valid address.
    const Case cases[] = {{"127.0.0.1", true},   {"10.0.0.0/8", true},    {"192.168.*", true},    {"10.0.0.#", true},
                          {"", false},           {"example.test", false}, {"10.0.0.0/33", false}, {"1.2.3.4/", false},
                          {"1.2.3.4; x", false}, {"999.1.1.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(CIPShielding::IsAddressPattern(c.ip), c.address);
    }
    // The letters given here are in lower case, the form in which domains are stored, so that a
    // pair saved by mistake would be counted.
    const std::string domain = Unique("noaddr") + ".test";
    const Answer refused = SavePair(domain, "not an address");
    // The message repeats the refused value, so the administrator sees which entry was meant.
    EXPECT_NE(refused.error.find("not an address is not an IP address"), std::string::npos) << refused.error;
    EXPECT_EQ(Pairs(domain), 0);
}

TEST_F(IPShieldPageTest, OnlyGlobalAdministratorsAndSettingsSaveMarksOldAndNewStage) {
    const Caller admin = AdminA();
    const std::string domain = Unique("refused") + ".test";
    // Saving and viewing are refused with the same text, and the count after the save shows that
    // the refusal comes before any write.
    EXPECT_EQ(SavePair(domain, "127.0.0.1", 0, &admin).error, pagetest::EnglishText(1141));
    EXPECT_EQ(Pairs(domain), 0);
    EXPECT_EQ(Call(admin, "view=ip_shielding").error, pagetest::EnglishText(1141));

    // Sets a known start, whatever value the database held: with NO the rule belongs to stage 4.
    ASSERT_EQ(SaveSetting("ExcludeLocal", "NO").error, "");
    EXPECT_EQ(GetSystemScriptEvent(Db(), 0, RuleIPShield), 4);
    // Both marks are cleared after the first save, which may have set them itself.
    ClearMark(4);
    ClearMark(5);
    const Answer saved = SaveSetting("ExcludeLocal", "YES");
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(GetSystemScriptEvent(Db(), 0, RuleIPShield), 5);
    // The rule moved from stage 4 to stage 5, so the old stage has to be rebuilt without it and
    // the new one with it.
    EXPECT_TRUE(rules_.IsStageDirty(4));
    EXPECT_TRUE(rules_.IsStageDirty(5));
    // The document answered to the save already carries the new value; no second request is needed
    // to see it.
    EXPECT_EQ(pagetest::PageXml(saved.xml).One("/root/Settings[@type='IpShield']/Setting[Name='ExcludeLocal']/Value"),
              "YES")
        << saved.xml;
    // Puts the setting back to NO, so the rule is left in stage 4.
    ASSERT_EQ(SaveSetting("ExcludeLocal", "NO").error, "");
}

} // namespace
} // namespace ipshieldpagetest
