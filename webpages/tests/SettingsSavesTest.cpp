// Saves of the settings pages as a person makes them: the form as the page
// rendered it posted back. Saved unchanged, every settings page of the page
// table writes no row and rebuilds no rule (a rule switched off in the rules
// list stays off), for the global administrator and for a domain's; a
// domain's first real change makes its own settings and the next unchanged
// save again writes nothing. Then what a save refuses (a value its row
// cannot hold or its list does not offer) and the names it keeps, the
// virus page's word on a scanner that cannot work and on the rule in force,
// and a user's quarantine options as they are in force for him and his save
// of one of them.
#include "webpages/SettingValueCheck.h"
#include "webpages/tests/HtmlPageReader.h"
#include "webpages/tests/PageXmlReader.h"
#include "webpages/tests/SettingsPageTestSupport.h"
#include "webpages/tests/SourceTemplates.h"

#include "foundation/config/EngineServices.h"
#include "screening/av/AVPlugin.h"
#include "screening/rules/SystemRules.h"
#include "services/XSLTranslator.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace {

using namespace settingstest;

std::string TemplatesFolder() { return std::string(QM_SOURCE_DIR) + "/Templates/"; }

// What a rendered page's scripts post: the setting records (settings.js,
// user_pages.js), the text areas as lists and the plain fields (data-qm-field).
struct FormPost {
    std::vector<Posted> records;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::vector<std::pair<std::string, std::string>> fields;
    bool Empty() const { return records.empty() && lists.empty() && fields.empty(); }
};

// A rendered page read as HTML.
class RenderedPage : public pagetest::HtmlPage {
public:
    using HtmlPage::HtmlPage;

    FormPost Post() const {
        FormPost post;
        for (xmlNodePtr node : Select("//*[@data-section]"))
            post.records.push_back({Attribute(node, "data-section"), Attribute(node, "name"), ValueOf(node)});
        for (xmlNodePtr node : Select("//textarea[@data-qm-list]")) {
            std::vector<std::string> items;
            std::istringstream lines(Text(node));
            for (std::string line; std::getline(lines, line);)
                if (!Trimmed(line).empty()) items.push_back(Trimmed(line));
            post.lists.emplace_back(Attribute(node, "data-qm-list"), items);
        }
        for (xmlNodePtr node : Select("//*[@data-qm-field]"))
            post.fields.emplace_back(Attribute(node, "name"), ValueOf(node));
        return post;
    }
    // An attribute of the element with that id ("(none)" without one).
    std::string AttributeOf(const std::string& id, const char* name) const {
        const std::vector<xmlNodePtr> found = Select("//*[@id='" + id + "']");
        return found.empty() ? std::string("(none)") : Attribute(found.front(), name);
    }
    // The value a field shows, a check box as YES or NO.
    std::string FieldValue(const std::string& id) const {
        const std::vector<xmlNodePtr> found = Select("//*[@id='" + id + "']");
        return found.empty() ? std::string("(none)") : ValueOf(found.front());
    }

private:
    std::string ValueOf(xmlNodePtr node) const {
        if (xmlStrcmp(node->name, BAD_CAST "select") == 0) {
            for (xmlNodePtr option = node->children; option; option = option->next)
                if (option->type == XML_ELEMENT_NODE && xmlHasProp(option, BAD_CAST "selected"))
                    return Attribute(option, "value");
            return "";
        }
        if (Attribute(node, "type") == "checkbox") return xmlHasProp(node, BAD_CAST "checked") ? "YES" : "NO";
        return Attribute(node, "value");
    }
};

// What differs between two snapshots of the settings table, a line each.
std::string Changes(const SettingsRows& before, const SettingsRows& after) {
    std::string text;
    const auto key = [](const auto& k) {
        return std::to_string(std::get<0>(k)) + " " + std::get<1>(k) + "/" + std::get<2>(k);
    };
    for (const auto& [k, value] : after) {
        const auto old = before.find(k);
        if (old == before.end())
            text += "new " + key(k) + "=" + value + "\n";
        else if (old->second != value)
            text += "changed " + key(k) + ": " + old->second + " -> " + value + "\n";
    }
    for (const auto& [k, value] : before)
        if (!after.count(k)) text += "gone " + key(k) + "\n";
    return text;
}

// The same for the filters table: each row, by editor and owner, that came,
// went or changed (its switch, stage or script).
std::string Changes(const FilterRows& before, const FilterRows& after) {
    std::string text;
    const auto name = [](const FilterRow& row) {
        return "editor " + std::to_string(row.editor) + " owner " + std::to_string(row.owner);
    };
    for (const auto& [id, row] : after) {
        const auto old = before.find(id);
        if (old == before.end())
            text += "new " + name(row) + " enabled " + std::to_string(row.enabled) + "\n";
        else if (!(old->second == row))
            text += "changed " + name(row) + " enabled " + std::to_string(old->second.enabled) + " -> " +
                    std::to_string(row.enabled) + "\n";
    }
    for (const auto& [id, row] : before)
        if (!after.count(id)) text += "gone " + name(row) + "\n";
    return text;
}

class SettingsSaves : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        LoadEveryProcessWideSection();
        templates_.emplace();
    }
    void TearDown() override {
        templates_.reset();
        SettingsPageTest::TearDown();
    }

    // The page's XML rendered by its template, with the caller's rights in
    // its Access element as the web server adds them.
    RenderedPage Render(const std::string& templateName, std::string xml, Caller caller) {
        const std::string access = std::string("<Access><IsAdmin>") + (caller == Caller::User ? "0" : "1") +
                                   "</IsAdmin><IsGlobalAdmin>" + (caller == Caller::Global ? "1" : "0") +
                                   "</IsGlobalAdmin><UserID>" + std::to_string(CallerId(caller)) + "</UserID></Access>";
        const size_t end = xml.rfind("</root>");
        if (end != std::string::npos) xml.insert(end, access);
        std::string html;
        CXSLTranslator().Transform(TemplatesFolder() + templateName, "en", xml, html);
        return RenderedPage(html);
    }
    // The page as the caller meets it.
    RenderedPage Shown(const std::string& templateName, const std::string& query, Caller caller) {
        const Outcome shown = Call(caller, query);
        EXPECT_TRUE(shown.error.empty() && !shown.denied) << shown.error;
        return Render(templateName, shown.xml, caller);
    }
    static std::string Body(const FormPost& post) {
        std::string extra;
        for (const auto& [name, items] : post.lists) {
            extra += "<list name=\"" + Escape(name) + "\">";
            for (const std::string& item : items) extra += "<item>" + Escape(item) + "</item>";
            extra += "</list>";
        }
        for (const auto& [name, value] : post.fields) extra += "<" + name + ">" + Escape(value) + "</" + name + ">";
        return PostBody(post.records, 0, extra);
    }
    // Posts the form; the page error's text, empty without one.
    std::string Save(const std::string& query, const FormPost& post, Caller caller) {
        const Outcome saved = Call(caller, query, Body(post));
        return saved.denied ? "denied" : saved.error;
    }
    std::optional<pagetest::SourceTemplatesInUse> templates_;

    // Every system rule switched off in the rules list.
    void SwitchEveryRuleOff() { Exec("update filters set enabled = 0 where editor > 0"); }

    int64_t GlobalRule(int editor) {
        std::vector<ScriptRecord> scripts;
        EXPECT_TRUE(ReadAllScripts(db_, scripts));
        for (const ScriptRecord& s : scripts)
            if (s.editor == editor && s.scope == ScriptScope::Global) return s.id;
        return 0;
    }
};

