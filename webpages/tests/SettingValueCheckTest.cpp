// Which posted values a settings form may store.
#include "webpages/SettingValueCheck.h"

#include "database/connection/SettingsMap.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingValueCheck, ValuesByKind) {
    struct Case {
        const char* section;
        const char* name;
        const char* value;
        bool valid;
    };
    for (const Case& c : {
             Case{"HTTP", "HttpIn", "4000", true},
             Case{"HTTP", "HttpIn", "4000, 8080", true},
             Case{"HTTP", "HttpsIn", "", true},
             Case{"HTTP", "HttpsIn", "0", true},
             Case{"HTTP", "HttpIn", "65535", true},
             Case{"HTTP", "HttpIn", "65536", false},
             Case{"HTTP", "HttpIn", "4000,0", false},
             Case{"HTTP", "HttpIn", "4000,", false},
             Case{"HTTP", "HttpIn", "80a", false},
             Case{"HTTP", "HttpIn", "-80", false},
             Case{"GreyListing", "RefuseInterval", "15", true},
             Case{"GreyListing", "RefuseInterval", "", false},
             Case{"GreyListing", "RefuseInterval", "1.5", false},
             Case{"greylisting", "refuseinterval", "x", false},
             Case{"SPFHardFail", "FailScore", "-2.5", true},
             Case{"SPFHardFail", "FailScore", "5", true},
             Case{"SPFHardFail", "FailScore", "5.", false},
             Case{"SPFHardFail", "FailScore", ".5", false},
             Case{"SpamScoring", "SubjectTag", "\"'<script>]]>&", true},
             Case{"HTTP", "HttpIPs", "", true},
             Case{"Other", "RefuseInterval", "soon", true},
         }) {
        EXPECT_EQ(IsValidSettingValue(KindOfSetting(c.section, c.name), c.value), c.valid)
            << c.section << "/" << c.name << "=" << c.value;
    }
}

// A name posted twice counts with its last value, for the check as for the
// save; the same name of another section is another setting.
TEST(SettingValueCheck, TheLastOfANamePostedTwiceCounts) {
    struct Case {
        std::vector<SettingRecord> posted;
        std::string taken; // section/name=value of each record taken, in order
        const char* refused;
    };
    const Case cases[] = {
        {{}, "", nullptr},
        {{{0, 0, "UserOptions", "ItemsPerPage", "20"}, {0, 0, "UserOptions", "ItemsPerPage", "50"}},
         "UserOptions/ItemsPerPage=50 ",
         nullptr},
        {{{0, 0, "UserOptions", "ItemsPerPage", "abc"}, {0, 0, "UserOptions", "ItemsPerPage", "20"}},
         "UserOptions/ItemsPerPage=20 ",
         nullptr},
        {{{0, 0, "UserOptions", "ItemsPerPage", "20"}, {0, 0, "UserOptions", "ItemsPerPage", "abc"}},
         "UserOptions/ItemsPerPage=abc ",
         "ItemsPerPage"},
        {{{0, 0, "Quarantine", "ReportInterval", "x"},
          {0, 0, "Other", "ReportInterval", "1"},
          {0, 0, "Quarantine", "ReportHours", "4"},
          {0, 0, "Other", "ReportInterval", "x"}},
         "Quarantine/ReportInterval=x Quarantine/ReportHours=4 Other/ReportInterval=x ",
         "ReportInterval"},
    };
    for (const Case& c : cases) {
        const std::vector<const SettingRecord*> taken = LastPostedRecords(c.posted);
        std::string text;
        for (const SettingRecord* r : taken) text += r->section + "/" + r->name + "=" + r->value + " ";
        EXPECT_EQ(text, c.taken);
        const SettingRecord* refused = FindRefusedValue(taken);
        EXPECT_EQ(refused ? refused->name.c_str() : std::string("(none)"), c.refused ? c.refused : "(none)") << text;
    }
}

} // namespace
