#include "database/schema/DefaultSettings.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>

namespace {

TEST(DefaultSettingsTest, TableHoldsEachSettingOnceInItsSections) {
    std::size_t count = 0;
    const DefaultSetting* table = DefaultSettingsTable(&count);
    std::set<std::pair<std::string, std::string>> keys;
    std::set<std::string> sections;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(keys.emplace(table[i].section, table[i].name).second) << table[i].section << "/" << table[i].name;
        sections.insert(table[i].section);
    }
    EXPECT_EQ(count, 420u);
    EXPECT_EQ(sections.size(), 57u);
    // The generators read the HELO exemption under this one name.
    EXPECT_TRUE(keys.count({"ReverseLookup", "HeloExcludeDES"}));
    EXPECT_FALSE(keys.count({"ReverseLookup", "HeloExemptDES"}));
    EXPECT_FALSE(sections.count("Directories"));
}

TEST(DefaultSettingsTest, SelectedValuesAndPlaceholders) {
    std::size_t count = 0;
    const DefaultSetting* table = DefaultSettingsTable(&count);
    auto value = [&](const std::string& section, const std::string& name) -> std::string {
        for (std::size_t i = 0; i < count; ++i)
            if (section == table[i].section && name == table[i].name) return table[i].value;
        return "<missing>";
    };
    EXPECT_EQ(value("Database", "Version"), "54");
    EXPECT_EQ(value("Domain", "HeloDomainName"), kDefaultFirstDomainName);
    EXPECT_EQ(value("Signing", "VBRCertifiers"), value("VBR", "TrustedCertifiers"));
    EXPECT_NE(value("SpamDConfig", "UpdateURL").find("/quillmere/updates/spamassassin/update_en.ini"),
              std::string::npos);
    EXPECT_EQ(value("AttachmentFilter", "Block"), "");
    EXPECT_EQ(value("URIBL", "FailScore"), "uribl");
    EXPECT_EQ(value("VirusUpdates", "AutoUpdateInterval"), "Hourly");
    // First and last rows keep the table's order.
    EXPECT_STREQ(table[0].section, "Archiving");
    EXPECT_STREQ(table[count - 1].name, "AutoUpdateInterval");
}

TEST(DefaultSettingsTest, UpdateOffsetsAreClockTimes) {
    const std::regex hourly("[0-5][0-9]");
    const std::regex daily("([01][0-9]|2[0-3]):[0-5][0-9]");
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(std::regex_match(RandomHourlyOffset(), hourly));
        EXPECT_TRUE(std::regex_match(RandomDailyOffset(), daily));
    }
}

} // namespace
