/*
 * Pins down how stored text reads as truth values and numbers, when setters report a change, and
 * how names and sections are told apart. Tables of cases drive the two reading tests; the others
 * build a section or a map of sections in memory and look at it through the getters.
 */
#include "foundation/config/Settings.h"

#include <gtest/gtest.h>

namespace {

CSettings With(std::string_view name, std::string_view value) {
    CSettings s;
    s.SetString(name, value);
    return s;
}

struct BoolCase {
    const char* value;
    bool expected;
};

TEST(SettingsTest, GetBoolIsTrueOnlyForLeadingYOr1) {
    const BoolCase cases[] = {
        {"yes", true}, {"Y", true},  {"1", true}, {"10", true},    {"YES", true},
        {"No", false}, {"0", false}, {"", false}, {"true", false}, {" Yes", false},
    };
    for (const auto& c : cases) {
        CSettings s = With("B", c.value);
        // The default is the opposite of the expected answer, so a getter that fell back to it
        // would fail.
        EXPECT_EQ(s.GetBool("B", !c.expected), c.expected) << '"' << c.value << '"';
        // GetFlag makes only 0 or 1 from a stored text, so 7 can come only from the default.
        EXPECT_EQ(s.GetFlag("B", 7), c.expected ? 1 : 0) << '"' << c.value << '"';
    }
    CSettings empty;
    EXPECT_TRUE(empty.GetBool("B", true));
    EXPECT_FALSE(empty.GetBool("B", false));
    EXPECT_EQ(empty.GetFlag("B", 7), 7);
}

struct IntCase {
    const char* value;
    int expected;
};

TEST(SettingsTest, GetIntReadsLeadingDecimalNumber) {
    // The last two go past the int range and are clamped to its ends.
    const IntCase cases[] = {
        {"42abc", 42},
        {"abc", 0},
        {" -7", -7},
        {"+5", 5},
        {"", 0},
        {"-", 0},
        {"\t12", 12},
        {"99999999999999", 2147483647},
        {"-99999999999999", -2147483647 - 1},
    };
    // 99 is expected in no case, so it would betray the default: "abc" and "" must read as 0
    // because the name is there.
    for (const auto& c : cases) EXPECT_EQ(With("N", c.value).GetInt("N", 99), c.expected) << '"' << c.value << '"';
    EXPECT_EQ(CSettings().GetInt("N", 99), 99);
}

TEST(SettingsTest, GetStringAndLookup) {
    CSettings s = With("A", "value");
    EXPECT_EQ(s.GetString("A"), "value");
    EXPECT_EQ(s.GetString("a"), ""); // exact bytes
    std::string out = "untouched";
    // A failed Lookup leaves the caller's string alone.
    EXPECT_FALSE(s.Lookup("missing", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(s.Lookup("A", out));
    EXPECT_EQ(out, "value");
    // An empty value still counts as present.
    s.SetString("E", "");
    EXPECT_TRUE(s.Lookup("E", out));
    EXPECT_EQ(out, "");
}

TEST(SettingsTest, SettersReportWhetherSomethingChanged) {
    CSettings s;
    EXPECT_TRUE(s.SetString("A", "x"));
    EXPECT_FALSE(s.SetString("A", "x"));
    EXPECT_TRUE(s.SetString("A", "X"));
    // A value set in memory has no database row yet, and changing its text does not touch the id.
    EXPECT_EQ(s.Values().at("A").id, 0);

    EXPECT_TRUE(s.SetBool("B", true));
    EXPECT_EQ(s.GetString("B"), "Yes");
    EXPECT_FALSE(s.SetBool("B", true));
    EXPECT_TRUE(s.SetBool("B", false));
    EXPECT_EQ(s.GetString("B"), "No");

    // A stored "1" reads true for GetBool but not for SetBool's comparison.
    s.SetString("C", "1");
    EXPECT_TRUE(s.SetBool("C", true));
    EXPECT_EQ(s.GetString("C"), "Yes");
    // "yes" already counts as true for SetBool, so its spelling is kept.
    s.SetString("D", "yes");
    EXPECT_FALSE(s.SetBool("D", true));
    EXPECT_EQ(s.GetString("D"), "yes");

    // The text reads as 25, so setting 25 is no change and the trailing blank survives.
    s.SetString("Port", "25 ");
    EXPECT_FALSE(s.SetInt("Port", 25));
    EXPECT_EQ(s.GetString("Port"), "25 ");
    EXPECT_TRUE(s.SetInt("Port", -26));
    EXPECT_EQ(s.GetString("Port"), "-26");
    // 0 is stored because the name is missing, although an empty text would also read as 0.
    EXPECT_TRUE(s.SetInt("New", 0));
    EXPECT_EQ(s.GetString("New"), "0");
}

TEST(SettingsTest, ValuesIterateInByteOrder) {
    CSettings s;
    // Capitals come before small letters in ASCII, whatever the order of insertion.
    for (const char* name : {"b", "B", "a", "A"}) s.SetString(name, name);
    std::string order;
    for (const auto& [name, record] : s.Values()) order += name;
    EXPECT_EQ(order, "ABab");
}

TEST(SettingsSectionMapTest, SectionsAreExactBytesAndOwned) {
    SettingsSectionMap map;
    SetSectionValue(map, "Setup", "Language", "en");
    SetSectionValue(map, "setup", "Language", "de");
    SetSectionValue(map, "Setup", "Country", "us");
    // Three writes make two sections: "Setup" and "setup" differ, and the third write goes into
    // the first one.
    ASSERT_EQ(map.size(), 2u);
    ASSERT_NE(FindSettingsSection(map, "Setup"), nullptr);
    EXPECT_EQ(FindSettingsSection(map, "Setup")->GetString("Language"), "en");
    EXPECT_EQ(FindSettingsSection(map, "Setup")->GetString("Country"), "us");
    EXPECT_EQ(FindSettingsSection(map, "setup")->GetString("Language"), "de");
    EXPECT_EQ(FindSettingsSection(map, "SETUP"), nullptr);
    FreeSettingsSections(map);
    EXPECT_TRUE(map.empty());
}

} // namespace
