#include "database/connection/SettingsRows.h"
#include "database/connection/RecordsDb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "database/schema/tests/DbFixture.h"

namespace {

class SettingsRowsTest : public dbtest::FreshDatabaseTest {
protected:
    int64_t Row(int64_t owner, const char* section, const char* name, const char* value) {
        int64_t id = InsertSetting(db_, owner, section, name, value);
        EXPECT_NE(id, 0);
        return id;
    }
    void SetUp() override {
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped()) return;
        Exec("delete from settings where section in ('T','U')");
        globalA = Row(0, "T", "A", "global-a");
        globalB = Row(0, "T", "B", "global-b");
        domainA = Row(5, "T", "A", "domain-a");
        domainC = Row(5, "T", "C", "domain-c");
        Row(6, "T", "B", "other-domain-b");
    }
    int64_t globalA = 0, globalB = 0, domainA = 0, domainC = 0;
};

TEST_F(SettingsRowsTest, SectionsOfAnOwnerWithAndWithoutTheGlobalRows) {
    struct Case {
        int64_t owner;
        bool includeGlobal;
        std::vector<std::tuple<const char*, const char*, int64_t*>> expected;
    };
    const Case cases[] = {
        {5, true, {{"A", "domain-a", &domainA}, {"B", "global-b", &globalB}, {"C", "domain-c", &domainC}}},
        {5, false, {{"A", "domain-a", &domainA}, {"C", "domain-c", &domainC}}},
        {0, false, {{"A", "global-a", &globalA}, {"B", "global-b", &globalB}}},
        {0, true, {{"A", "global-a", &globalA}, {"B", "global-b", &globalB}}},
        {7, false, {}},
        {7, true, {{"A", "global-a", &globalA}, {"B", "global-b", &globalB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.owner << " global " << c.includeGlobal);
        SettingValueMap map;
        EXPECT_EQ(ReadSectionSettings("T", map, db_, c.owner, c.includeGlobal), c.expected.size());
        ASSERT_EQ(map.size(), c.expected.size());
        for (const auto& [name, value, id] : c.expected) {
            EXPECT_EQ(map.at(name).value, value) << name;
            EXPECT_EQ(map.at(name).id, *id) << name;
        }
    }
    // Entries the caller put in before keep their value against global rows.
    SettingValueMap preset{{"B", {0, "mine"}}};
    ReadSectionSettings("T", preset, db_, 0, true);
    EXPECT_EQ(preset.at("B").value, "mine");
}

TEST_F(SettingsRowsTest, UserSectionsFallBackToTheDomainThenTheGlobalRows) {
    Exec("insert into domains (id, name, authpwd) values (5, 'five.example', '')");
    Exec(
        "insert into users (id, mailbox, realname, comments, pwd, isenabled, isvalid) "
        "values (40, 'u', 'U', '', '', 1, 1)");
    Exec("insert into domainusers (domainid, userid) values (5, 40)");
    Exec(
        "insert into users (id, mailbox, realname, comments, pwd, isenabled, isvalid) "
        "values (41, 'w', 'W', '', '', 1, 1)");
    int64_t own = InsertUserSetting(db_, 40, "T", "C", "user-c");
    ASSERT_NE(own, 0);

    struct Case {
        int64_t user;
        bool fallBack;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {40, false, {{"C", "user-c"}}},
        {40, true, {{"A", "domain-a"}, {"B", "global-b"}, {"C", "user-c"}}},
        {41, true, {{"A", "global-a"}, {"B", "global-b"}}}, // in no domain: the global rows
        {41, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "user " << c.user << " fall-back " << c.fallBack);
        SettingValueMap map;
        EXPECT_EQ(ReadUserSectionSettings("T", map, db_, c.user, c.fallBack), c.expected.size());
        ASSERT_EQ(map.size(), c.expected.size());
        for (const auto& [name, value] : c.expected) EXPECT_EQ(map.at(name).value, value) << name;
    }
    SettingValueMap map;
    ReadUserSectionSettings("T", map, db_, 40, true);
    EXPECT_EQ(map.at("C").id, own);
    EXPECT_EQ(map.at("A").id, domainA);
}

// One value: the owner's row, else the global one, else the default; a
// change committed meanwhile is read at once, as on a transaction of its own.
TEST_F(SettingsRowsTest, SingleValuesOfAnOwnerFallBackToTheGlobalRow) {
    Row(5, "T", "Flag", "Yes");
    Row(0, "T", "Count", "12");
    Row(5, "T", "Count", "");
    struct Case {
        int64_t owner;
        const char* name;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {5, "A", true, "domain-a"}, {5, "B", true, "global-b"}, {7, "A", true, "global-a"},
        {0, "C", false, ""},        {5, "Z", false, ""},
    };
    const size_t statements = db_.Statements().Size();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.owner << " " << c.name);
        std::string value;
        EXPECT_EQ(ReadSettingValue(db_, c.owner, "T", c.name, value), c.found);
        EXPECT_EQ(value, c.value);
    }
    // Read on the connection's look-up transaction, its statement prepared once.
    EXPECT_EQ(db_.Statements().Size(), statements + 1);
    EXPECT_GE(db_.Lookups().Uses(), int(std::size(cases)));
    EXPECT_TRUE(ReadSettingBool(db_, 5, "T", "Flag", false));
    EXPECT_FALSE(ReadSettingBool(db_, 6, "T", "Flag", false));
    EXPECT_TRUE(ReadSettingBool(db_, 6, "T", "Flag", true));
    // An empty value of the owner's stands, and reads as the default.
    EXPECT_EQ(ReadSettingInt(db_, 5, "T", "Count", 3), 3);
    EXPECT_EQ(ReadSettingInt(db_, 6, "T", "Count", 3), 12);

    Exec("update settings set val='changed' where id=" + std::to_string(domainA));
    std::string value;
    EXPECT_TRUE(ReadSettingValue(db_, 5, "T", "A", value));
    EXPECT_EQ(value, "changed");

    CSmtpDB closed;
    EXPECT_TRUE(ReadSettingBool(closed, 5, "T", "Flag", true));
    EXPECT_FALSE(ReadSettingValue(closed, 5, "T", "A", value));
}

