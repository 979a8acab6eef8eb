// Which posted values a settings form may store.
#include "webpages/SettingValueCheck.h"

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

} // namespace
