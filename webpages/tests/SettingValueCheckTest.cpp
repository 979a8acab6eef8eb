// Which posted values a settings form may store: by the setting's kind, the
// size of the value column the schema makes, and the values a field that is
// a list offers as the descriptions of the templates say.
#include "webpages/SettingValueCheck.h"

#include "database/connection/SettingsMap.h"
#include "database/schema/Schema.h"
#include "webpages/SettingDescriptions.h"

#include <gtest/gtest.h>

#include <tuple>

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
        const RefusedValue refused = FindRefusedValue(taken, StoredValueLimit("settings"), nullptr);
        EXPECT_EQ(refused ? refused.record->name.c_str() : std::string("(none)"), c.refused ? c.refused : "(none)")
            << text;
    }
}

// The one rule, in its order: the kind, then the size the row holds, then
// the list; the first record refused is named, with the text saying why.
TEST(SettingValueCheck, AValueIsRefusedByItsKindItsSizeOrItsList) {
    const std::size_t limit = StoredValueLimit("settings");
    const std::string longest(limit, 'x');
    const std::string tooLong = longest + "x";
    // "Not offered": any value starting with '?'.
    const OfferedValueCheck offers = [](const SettingRecord& r) { return r.value.empty() || r.value[0] != '?'; };
    struct Case {
        std::vector<SettingRecord> posted;
        const char* refused; // the name refused, null for none
        int textId;
    };
    const Case cases[] = {
        {{{0, 0, "Quarantine", "SubjectTag", longest}}, nullptr, 0},
        {{{0, 0, "Quarantine", "SubjectTag", tooLong}}, "SubjectTag", 2439},
        {{{0, 0, "UserOptions", "Language", "?"}}, "Language", 2440},
        {{{0, 0, "Quarantine", "ReportInterval", "x"}}, "ReportInterval", 2400},
        // A bad number says so, however long or unlisted it is.
        {{{0, 0, "Quarantine", "ReportHours", "?" + tooLong}}, "ReportHours", 2400},
        {{{0, 0, "Quarantine", "SubjectTag", "?" + tooLong}}, "SubjectTag", 2439},
        // The first refused counts, in the order posted.
        {{{0, 0, "Quarantine", "Header", "?"}, {0, 0, "Quarantine", "SubjectTag", tooLong}}, "Header", 2440},
        {{{0, 0, "Quarantine", "SubjectTag", "SPAM"}, {0, 0, "Quarantine", "Header", tooLong}}, "Header", 2439},
    };
    for (const Case& c : cases) {
        std::vector<const SettingRecord*> records;
        for (const SettingRecord& r : c.posted) records.push_back(&r);
        const RefusedValue refused = FindRefusedValue(records, limit, offers);
        SCOPED_TRACE(c.posted.front().name + " of " + std::to_string(c.posted.front().value.size()) + " bytes");
        EXPECT_EQ(refused ? refused.record->name : std::string("(none)"), c.refused ? c.refused : "(none)");
        EXPECT_EQ(refused.textId, c.textId);
    }
    // Without a list every value of its kind and size is fit.
    const SettingRecord unlisted{0, 0, "UserOptions", "Language", "?"};
    EXPECT_FALSE(FindRefusedValue({&unlisted}, limit, nullptr));
}

// The sizes of the settings tables' columns as the schema creates them.
TEST(SettingValueCheck, ColumnSizesComeFromTheSchema) {
    EXPECT_EQ(StoredValueLimit("settings"), 1024u);
    EXPECT_EQ(StoredValueLimit("usersettings"), 1024u);
    EXPECT_EQ(TextColumnSize("settings", "name"), 32u);
    EXPECT_EQ(TextColumnSize("SETTINGS", "Section"), 32u);
    EXPECT_EQ(TextColumnSize("domains", "name"), 256u);
    EXPECT_EQ(TextColumnSize("settings", "id"), 0u);
    EXPECT_EQ(TextColumnSize("settings", "value"), 0u);
    EXPECT_EQ(TextColumnSize("setting", "val"), 0u);
}

// What the templates' descriptions give: each section's names (its own
// settings and the shared ones it names), and the lists of its fields: a
// choice's own options, the options of the choices it names (for a shared
// setting too), the languages the page lists; other kinds are no list.
// Unreadable, they leave out and refuse nothing.
TEST(SettingValueCheck, TheDescriptionsGiveTheNamesAndListsOfEachSection) {
    const std::string path = std::string(QM_SOURCE_DIR) + "/Templates/common/setting_descriptions.xsl";
    const CSettingDescriptions descriptions(path, {{"en", "English"}, {"de", "Deutsch"}});
    struct Case {
        const char* section;
        const char* name;
        const char* value;
        bool offered;
    };
    for (const Case& c : {
             Case{"Quarantine", "ReportInterval", "3", true},
             Case{"Quarantine", "ReportInterval", "4", false},
             Case{"Quarantine", "ReportInterval", "", false},
             Case{"UserOptions", "Language", "de", true},
             Case{"UserOptions", "Language", "fr", false},
             Case{"UserOptions", "Language", "EN", false},
             Case{"Setup", "Language", "en", true},
             Case{"DKDKIM", "DKIMHash", "2", true},
             Case{"DKDKIM", "DKIMHash", "0", false},
             Case{"CBV", "FailAction", "3", true},
             Case{"CBV", "FailAction", "4", false},
             Case{"Quarantine", "SubjectTag", "anything", true},
             Case{"Quarantine", "HoldMsgs", "MAYBE", true},
             Case{"NoSuchSection", "ReportInterval", "9", true},
         }) {
        EXPECT_EQ(descriptions.Offers(c.section, c.name, c.value), c.offered)
            << c.section << "/" << c.name << "=" << c.value;
    }
    for (const auto& [section, name, described] : {
             std::tuple{"Signing", "SignDKIM", true},
             std::tuple{"SpamDConfig", "OnError", true},
             std::tuple{"Quarantine", "LastReportSent", true},
             std::tuple{"Quarantine", "OnError", false},
             std::tuple{"Quarantine", "Bogus", false},
             std::tuple{"Bogus", "Language", false},
         })
        EXPECT_EQ(descriptions.Describes(section, name), described) << section << "/" << name;
    const CSettingDescriptions unreadable(path + ".missing", {{"en", "English"}});
    EXPECT_TRUE(unreadable.Offers("Quarantine", "ReportInterval", "9"));
    EXPECT_TRUE(unreadable.Describes("Quarantine", "Bogus"));
}

} // namespace