TEST_F(SettingsRowsTest, InsertAndUpdateSingleRows) {
    int64_t id = InsertSetting(db_, 0, "U", "Name", "v1");
    EXPECT_EQ(Text("select val from settings where id=" + std::to_string(id)), "v1");
    EXPECT_TRUE(UpdateSetting(db_, id, "it's \"quoted\""));
    EXPECT_EQ(Text("select val from settings where id=" + std::to_string(id)), "it's \"quoted\"");

    CSmtpDB closed;
    EXPECT_EQ(InsertSetting(closed, 0, "U", "X", "y"), 0);
    EXPECT_FALSE(UpdateSetting(closed, id, "y"));
}

TEST_F(SettingsRowsTest, DomainStyleFiles) {
    Exec("insert into domains (id, name, authpwd) values (5, 'five.example', '')");
    Exec("insert into domains (id, name, authpwd) values (6, 'six.example', '')");
    std::string binary("PNG\0\x01\xff", 6);
    EXPECT_FALSE(HasDomainStyle(db_, 5));
    ASSERT_TRUE(WriteDomainStyle(db_, 5, 1, "text/css", "body{}"));
    ASSERT_TRUE(WriteDomainStyle(db_, 5, 1, "text/css", "p{}"));
    ASSERT_TRUE(WriteDomainStyle(db_, 5, 2, "image/png", binary));
    EXPECT_TRUE(HasDomainStyle(db_, 5));
    EXPECT_EQ(Int("select count(*) from customdomainstyles where domainid=5 and file_type=1"), 1);

    std::string type, bytes;
    ASSERT_TRUE(ReadDomainStyle(db_, 5, 1, type, bytes));
    EXPECT_EQ(type, "text/css");
    EXPECT_EQ(bytes, "p{}");
    ASSERT_TRUE(ReadDomainStyle(db_, 5, 2, type, bytes));
    EXPECT_EQ(bytes, binary);

    // Without a file of its own a domain gets the global one, if any.
    EXPECT_FALSE(ReadDomainStyle(db_, 6, 0, type, bytes));
    ASSERT_TRUE(WriteDomainStyle(db_, 0, 0, "image/gif", "GIF89a"));
    ASSERT_TRUE(ReadDomainStyle(db_, 6, 0, type, bytes));
    EXPECT_EQ(type, "image/gif");
    EXPECT_EQ(bytes, "GIF89a");

    std::vector<StyledDomain> styled;
    ASSERT_TRUE(ReadStyledDomains(db_, styled));
    EXPECT_EQ(std::count_if(styled.begin(), styled.end(), [](auto& d) { return d.id == 5; }), 2);

    ASSERT_TRUE(DeleteDomainStyles(db_, 5));
    EXPECT_FALSE(HasDomainStyle(db_, 5));
}

TEST_F(SettingsRowsTest, LoadGlobalSettingsReadsEverySection) {
    Row(0, "qcase", "Language", "de");
    Row(0, "Qcase", "Language", "en");
    SettingsSectionMap sections;
    ASSERT_TRUE(LoadGlobalSettings(db_, sections));
    ASSERT_NE(FindSettingsSection(sections, "T"), nullptr);
    EXPECT_EQ(FindSettingsSection(sections, "T")->GetString("A"), "global-a");
    EXPECT_EQ(FindSettingsSection(sections, "qcase")->GetString("Language"), "de");
    EXPECT_EQ(FindSettingsSection(sections, "Qcase")->GetString("Language"), "en");
    // Domain rows are not global settings.
    EXPECT_EQ(FindSettingsSection(sections, "T")->GetString("C"), "");

    // The caller decides what a failed load means: nothing is reported.
    CSmtpDB closed;
    EXPECT_FALSE(LoadGlobalSettings(closed, sections));
    EXPECT_EQ(closed.LastError(), "");
}

} // namespace
