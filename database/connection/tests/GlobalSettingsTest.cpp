// The process-wide map of each global section.
#include "database/connection/GlobalSettings.h"

#include <gtest/gtest.h>

namespace {

TEST(GlobalSettingsTest, OneSharedMapPerSectionName) {
    CGlobalSettingsMap& spam = GlobalSettings("SpamDConfig");
    EXPECT_EQ(&spam, &GlobalSettings("SpamDConfig"));
    EXPECT_NE(&spam, &GlobalSettings("Domain"));
    EXPECT_NE(&spam, &GlobalSettings("spamdconfig")); // names compare exactly
    EXPECT_EQ(spam.Section(), "SpamDConfig");

    // A change made through one reference is seen through every other.
    GlobalSettings("Tarpit").SetString("GlobalSettingsTestValue", "7");
    GlobalSettings("Tarpit").MergeChanges();
    EXPECT_EQ(GlobalSettings("Tarpit").GetInt("GlobalSettingsTestValue", 0), 7);
    EXPECT_EQ(GlobalSettings("Domain").GetInt("GlobalSettingsTestValue", 0), 0);
}

} // namespace