// The settings pages of the page table: each row whose template is a
// settings page, but the duplicates for scripts, the pages of one host or
// selector, the backup page (a post runs a backup) and the add-on's page
// (not installed here).
std::vector<const PageTableRow*> SettingsPageRows() {
    std::vector<const PageTableRow*> pages;
    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    const std::set<std::string> left = {"backup",        "dnsbl_host",    "uribl_host",
                                        "sign_selector", "sign_view_key", "outbreak_protection"};
    for (size_t i = 0; i < count; ++i) {
        const PageTableRow& row = rows[i];
        if (!row.factory || !row.templateName || left.count(row.name)) continue;
        const std::string name = row.name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "_ajax") == 0) continue;
        std::ifstream style(TemplatesFolder() + row.templateName);
        std::stringstream text;
        text << style.rdbuf();
        if (text.str().find("common/settings.xsl") == std::string::npos) continue;
        pages.push_back(&row);
    }
    return pages;
}

TEST_F(SettingsSaves, AnUnchangedSaveWritesNothingOnEverySettingsPage) {
    SwitchEveryRuleOff();
    const struct {
        const char* name;
        Caller caller;
    } seats[] = {{"global administrator", Caller::Global}, {"administrator of alpha", Caller::AdminA}};
    size_t saved = 0, ofADomain = 0;
    for (const PageTableRow* row : SettingsPageRows()) {
        for (const auto& seat : seats) {
            SCOPED_TRACE(std::string(row->name) + " / " + seat.name);
            if (seat.caller != Caller::Global && row->access == kPageForGlobal) continue;
            const std::string query = std::string("view=") + row->name;
            const Outcome shown = Call(seat.caller, query);
            ASSERT_TRUE(shown.error.empty() && !shown.denied) << shown.error;
            // Global settings shown to a domain's administrator: read-only,
            // nothing of his to save.
            const bool ofAlpha =
                pagetest::PageXml(shown.xml).One("/*/Settings[1]/@domain") == std::to_string(alpha_.id);
            if (seat.caller != Caller::Global && !ofAlpha) continue;
            const FormPost post = Render(row->templateName, shown.xml, seat.caller).Post();
            if (post.Empty()) continue;

            ClearStages();
            const SettingsRows settings = ReadSettingsRows();
            const FilterRows filters = ReadFilterRows();
            EXPECT_EQ(Save(query, post, seat.caller), "");
            EXPECT_EQ(Changes(settings, ReadSettingsRows()), "");
            EXPECT_EQ(Changes(filters, ReadFilterRows()), "");
            EXPECT_TRUE(DirtyStages().empty());
            ++saved;
            if (seat.caller == Caller::Global) continue;

            // A real change (the first switch the page keeps as turned;
            // the signing page has none without a key) makes the domain's
            // own settings, which an unchanged save then leaves as they are.
            bool own = false;
            for (size_t i = 0; i < post.records.size() && !own; ++i) {
                const Posted& flag = post.records[i];
                if (flag.value != "YES" && flag.value != "NO") continue;
                FormPost changed = post;
                changed.records[i].value = flag.value == "YES" ? "NO" : "YES";
                EXPECT_EQ(Save(query, changed, seat.caller), "");
                own = HasDomainSettings(db_, alpha_.id, flag.section);
            }
            if (!own) continue;
            const FormPost again = Shown(row->templateName, query, seat.caller).Post();
            ClearStages();
            const SettingsRows ownRows = ReadSettingsRows();
            const FilterRows ownRules = ReadFilterRows();
            EXPECT_EQ(Save(query, again, seat.caller), "");
            EXPECT_EQ(Changes(ownRows, ReadSettingsRows()), "");
            EXPECT_EQ(Changes(ownRules, ReadFilterRows()), "");
            EXPECT_TRUE(DirtyStages().empty());
            ++ofADomain;
        }
    }
    // The screening, server and account families, and a domain's pages.
    EXPECT_GT(saved, 30u);
    EXPECT_GT(ofADomain, 15u);
}

// A post that repeats one value and changes another: the domain then keeps
// the whole form as its own settings, as before, and its rule is written
// from them.
TEST_F(SettingsSaves, ADomainsChangedSaveMakesItsOwnSettingsAndRule) {
    SwitchEveryRuleOff();
    const std::string query = "view=greylisting";
    FormPost post = Shown("greylisting.xsl", query, Caller::AdminA).Post();
    ASSERT_FALSE(post.records.empty());
    for (Posted& p : post.records)
        if (p.name == "EnableGreylisting") p.value = "YES";
    ASSERT_EQ(Save(query, post, Caller::AdminA), "");
    for (const Posted& p : post.records) {
        std::string value;
        EXPECT_TRUE(ReadSetting(db_, alpha_.id, "GreyListing", p.name.c_str(), value)) << p.name;
        EXPECT_EQ(value, p.value) << p.name;
    }
    EXPECT_GT(GetSystemScriptEvent(db_, alpha_.id, RuleGreylisting), 0);
    const RenderedPage after = Shown("greylisting.xsl", query, Caller::AdminA);
    EXPECT_EQ(after.TextOf("qm-deviates"), "This domain has settings of its own.");
}

// A save takes only what it can store, for a domain's administrator and
// the global one, on a domain's page and a global page (those with saves of
// their own among them): a value longer than its row holds, or one its
// field's list does not offer, is refused with the field named and nothing
// of the post is written; a name the page neither shows nor describes (one
// longer than a row's name among them) is not stored while the rest of the
// post is; a value as long as a row holds is stored whole.
TEST_F(SettingsSaves, ASaveRefusesWhatItCannotStoreAndStoresOnlyTheNamesItHas) {
    // The users' language, which a new database leaves to the system's.
    Exec("insert into settings (domainid, section, name, val) values (0, 'UserOptions', 'Language', 'en')");
    const std::string longest(StoredValueLimit("settings"), 'x');
    const std::string tooLong(1100, 'x');
    const std::string longName(40, 'N');
    // Posted values that depend on what is in force: a change of the list's
    // value to another it offers, and a text no save has stored yet.
    const std::string change = "@change", fresh = "@fresh";
    // A folder the working-folders page can create.
    const std::string folder = "@folder";
    struct Case {
        const char* view;
        bool domainsToo; // also as the administrator of alpha
        const char* section;
        std::vector<std::pair<std::string, std::string>> posted; // name, value
        const char* refused;                                     // the field named; null: saved
        int textId;
        std::vector<std::string> notShown; // posted names the page neither shows nor describes
        std::vector<std::string> offered;  // the list's values, for a change of it
    };
    const std::vector<std::string> intervals = {"0", "1", "2", "3"};
    const std::vector<std::string> languages = {"de", "en"};
    const std::vector<std::string> updates = {"Daily", "Hourly"};
    // clang-format off
    const Case cases[] = {
        {"quarantine_options", true, "Quarantine", {{"ReportInterval", change}, {"SubjectTag", tooLong}}, "SubjectTag", 2439, {}, intervals},
        {"quarantine_options", true, "Quarantine", {{"SubjectTag", fresh}, {"ReportInterval", "7"}}, "ReportInterval", 2440, {}, intervals},
        {"quarantine_options", true, "Quarantine", {{"ReportInterval", "x"}, {"SubjectTag", fresh}}, "ReportInterval", 2400, {}, intervals},
        {"quarantine_options", true, "Quarantine", {{"ReportInterval", change}, {"Bogus", "1"}}, nullptr, 0, {"Bogus"}, intervals},
        {"quarantine_options", true, "Quarantine", {{"SubjectTag", fresh}, {longName, "1"}}, nullptr, 0, {longName}, intervals},
        {"quarantine_options", true, "Quarantine", {{"ReportInterval", change}, {"SubjectTag", fresh}}, nullptr, 0, {}, intervals},
        {"quarantine_options", true, "Quarantine", {{"Header", longest}}, nullptr, 0, {}, intervals},
        {"user_options_config", true, "UserOptions", {{"ItemsPerPage", "25"}, {"Language", "fr"}}, "Language", 2440, {}, languages},
        {"user_options_config", true, "UserOptions", {{"ItemsPerPage", "26"}, {"Language", tooLong}}, "Language", 2439, {}, languages},
        {"user_options_config", true, "UserOptions", {{"Language", change}, {"SendWelcomeMsgs", "YES"}}, nullptr, 0, {"SendWelcomeMsgs"}, languages},
        {"virus_updates", false, "VirusUpdates", {{"DailyOffset", "03:00"}, {"AutoUpdateInterval", "Weekly"}}, "AutoUpdateInterval", 2440, {}, updates},
        {"virus_updates", false, "VirusUpdates", {{"AutoUpdateInterval", change}, {"DailyOffset", tooLong}}, "DailyOffset", 2439, {}, updates},
        {"virus_updates", false, "VirusUpdates", {{"AutoUpdateInterval", change}, {"Weekly", "YES"}, {longName, "1"}}, nullptr, 0, {"Weekly", longName}, updates},
        // The pages with saves of their own: the server's, the software
        // update's, the backup's, the working folders' and the scheduled
        // reports'.
        {"smtp_config", false, "Domain", {{"HeloDomainName", fresh}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"remote_delivery", false, "RemoteDelivery", {{"SmartHostServer", fresh}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"archiving", false, "Archiving", {{"DeleteDays", "31"}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"ssl_config", false, "SSLTLS", {{"EnableSSL", "NO"}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"diskspace", false, "Disk", {{"LowDiskThreshold", "9000"}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"software_update", false, "Updates", {{"CheckForUpdates", "NO"}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"backup", false, "Backup", {{"AutoDeleteThreshold", "15"}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"directories", false, "Directories", {{"Archive", folder}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        {"report_schdeuled_overview", false, "ScheduledReports", {{"Schedule", "1"}, {"Bogus", "1"}, {longName, "1"}}, nullptr, 0, {"Bogus", longName}, {}},
        // And their values are checked as the others' are.
        {"software_update", false, "Updates", {{"CheckForUpdates", "NO"}, {"ReadMeURL", tooLong}}, "ReadMeURL", 2439, {}, {}},
        {"backup", false, "Backup", {{"AutoDeleteThreshold", "15"}, {"AutoExportTime", tooLong}}, "AutoExportTime", 2439, {}, {}},
        {"backup", false, "Backup", {{"AutoDeleteThreshold", "15"}, {"AutoBackup", "7"}}, "AutoBackup", 2440, {}, {}},
        {"directories", false, "Directories", {{"Temp", folder}, {"Archive", tooLong}}, "Archive", 2439, {}, {}},
        {"report_schdeuled_overview", false, "ScheduledReports", {{"OverviewGlobalAdmins", "YES"}, {"Schedule", "5"}}, "Schedule", 2440, {}, {}},
    };
    // clang-format on
    int freshCount = 0;
    for (const Case& c : cases) {
        for (const Caller caller : {Caller::Global, Caller::AdminA}) {
            if (caller == Caller::AdminA && !c.domainsToo) continue;
            const int64_t domain = caller == Caller::Global ? 0 : alpha_.id;
            SCOPED_TRACE(std::string(c.view) + " as " + (domain ? "alpha's" : "the global") +
                         " administrator: " + c.posted.front().first + ", " + c.posted.back().first + " of " +
                         std::to_string(c.posted.back().second.size()) + " bytes");
            CSettingsMap inForce(&db_, domain);
            inForce.Load(c.section, domain, true);
            std::vector<Posted> posted;
            for (const auto& [name, value] : c.posted) {
                std::string sent = value;
                if (value == change) {
                    const std::string now = inForce.GetString(name);
                    sent = c.offered.front() == now ? c.offered.back() : c.offered.front();
                } else if (value == fresh) {
                    sent = "tag " + std::to_string(++freshCount);
                } else if (value == folder) {
                    sent = inst_->Root() + "kept folder/";
                }
                posted.push_back({c.section, name, sent});
            }
            const SettingsRows before = ReadSettingsRows();
            // The scheduled reports' save takes its two address lists with the settings.
            const std::string lists = std::string(c.view) == "report_schdeuled_overview"
                                          ? "<list name=\"AdditionalRcpts\"></list><list name=\"ExcludedRcpts\"></list>"
                                          : "";
            const Outcome outcome = Call(caller, std::string("view=") + c.view, PostBody(posted, domain, lists));
            const SettingsRows after = ReadSettingsRows();
            if (c.refused) {
                std::string text = CLanguageStrings::Instance().GetString("en", c.textId);
                text.replace(text.find("%s"), 2, c.refused);
                EXPECT_EQ(outcome.error, text);
                EXPECT_EQ(outcome.refusedField, c.refused);
                EXPECT_EQ(Changes(before, after), "");
                continue;
            }
            EXPECT_EQ(outcome.error, "");
            CSettingsMap saved(&db_, domain);
            saved.Load(c.section, domain, true);
            for (const Posted& p : posted) {
                const bool shown = std::find(c.notShown.begin(), c.notShown.end(), p.name) == c.notShown.end();
                std::string value;
                if (shown) {
                    EXPECT_TRUE(saved.Lookup(p.name, value) && value == p.value) << p.name;
                    continue;
                }
                for (const auto& [key, stored] : after)
                    EXPECT_NE(std::get<2>(key).substr(0, 32), p.name.substr(0, 32)) << std::get<1>(key);
            }
        }
    }
    // The refused values are in force nowhere, in the database or in the
    // process-wide sections.
    for (const auto& [key, value] : ReadSettingsRows()) EXPECT_LT(value.size(), tooLong.size()) << std::get<2>(key);
    EXPECT_NE(GlobalSettings("VirusUpdates").GetString("AutoUpdateInterval"), "Weekly");
    EXPECT_LT(GlobalSettings("VirusUpdates").GetString("DailyOffset").size(), tooLong.size());
}

// The bounds the saves apply are the settings tables' columns as the
// database holds them, read from its own description of them.
TEST_F(SettingsSaves, TheBoundsAreTheColumnsOfTheDatabase) {
    const auto columnSize = [&](const char* table, const char* column) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare(
            "select f.rdb$field_length from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
            "rf.rdb$field_source where trim(rf.rdb$relation_name) = ? and trim(rf.rdb$field_name) = ?");
        st.Set(1, table);
        st.Set(2, column);
        st.Execute();
        return st.Fetch() ? static_cast<size_t>(st.GetInt16(1)) : size_t{0};
    };
    for (const char* table : {"settings", "usersettings"}) {
        std::string upper = table;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(StoredValueLimit(table), columnSize(upper.c_str(), "VAL")) << table;
        EXPECT_EQ(StoredNameLimit(table), columnSize(upper.c_str(), "NAME")) << table;
        EXPECT_GT(StoredValueLimit(table), 0u);
    }
}

// A list keeps taking the value it shows though it does not know it (the
// template shows it as the field's value): posted back unchanged with a
// change beside it, the save goes through.
TEST_F(SettingsSaves, AListTakesTheValueItShowsThoughItDoesNotKnowIt) {
    for (const Caller caller : {Caller::Global, Caller::AdminA}) {
        const int64_t domain = caller == Caller::Global ? 0 : alpha_.id;
        SCOPED_TRACE(domain ? "alpha's administrator" : "the global administrator");
        CSettingsMap stored(&db_, domain);
        stored.Load("Quarantine", domain, false);
        stored.SetString("ReportInterval", "9");
        ASSERT_TRUE(stored.Save(false));
        const RenderedPage page = Shown("quarantine_options.xsl", "view=quarantine_options", caller);
        EXPECT_EQ(page.FieldValue("set-Quarantine-ReportInterval"), "9");
        FormPost post = page.Post();
        for (Posted& p : post.records)
            if (p.name == "SubjectTag") p.value = "shown " + std::to_string(domain);
        ASSERT_EQ(Save("view=quarantine_options", post, caller), "");
        std::string tag, interval;
        EXPECT_TRUE(ReadSetting(db_, domain, "Quarantine", "SubjectTag", tag));
        EXPECT_EQ(tag, "shown " + std::to_string(domain));
        EXPECT_TRUE(ReadSetting(db_, domain, "Quarantine", "ReportInterval", interval));
        EXPECT_EQ(interval, "9");
        // Another value the list does not know is no value it shows.
        for (Posted& p : post.records)
            if (p.name == "ReportInterval") p.value = "8";
        EXPECT_EQ(Save("view=quarantine_options", post, caller), "ReportInterval: choose one of the values offered");
    }
}

// Global settings shown to a domain's administrator (the page table lets
// him see Tarpitting): read-only, without Save, saying who changes them.
TEST_F(SettingsSaves, GlobalOnlySettingsAreReadOnlyForADomainsAdministrator) {
    const RenderedPage mine = Shown("tarpitting.xsl", "view=tarpitting", Caller::AdminA);
    EXPECT_EQ(mine.Count("//form"), 0u);
    EXPECT_EQ(mine.Count("//button[@type='submit']"), 0u);
    EXPECT_GT(mine.Count("//fieldset[@disabled]//*[@data-section]"), 0u);
    EXPECT_EQ(mine.Count("//*[@data-section][not(ancestor::fieldset[@disabled])]"), 0u);
    EXPECT_EQ(mine.TextOf("qm-settings-global-only"),
              "They apply to every domain: only a global administrator can change them.");
    const RenderedPage global = Shown("tarpitting.xsl", "view=tarpitting", Caller::Global);
    EXPECT_EQ(global.Count("//form[contains(@class, 'qm-domain-settings')]//button[@type='submit']"), 1u);
    EXPECT_EQ(global.Count("//fieldset[@disabled]"), 0u);
    EXPECT_EQ(global.TextOf("qm-settings-global-only"), "(none)");
    // His own domain's settings stay his to save.
    const RenderedPage domain = Shown("greylisting.xsl", "view=greylisting", Caller::AdminA);
    EXPECT_EQ(domain.Count("//form[contains(@class, 'qm-domain-settings')]//button[@type='submit']"), 1u);
    EXPECT_EQ(domain.Count("//fieldset[@disabled]"), 0u);
}

class VirusPageScanner : public SettingsSaves {
protected:
    void SetUp() override {
        SettingsSaves::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        CAVPluginList::Instance().UnloadAll(true);
        services_.antivirus = &CAVPluginList::Instance();
    }
    void TearDown() override {
        CAVPluginList::Instance().UnloadAll(true);
        SettingsSaves::TearDown();
    }
    // The fake plug-in as the ClamAV engine, answering every scan with code
    // (it reads its answer at each scan: loaded once, it is not replaced).
    void AnswerScansWith(const std::string& code) {
        const std::string plugins = inst_->Root() + "Plugins";
        const std::string folder = plugins + "/clam";
        const std::string file = folder + "/QMAV_ClamAVPlugin.so";
        const bool loaded = std::filesystem::exists(file);
        if (!loaded) {
            std::filesystem::create_directories(folder);
            chmod(plugins.c_str(), 0755);
            chmod(folder.c_str(), 0755);
            std::filesystem::copy_file(QM_FAKE_AVPLUGIN, file);
            chmod(file.c_str(), 0755);
        }
        std::ofstream(folder + "/answers.txt") << code << "\n\n\n";
        if (!loaded) ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
    }
    std::string Warning(Caller caller) {
        return Shown("virus_checking.xsl", "view=virus_checking", caller).TextOf("qm-scanning-broken");
    }
};

TEST_F(VirusPageScanner, EveryVirusPageWarnsWhenScanningCannotWork) {
    const std::string none = "(none)";
    const std::string later = "While the Anti-Virus rule is on, every message is refused for now";
    // No plug-in loaded.
    for (Caller caller : {Caller::Global, Caller::AdminA}) {
        const std::string warning = Warning(caller);
        EXPECT_EQ(warning.rfind("Virus scanning cannot work: no antivirus engine is loaded.", 0), 0u) << warning;
        EXPECT_NE(warning.find(later), std::string::npos) << warning;
    }
    // A plug-in that cannot scan (clamd without signatures answers so).
    AnswerScansWith("8");
    for (Caller caller : {Caller::Global, Caller::AdminA})
        EXPECT_EQ(Warning(caller).rfind("Virus scanning cannot work: the antivirus engine cannot scan", 0), 0u);
    // One that scans.
    AnswerScansWith("0");
    for (Caller caller : {Caller::Global, Caller::AdminA}) EXPECT_EQ(Warning(caller), none);
}

// The rule a domain's page shows is the one in force for its mail: the
// global one until a save of a change makes the domain's own copy.
TEST_F(VirusPageScanner, ADomainsPageShowsTheRuleInForceAfterEachSave) {
    ASSERT_TRUE(WriteScriptIsEnabled(db_, GlobalRule(RuleAntiVirus), false));
    const std::string query = "view=virus_checking";
    const auto rule = [&] {
        const pagetest::PageXml xml(Call(Caller::AdminA, query).xml);
        return std::make_pair(xml.One("/*/RuleState[@editor=19]/@enabled"), xml.One("/*/RuleState[@editor=19]/@id"));
    };
    const std::string global = std::to_string(GlobalRule(RuleAntiVirus));
    EXPECT_EQ(rule(), std::make_pair(std::string("0"), global));
    FormPost post = Shown("virus_checking.xsl", query, Caller::AdminA).Post();
    ASSERT_EQ(Save(query, post, Caller::AdminA), "");
    EXPECT_EQ(rule(), std::make_pair(std::string("0"), global));
    EXPECT_EQ(GetSystemScriptEvent(db_, alpha_.id, RuleAntiVirus), 0);
    EXPECT_EQ(pagetest::PageXml(Call(Caller::AdminA, query).xml).One("/*/Deviates"), "NO");

    for (Posted& p : post.records)
        if (p.name == "ExcludeAuth") p.value = p.value == "YES" ? "NO" : "YES";
    ASSERT_EQ(Save(query, post, Caller::AdminA), "");
    const auto [enabled, id] = rule();
    EXPECT_EQ(enabled, "1");
    EXPECT_NE(id, global);
    EXPECT_GT(GetSystemScriptEvent(db_, alpha_.id, RuleAntiVirus), 0);
    EXPECT_EQ(pagetest::PageXml(Call(Caller::AdminA, query).xml).One("/*/Deviates"), "YES");
}

class UserQuarantineOptions : public SettingsSaves {
protected:
    std::string Query() const { return "view=user_settings&user=" + std::to_string(user_); }
    RenderedPage Page() { return Shown("user_settings.xsl", Query(), Caller::User); }
    // The values the page shows for the quarantine options, by name.
    std::map<std::string, std::string> ShownQuarantine() {
        std::map<std::string, std::string> values;
        for (const Posted& p : Page().Post().records)
            if (p.section == "Quarantine") values[p.name] = p.value;
        return values;
    }
    void StoreDomain(const char* name, const char* value) {
        CSettingsMap domain(&db_, alpha_.id);
        domain.Load("Quarantine", alpha_.id, false);
        domain.SetString(name, value);
        ASSERT_TRUE(domain.Save(false));
    }
    void StoreOwn(const char* name, const char* value) {
        CUserSettingsMap own(&db_, user_);
        own.Load("Quarantine", false);
        own.SetString(name, value);
        ASSERT_TRUE(own.Save());
    }
    std::map<std::string, std::string> OwnRows() {
        CUserSettingsMap own(&db_, user_);
        own.Load("Quarantine", false);
        std::map<std::string, std::string> rows;
        for (const auto& [name, record] : own.Values()) rows[name] = record.value;
        return rows;
    }
};

// What the page shows: the options in force for him, one source at a time.
TEST_F(UserQuarantineOptions, ThePageShowsTheValuesInForce) {
    std::map<std::string, std::string> global = {{"OverideOptions", "NO"}, {"HoldMsgs", "YES"},
                                                 {"ReportInterval", "1"},  {"ReportHours", "4"},
                                                 {"TagSubject", "YES"},    {"SubjectTag", "*** SPAM ***"},
                                                 {"AddHeader", "YES"},     {"Header", "X-Spam-Flag: YES"}};
    EXPECT_EQ(ShownQuarantine(), global);

    // His domain's own value wins over the global one.
    StoreDomain("HoldMsgs", "NO");
    StoreDomain("SubjectTag", "ALPHA");
    std::map<std::string, std::string> domain = global;
    domain["HoldMsgs"] = "NO";
    domain["SubjectTag"] = "ALPHA";
    EXPECT_EQ(ShownQuarantine(), domain);

    // A value of his own is not in force while he does not use his own
    // options; once he does, his own rows are.
    StoreOwn("TagSubject", "NO");
    EXPECT_EQ(ShownQuarantine(), domain);
    StoreOwn("OverideOptions", "YES");
    StoreOwn("HoldMsgs", "YES");
    StoreOwn("SubjectTag", "MINE");
    EXPECT_EQ(ShownQuarantine(), (std::map<std::string, std::string>{{"OverideOptions", "YES"},
                                                                     {"HoldMsgs", "YES"},
                                                                     {"ReportInterval", "0"},
                                                                     {"ReportHours", ""},
                                                                     {"TagSubject", "NO"},
                                                                     {"SubjectTag", "MINE"},
                                                                     {"AddHeader", "NO"},
                                                                     {"Header", ""}}));
}

// Switching to his own options with one value changed: every other value
// stays as it was in force, and the page says whose options it shows.
TEST_F(UserQuarantineOptions, ASaveChangesOnlyWhatHeChanged) {
    StoreDomain("SubjectTag", "ALPHA");
    const std::map<std::string, std::string> before = ShownQuarantine();
    EXPECT_EQ(Page().TextOf("qm-quarantine-in-force"),
              "These are your domain's quarantine options, in force for you. Your own options start from them.");
    // Unchanged: none of his own.
    ASSERT_EQ(Save(Query(), Page().Post(), Caller::User), "");
    EXPECT_TRUE(OwnRows().empty());

    FormPost post = Page().Post();
    for (Posted& p : post.records) {
        if (p.name == "OverideOptions") p.value = "YES";
        if (p.name == "SubjectTag") p.value = "SPAM";
    }
    ASSERT_EQ(Save(Query(), post, Caller::User), "");
    std::map<std::string, std::string> expected = before;
    expected["OverideOptions"] = "YES";
    expected["SubjectTag"] = "SPAM";
    EXPECT_EQ(OwnRows(), expected);
    EXPECT_EQ(ShownQuarantine(), expected);
    EXPECT_EQ(Page().TextOf("qm-quarantine-in-force"), "These are your own quarantine options, in force for you.");

    // Back to his domain's: only the switch changes.
    post = Page().Post();
    for (Posted& p : post.records)
        if (p.name == "OverideOptions") p.value = "NO";
    ASSERT_EQ(Save(Query(), post, Caller::User), "");
    expected["OverideOptions"] = "NO";
    EXPECT_EQ(OwnRows(), expected);
    std::map<std::string, std::string> domain = before;
    EXPECT_EQ(ShownQuarantine(), domain);
}

// The tag field says that the tag goes in square brackets and shows how the
// tag in force reads.
TEST_F(UserQuarantineOptions, TheTagFieldSaysItGoesInBrackets) {
    const std::string hint = Page().TextOf("set-Quarantine-SubjectTag-hint");
    EXPECT_NE(hint.find("The tag goes before the subject in square brackets: type it without them."), std::string::npos)
        << hint;
    EXPECT_NE(hint.find("A tagged subject reads: \u201c[*** SPAM ***] Subject\u201d"), std::string::npos) << hint;
}

// While his domain's options are in force, the options are shown disabled
// and are not his to change: a post that changes one (ticked or unticked)
// is refused and writes nothing, whatever else it changes; his switch and
// the time of his last report are his own either way. Switching back to his
// domain's writes the switch alone.
TEST_F(UserQuarantineOptions, AnOptionOutOfForceIsNotWritten) {
    const std::string refused = CLanguageStrings::Instance().GetString("en", 7600);
    const RenderedPage domains = Page();
    EXPECT_EQ(domains.Count("//fieldset[@id='qm-own-quarantine'][@disabled]//*[@data-section='Quarantine']"), 7u);
    EXPECT_EQ(domains.Count("//*[@id='set-Quarantine-OverideOptions'][not(ancestor::fieldset[@disabled])]"), 1u);
    EXPECT_EQ(domains.TextOf("qm-quarantine-take-own"),
              "To change them, tick \u201cUse your own quarantine options\u201d.");
    struct Case {
        const char* name;
        const char* domainHolds; // his domain's HoldMsgs
        bool ownFirst;           // he took his own options through the page first
        const char* lastReport;  // his own LastReportSent row, if any
        std::map<std::string, std::string> changes;
        bool refused;
        std::map<std::string, std::string> written; // his own rows that change
    };
    const Case cases[] = {
        {"ticking keep spam", "NO", false, nullptr, {{"HoldMsgs", "YES"}}, true, {}},
        {"unticking keep spam", "YES", false, nullptr, {{"HoldMsgs", "NO"}}, true, {}},
        {"a tag, with the items per page",
         "YES",
         false,
         nullptr,
         {{"SubjectTag", "MINE"}, {"ItemsPerPage", "7"}},
         true,
         {}},
        {"the time of his last report",
         "YES",
         false,
         "2026-01-01 00:00:00",
         {{"LastReportSent", "2026-01-02 03:04:05"}},
         false,
         {{"LastReportSent", "2026-01-02 03:04:05"}}},
        {"back to his domain's with a change",
         "YES",
         true,
         nullptr,
         {{"OverideOptions", "NO"}, {"HoldMsgs", "NO"}},
         true,
         {}},
        {"back to his domain's", "YES", true, nullptr, {{"OverideOptions", "NO"}}, false, {{"OverideOptions", "NO"}}},
    };
    auto posted = [&](const std::map<std::string, std::string>& changes) {
        FormPost post = Page().Post();
        for (Posted& p : post.records)
            if (const auto change = changes.find(p.name); change != changes.end()) p.value = change->second;
        return post;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from usersettings where userid=" + std::to_string(user_));
        StoreDomain("HoldMsgs", c.domainHolds);
        if (c.lastReport) StoreOwn("LastReportSent", c.lastReport);
        if (c.ownFirst) ASSERT_EQ(Save(Query(), posted({{"OverideOptions", "YES"}}), Caller::User), "");
        const std::map<std::string, std::string> before = OwnRows();
        const std::string others = "select name from usersettings where userid=? and section<>'Quarantine'";
        EXPECT_EQ(Save(Query(), posted(c.changes), Caller::User), c.refused ? refused : "");
        std::map<std::string, std::string> expected = before;
        for (const auto& [name, value] : c.written) expected[name] = value;
        EXPECT_EQ(OwnRows(), expected);
        EXPECT_EQ(pagetest::RowsText(db_, others, user_), "--\n");
    }
}

// His switch reads on his page as the mail system reads it (the router and
// the quarantine report): a stored 1 or yes puts his own options in force,
// and the page says so and opens them to him; a true does not. Saved as
// shown, the switch keeps its meaning, stored YES or NO.
TEST_F(UserQuarantineOptions, HisSwitchReadsOnThePageAsTheMailSystemReadsIt) {
    const std::string ownText = "These are your own quarantine options, in force for you.";
    const std::string domainText =
        "These are your domain's quarantine options, in force for you. Your own options start from them.";
    struct Case {
        const char* stored;
        bool own;
        const char* saved; // the switch after a save of the page as shown
    };
    for (const Case& c : {Case{"1", true, "YES"}, Case{"YES", true, "YES"}, Case{"yes", true, "YES"},
                          Case{"NO", false, "NO"}, Case{"0", false, "NO"}, Case{"true", false, "NO"}}) {
        SCOPED_TRACE(c.stored);
        Exec("delete from usersettings where userid=" + std::to_string(user_));
        StoreOwn("OverideOptions", c.stored);
        StoreOwn("HoldMsgs", "YES");
        // A number is posted as shown: blank where none is in force, which
        // the save refuses as the settings pages do.
        StoreOwn("ReportHours", "4");
        // As the router and the quarantine report read it.
        CUserSettingsMap mine(&db_, user_);
        mine.Load("Quarantine", false);
        ASSERT_EQ(mine.GetBool("OverideOptions", false), c.own);
        const RenderedPage page = Page();
        EXPECT_EQ(page.FieldValue("set-Quarantine-OverideOptions"), c.own ? "YES" : "NO");
        EXPECT_EQ(page.TextOf("qm-quarantine-in-force"), c.own ? ownText : domainText);
        EXPECT_EQ(page.Count("//fieldset[@id='qm-own-quarantine'][@disabled]"), c.own ? 0u : 1u);
        ASSERT_EQ(Save(Query(), page.Post(), Caller::User), "");
        EXPECT_EQ(OwnRows()["OverideOptions"], c.saved);
    }
}

// Saved as the page shows it, his options page writes no row; what his
// domain sets later is what he gets. A change writes that one row.
TEST_F(UserQuarantineOptions, AnUnchangedSaveOfHisPageWritesNoRow) {
    const std::string rows = "select section, name, val from usersettings where userid=? order by section, name";
    ASSERT_EQ(Save(Query(), Page().Post(), Caller::User), "");
    EXPECT_EQ(pagetest::RowsText(db_, rows, user_), "--\n");

    CSettingsMap domain(&db_, alpha_.id);
    domain.Load("UserOptions", alpha_.id, false);
    domain.SetString("ItemsPerPage", "20");
    ASSERT_TRUE(domain.Save(false));
    const RenderedPage shown = Page();
    EXPECT_EQ(shown.FieldValue("set-UserOptions-ItemsPerPage"), "20");
    ASSERT_EQ(Save(Query(), shown.Post(), Caller::User), "");
    EXPECT_EQ(pagetest::RowsText(db_, rows, user_), "--\n");

    FormPost post = Page().Post();
    for (Posted& p : post.records)
        if (p.name == "ItemsPerPage") p.value = "30";
    ASSERT_EQ(Save(Query(), post, Caller::User), "");
    EXPECT_EQ(pagetest::RowsText(db_, rows, user_), "UserOptions|ItemsPerPage|30|\n--\n");
    EXPECT_EQ(Page().FieldValue("set-UserOptions-ItemsPerPage"), "30");
}

// Every page whose switch stands for a rule shows how the two stand, as a
// table of page x state: the switch ticked or not, saved so that the page
// writes the rule, and the rule then on or off in the rules list. Where they
// disagree the page names the rule and which of the two decides: with the
// switch ticked and the rule off, the rule (and where to switch it on);
// with the switch off and the rule on, the rule where it acts as written
// (and where to switch it off), else the page. Where they agree it says
// nothing of the kind.
TEST_F(SettingsSaves, EveryPageWhoseSwitchStandsForARuleSaysWhenItAndTheRulesListDisagree) {
    struct Page {
        const char* view;
        const char* section;
        std::vector<const char*> switches; // every switch of the rule; the first is ticked
        int editor;
        const char* name;  // as the rules list names it
        bool actsWhileOff; // the rule switched on acts with the switches off
        FormPost always;   // saved with every state
        // The switch also stands for a rule that stays on: the note beside
        // it does not say it changes nothing.
        bool sharedSwitch = false;
    };
    // clang-format off
    const Page pages[] = {
        {"tarpitting", "Tarpit", {"Enable"}, RuleTarpitting, "Tarpitting", true, {}},
        {"greylisting", "GreyListing", {"EnableGreylisting"}, RuleGreylisting, "Greylisting", true, {}},
        {"spam_scoring", "SpamScoring", {"Enable"}, RuleMessageScore, "Message score", true, {}},
        {"smtp_authentication", "SMTPAuthentication", {"AuthMustMatch"}, RuleAuthMismatch, "SMTP authentication mismatch", true, {}},
        {"smtp_authentication", "SMTPAuthentication", {"ForceAUTH", "ForceAUTHReserved"}, RuleAuthRequired, "SMTP authentication required", false, {}},
        {"callback_verification", "CBV", {"Enable"}, RuleCallbackVerification, "Call-back verification", true, {}},
        {"bandwidth_throttling", "BandwidthThrottling", {"EnableInbound", "EnableOutbound"}, RuleBandwidthThrottling, "Bandwidth throttling", false, {}},
        {"dk_dkim", "DomainKeys", {"EnableDKChecking", "EnableDKIMChecking"}, RuleDomainKeys, "DomainKeys and DKIM", true, {}},
        {"spf", "SPF", {"Enable"}, RuleSPF, "SPF", true, {}},
        {"senderid", "SenderID", {"Enable"}, RuleSenderId, "Sender ID", true, {}},
        {"reverse_lookups", "ReverseLookup", {"IPLookup"}, RulePtrLookup, "PTR DNS look-up", true, {}},
        {"reverse_lookups", "ReverseLookup", {"HeloLookup"}, RuleHeloLookup, "HELO DNS look-up", true, {}},
        {"reverse_lookups", "ReverseLookup", {"MailLookup"}, RuleMailLookup, "MAIL DNS look-up", true, {}},
        {"relay_control", "RelayControl", {"ValidateSender"}, RuleInvalidSender, "Invalid sender", true, {}},
        {"relay_control", "RelayControl", {"ValidateLocalSender"}, RuleValidateLocalSender, "Validate local sender", true, {}},
        {"dynamic_screening", "DynamicScreen", {"Enable"}, RuleDynamicScreening, "Dynamic screening", false, {}},
        {"dnsbl", "DNSBlacklist", {"Enable"}, RuleDNSBLClientIP, "DNS block lists (client IP)", true, {}},
        {"dnsbl", "DNSBlacklist", {"Enable"}, RuleDNSBLHeader, "DNS block lists (received headers)", true, {{{"DNSBlacklistOptions", "CheckReceived", "YES"}}}, true},
        {"uribl", "URIBL", {"Enable"}, RuleURIBL, "URI block lists (URIBL)", true, {}},
        {"spamd", "SpamD", {"EnableSpamD"}, RuleSpamAssassin, "SpamAssassin", true, {}},
        {"vbr", "VBR", {"VBRVerify"}, RuleCertification, "Message certification", true, {{{"VBR", "OnCertifiedAction", "1"}}}},
    };
    // clang-format on
    enum class Says { Nothing, RuleDecidesOff, RuleDecidesOn, PageDecides };
    const struct State {
        bool ticked;
        bool ruleOn;
        Says says; // for a rule that acts while its switches are off
    } states[] = {
        {true, true, Says::Nothing},
        {true, false, Says::RuleDecidesOff},
        {false, true, Says::RuleDecidesOn},
        {false, false, Says::Nothing},
    };
    const std::string none = "(none)";
    for (const Page& page : pages) {
        for (const State& state : states) {
            SCOPED_TRACE(std::string(page.view) + " " + page.name + (state.ticked ? ", ticked" : ", unticked") +
                         (state.ruleOn ? ", rule on" : ", rule off"));
            const std::string query = std::string("view=") + page.view;
            const std::string templateName = std::string(page.view) + ".xsl";
            const std::string editor = std::to_string(page.editor);
            const std::string governed = std::string("qm-rule-governed-") + page.section + "-" + page.switches[0];
            // The switches saved, so that the page writes the rule; a first
            // save of the other state makes sure the second one writes.
            for (const bool ticked : {!state.ticked, state.ticked}) {
                FormPost post = page.always;
                for (const char* name : page.switches)
                    post.records.push_back({page.section, name, ticked && name == page.switches[0] ? "YES" : "NO"});
                ASSERT_EQ(Save(query, post, Caller::Global), "");
            }
            const int64_t rule = GlobalRule(page.editor);
            ASSERT_GT(rule, 0);
            ASSERT_TRUE(WriteScriptIsEnabled(db_, rule, state.ruleOn));
            const RenderedPage shown = Shown(templateName, query, Caller::Global);
            EXPECT_EQ(shown.FieldValue(std::string("set-") + page.section + "-" + page.switches[0]),
                      state.ticked ? "YES" : "NO");
            const Says says = state.says == Says::RuleDecidesOn && !page.actsWhileOff ? Says::PageDecides : state.says;
            const std::string off = shown.TextOf("qm-rule-off-" + editor);
            const std::string on = shown.TextOf("qm-rule-on-" + editor);
            const std::string idle = shown.TextOf("qm-rule-idle-" + editor);
            const std::string link = "qm-rule-link-" + editor;
            const std::string ruleRow = "Quillmere.dll?view=rules_list#qm-rule-" + std::to_string(rule);
            switch (says) {
                case Says::Nothing:
                    EXPECT_EQ(off, none);
                    EXPECT_EQ(on, none);
                    EXPECT_EQ(idle, none);
                    // The note beside the switch speaks of a rule that is off.
                    if (state.ruleOn) EXPECT_EQ(shown.TextOf(governed), none);
                    break;
                case Says::RuleDecidesOff:
                    EXPECT_EQ(off.rfind(std::string(page.name) +
                                            ": the rule is switched off in the rules list, so it does nothing, "
                                            "whatever this page says.",
                                        0),
                              0u)
                        << off;
                    EXPECT_EQ(shown.TextOf(link), "Switch it on in the rules list");
                    EXPECT_EQ(shown.AttributeOf(link, "href"), ruleRow);
                    if (page.sharedSwitch)
                        EXPECT_EQ(shown.TextOf(governed), none);
                    else
                        EXPECT_EQ(shown.TextOf(governed).rfind("While the rule is switched off in the rules list", 0),
                                  0u)
                            << shown.TextOf(governed);
                    EXPECT_EQ(on, none);
                    // The page is shown again after a save, so that the notice follows.
                    EXPECT_EQ(shown.Count("//form[@data-qm-reshow]"), 1u);
                    break;
                case Says::RuleDecidesOn:
                    EXPECT_EQ(on,
                              std::string(page.name) +
                                  ": the rule is switched on in the rules list, so it acts, whatever this page says, "
                                  "until a save that changes its settings writes it again from this page."
                                  "Switch it off in the rules list");
                    EXPECT_EQ(shown.AttributeOf(link, "href"), ruleRow);
                    EXPECT_EQ(off, none);
                    EXPECT_EQ(idle, none);
                    EXPECT_EQ(shown.TextOf(governed), none);
                    EXPECT_EQ(shown.Count("//form[@data-qm-reshow]"), 1u);
                    break;
                case Says::PageDecides:
                    EXPECT_EQ(idle, std::string(page.name) +
                                        ": the rule is switched on in the rules list, but it does nothing while its "
                                        "switch on this page is off: this page decides.");
                    EXPECT_EQ(on, none);
                    EXPECT_EQ(shown.TextOf(link), none);
                    break;
            }
            // A page of two rules speaks of each rule once.
            EXPECT_LE(shown.Count("//*[@id='" + governed + "']"), 1u);
        }
    }
}

// A new installation's switches and rules agree: no settings page says
// otherwise, for the global administrator or a domain's.
TEST_F(SettingsSaves, InANewDatabaseNoSettingsPageSaysItsSwitchAndRuleDisagree) {
    for (const PageTableRow* row : SettingsPageRows()) {
        for (const Caller caller : {Caller::Global, Caller::AdminA}) {
            SCOPED_TRACE(std::string(row->name) + (caller == Caller::Global ? " as global" : " as domain admin"));
            const Outcome shown = Call(caller, std::string("view=") + row->name);
            if (shown.denied || !shown.error.empty()) continue;
            const RenderedPage page = Render(row->templateName, shown.xml, caller);
            EXPECT_EQ(page.Count("//*[starts-with(@id, 'qm-rule-off-') or starts-with(@id, 'qm-rule-on-') or "
                                 "starts-with(@id, 'qm-rule-idle-')]"),
                      0u);
        }
    }
}

// The received-headers rule of the DNS block lists also needs its global
// option, which the look-up itself reads: while it is off the rule does
// nothing, on or off in the rules list, and the page says where that is
// decided. The client-address rule beside it still speaks for the switch.
TEST_F(SettingsSaves, TheReceivedHeadersRuleDoesNothingWithoutItsOption) {
    const std::string query = "view=dnsbl";
    ASSERT_EQ(Save(query, {{{"DNSBlacklist", "Enable", "YES"}, {"DNSBlacklistOptions", "CheckReceived", "YES"}}},
                   Caller::Global),
              "");
    ASSERT_EQ(Save(query, {{{"DNSBlacklistOptions", "CheckReceived", "NO"}}}, Caller::Global), "");
    const int64_t header = GlobalRule(RuleDNSBLHeader), client = GlobalRule(RuleDNSBLClientIP);
    ASSERT_TRUE(WriteScriptIsEnabled(db_, client, true));
    // Written off without the option: the page and the rule agree.
    RenderedPage shown = Shown("dnsbl.xsl", query, Caller::Global);
    EXPECT_EQ(shown.TextOf("qm-rule-off-31"), "(none)");
    EXPECT_EQ(shown.TextOf("qm-rule-governed-DNSBlacklist-Enable"), "(none)");
    // Switched on in the rules list: it still does nothing.
    ASSERT_TRUE(WriteScriptIsEnabled(db_, header, true));
    shown = Shown("dnsbl.xsl", query, Caller::Global);
    EXPECT_EQ(shown.TextOf("qm-rule-idle-31"),
              "DNS block lists (received headers): the rule is switched on in the rules list, but it does nothing "
              "while the global option it needs is off: the global settings of this page decide.");
    EXPECT_EQ(shown.TextOf("qm-rule-on-31"), "(none)");
    // Both rules off: the switch says once that it waits for them.
    ASSERT_TRUE(WriteScriptIsEnabled(db_, header, false));
    ASSERT_TRUE(WriteScriptIsEnabled(db_, client, false));
    shown = Shown("dnsbl.xsl", query, Caller::Global);
    EXPECT_EQ(shown.Count("//*[@id='qm-rule-governed-DNSBlacklist-Enable']"), 1u);
    EXPECT_NE(shown.TextOf("qm-rule-off-10"), "(none)");
    EXPECT_EQ(shown.TextOf("qm-rule-off-31"), "(none)");
}

// Certification: the rule works where certified mail gets a score, or a
// check ending in an error its answer; where certified mail skips the spam
// checks and errors get no answer, the rule holds nothing and its state in
// the rules list means nothing, so the page says nothing of it.
TEST_F(SettingsSaves, TheCertificationPageSpeaksOfItsRuleWhereTheRuleWorks) {
    const std::string query = "view=vbr";
    const struct {
        const char* action;
        const char* onError;
        const char* offNotice; // with verification ticked and the rule off; null: none
        bool governed;
    } cases[] = {
        {"1", "0",
         "Message certification: the rule is switched off in the rules list, so it does nothing, whatever this page "
         "says.",
         true},
        {"0", "1",
         "Message certification: the rule is switched off in the rules list, so a check that ends in an error is not "
         "answered as this page says; certified mail still skips the spam checks.",
         false},
        {"0", "0", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("OnCertifiedAction=") + c.action + " OnError=" + c.onError);
        for (const char* verify : {"NO", "YES"})
            ASSERT_EQ(Save(query,
                           {{{"VBR", "VBRVerify", verify},
                             {"VBR", "OnCertifiedAction", c.action},
                             {"VBR", "OnError", c.onError}}},
                           Caller::Global),
                      "");
        const int64_t rule = GlobalRule(RuleCertification);
        ASSERT_TRUE(WriteScriptIsEnabled(db_, rule, false));
        RenderedPage shown = Shown("vbr.xsl", query, Caller::Global);
        const std::string off = shown.TextOf("qm-rule-off-26");
        if (c.offNotice)
            EXPECT_EQ(off.rfind(c.offNotice, 0), 0u) << off;
        else
            EXPECT_EQ(off, "(none)");
        EXPECT_EQ(shown.TextOf("qm-rule-governed-VBR-VBRVerify") != "(none)", c.governed);
        // Verification off, the rule on: it acts where it works.
        ASSERT_EQ(Save(query, {{{"VBR", "VBRVerify", "NO"}}}, Caller::Global), "");
        ASSERT_TRUE(WriteScriptIsEnabled(db_, rule, true));
        shown = Shown("vbr.xsl", query, Caller::Global);
        EXPECT_EQ(shown.TextOf("qm-rule-on-26") != "(none)", c.offNotice != nullptr);
    }
}

// A domain's administrator is told who switches a rule off, with no link.
TEST_F(SettingsSaves, ADomainsAdministratorLearnsWhoSwitchesARuleOff) {
    ASSERT_EQ(Save("view=greylisting", {{{"GreyListing", "EnableGreylisting", "NO"}}}, Caller::Global), "");
    ASSERT_TRUE(WriteScriptIsEnabled(db_, GlobalRule(RuleGreylisting), true));
    const RenderedPage domain = Shown("greylisting.xsl", "view=greylisting", Caller::AdminA);
    EXPECT_EQ(domain.TextOf("qm-rule-on-22"),
              "Greylisting: the rule is switched on in the rules list, so it acts, whatever this page says, until a "
              "save that changes its settings writes it again from this page.A global administrator can switch it "
              "off in the rules list.");
    EXPECT_EQ(domain.TextOf("qm-rule-link-22"), "(none)");
}

// The case: Tarpitting ticked, its rule off in the rules list. The
// global administrator gets the way to the rule, a domain's administrator
// (who sees the global-only page read-only) who can switch it on; an
// unchanged save leaves the rule off and the notice stays.
TEST_F(SettingsSaves, TheTarpittingPageSaysItsRuleIsOffAndWhereToSwitchItOn) {
    ASSERT_EQ(Save("view=tarpitting", {{{"Tarpit", "Enable", "YES"}}}, Caller::Global), "");
    const int64_t rule = GlobalRule(RuleTarpitting);
    ASSERT_TRUE(WriteScriptIsEnabled(db_, rule, false));
    const std::string notice = "qm-rule-off-" + std::to_string(RuleTarpitting);
    const RenderedPage global = Shown("tarpitting.xsl", "view=tarpitting", Caller::Global);
    EXPECT_EQ(global.TextOf(notice),
              "Tarpitting: the rule is switched off in the rules list, so it does nothing, whatever this page "
              "says.Switch it on in the rules list");
    const RenderedPage domain = Shown("tarpitting.xsl", "view=tarpitting", Caller::AdminA);
    EXPECT_NE(domain.TextOf(notice).find("A global administrator can switch it on in the rules list."),
              std::string::npos)
        << domain.TextOf(notice);
    EXPECT_EQ(domain.TextOf("qm-rule-link-7"), "(none)");

    ASSERT_EQ(Save("view=tarpitting", global.Post(), Caller::Global), "");
    std::vector<ScriptRecord> scripts;
    ASSERT_TRUE(ReadAllScripts(db_, scripts));
    for (const ScriptRecord& script : scripts)
        if (script.id == rule) EXPECT_EQ(script.enabled, 0);
    EXPECT_NE(Shown("tarpitting.xsl", "view=tarpitting", Caller::Global).TextOf(notice), "(none)");
}

// A save that changes one field of a global page writes that one row: the
// flags stored as "No" that the form posts as "NO" (the subject tags of the
// fail sections) stay as they are.
TEST_F(SettingsSaves, AOneChangeSaveWritesOneRow) {
    const struct {
        const char* view;
        const char* section;
        const char* setting;
    } pages[] = {
        {"spf", "SPF", "ExcludeAuth"},
        {"senderid", "SenderID", "ExcludeAuth"},
        {"dk_dkim", "DomainKeys", "ExcludeAuth"},
        {"callback_verification", "CBV", "ExcludeAuth"},
        {"dnsbl", "DNSBlacklist", "ExcludeAuth"},
        {"tarpitting", "Tarpit", "ExcludeAuth"},
        {"reverse_lookups", "ReverseLookup", "HeloExcludeAUTH"},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.view);
        const std::string query = std::string("view=") + page.view;
        FormPost post = Shown(std::string(page.view) + ".xsl", query, Caller::Global).Post();
        bool found = false;
        for (Posted& record : post.records) {
            if (record.section != page.section || record.name != page.setting) continue;
            record.value = record.value == "YES" ? "NO" : "YES";
            found = true;
        }
        ASSERT_TRUE(found);
        const SettingsRows before = ReadSettingsRows();
        ASSERT_EQ(Save(query, post, Caller::Global), "");
        const std::string changes = Changes(before, ReadSettingsRows());
        EXPECT_EQ(std::count(changes.begin(), changes.end(), '\n'), 1) << changes;
        EXPECT_EQ(changes.rfind(std::string("changed 0 ") + page.section + "/" + page.setting, 0), 0u) << changes;
    }
}

} // namespace
