// Every settings page of the page table, shown in a new database, against
// the settings descriptions of the templates: each setting the page writes
// is described, each choice's stored value is one of its options, and the
// rendered form labels no field with a bare setting name. Then what the
// virus checking page shows of a domain's own settings and of the rule that
// scans. Last a user's own options page: the settings he decides, a new
// user's from their starts, his quarantine options only with his right; and
// his dashboard and account page, which list his options and rights in
// words, none of his pages with a setting's key.
#include "webpages/tests/HtmlPageReader.h"
#include "webpages/tests/PageXmlReader.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "foundation/config/EngineServices.h"
#include "screening/rules/SystemRules.h"
#include "services/XSLTranslator.h"
#include "testsupport/TestSupport.h"
#include "webpages/AccountSettingsPages.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace settingdescriptionstest {

using namespace settingstest;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TemplatesFolder() { return std::string(QM_SOURCE_DIR) + "/Templates/"; }

// The descriptions file read as the data it is.
class Descriptions {
public:
    struct Entry {
        bool found = false;
        std::string kind, min, max;
        std::set<std::string> options;
    };

    Descriptions() : xml_(ReadFile(TemplatesFolder() + "common/setting_descriptions.xsl")) {}
    bool Readable() const { return xml_.WellFormed(); }

    Entry Find(const std::string& section, const std::string& name) const {
        Entry entry;
        const std::string in = "//section[@name='" + section + "']";
        std::string at = in + "/setting[@name='" + name + "']";
        if (xml_.Count(at) == 0) {
            const std::string shared = " " + xml_.One(in + "/@shared") + " ";
            if (shared.find(" " + name + " ") == std::string::npos) return entry;
            at = "//shared[@name='" + name + "']";
        }
        entry.found = xml_.Count(at) == 1;
        entry.kind = xml_.One(at + "/@kind");
        entry.min = xml_.One(at + "/@min");
        entry.max = xml_.One(at + "/@max");
        for (const std::string& value : xml_.All(at + "/option/@value")) entry.options.insert(value);
        const std::string list = xml_.One(at + "/@choices");
        if (!list.empty())
            for (const std::string& value : xml_.All("//choices[@id='" + list + "']/option/@value"))
                entry.options.insert(value);
        return entry;
    }

private:
    pagetest::PageXml xml_;
};

// A rendered page read as HTML: the labelled fields.
class RenderedForm : public pagetest::HtmlPage {
public:
    using HtmlPage::HtmlPage;

    // "label text" -> the name of the field it labels, for every label.
    std::vector<std::pair<std::string, std::string>> LabelledFields() const {
        std::vector<std::pair<std::string, std::string>> fields;
        for (xmlNodePtr label : Select("//label[@for]")) {
            const std::string target = Attribute(label, "for");
            const std::vector<xmlNodePtr> field = Select("//*[@id='" + target + "']");
            if (field.empty()) continue;
            fields.emplace_back(Trimmed(Text(label)), Attribute(field.front(), "name"));
        }
        return fields;
    }
    std::vector<std::string> Undescribed() const {
        std::vector<std::string> names;
        for (xmlNodePtr node : Select("//*[@data-qm-undescribed]"))
            names.push_back(Attribute(node, "data-qm-undescribed"));
        return names;
    }
    // The values of the options of the select with that id: the chosen one
    // first, then the one the list does not know (empty: none).
    std::pair<std::string, std::string> Chosen(const std::string& id) const {
        const std::string at = "//select[@id='" + id + "']/option";
        const std::vector<xmlNodePtr> chosen = Select(at + "[@selected]");
        const std::vector<xmlNodePtr> unlisted = Select(at + "[@data-qm-unlisted]");
        return {chosen.size() == 1 ? Attribute(chosen.front(), "value") : "(not one)",
                unlisted.empty() ? std::string() : Attribute(unlisted.front(), "value")};
    }
    // A setting's field as the user meets it: its kind ("flag", "choice",
    // "number", "text"), the name and section it is posted under, the value
    // it shows (a check box as YES or NO) and its label.
    struct Field {
        std::string kind, name, section, value, label;
    };
    Field FieldOf(const std::string& id) const {
        Field field;
        const std::vector<xmlNodePtr> found = Select("//*[@id='" + id + "']");
        if (found.size() != 1) return field;
        xmlNodePtr node = found.front();
        const std::string tag = reinterpret_cast<const char*>(node->name);
        field.name = Attribute(node, "name");
        field.section = Attribute(node, "data-section");
        if (tag == "select") {
            field.kind = "choice";
            const std::vector<xmlNodePtr> chosen = Select("//select[@id='" + id + "']/option[@selected]");
            field.value = chosen.size() == 1 ? Attribute(chosen.front(), "value") : "(not one)";
        } else if (Attribute(node, "type") == "checkbox") {
            field.kind = "flag";
            field.value = xmlHasProp(node, reinterpret_cast<const xmlChar*>("checked")) ? "YES" : "NO";
        } else {
            field.kind = Attribute(node, "inputmode").empty() ? "text" : "number";
            field.value = Attribute(node, "value");
        }
        const std::vector<xmlNodePtr> labels = Select("//label[@for='" + id + "']");
        field.label = labels.size() == 1 ? Trimmed(Text(labels.front())) : "(no label)";
        return field;
    }
    // The setting records the page's script posts: every field with a
    // section, with the value it shows.
    std::vector<Posted> Records() const {
        std::vector<Posted> records;
        for (xmlNodePtr node : Select("//*[@data-section]")) {
            const Field field = FieldOf(Attribute(node, "id"));
            records.push_back({field.section, field.name, field.value});
        }
        return records;
    }
    // The options of the select with that id as "value=text" lines.
    std::string Options(const std::string& id) const {
        std::string lines;
        for (xmlNodePtr option : Select("//select[@id='" + id + "']/option"))
            lines += Attribute(option, "value") + "=" + Trimmed(Text(option)) + "\n";
        return lines;
    }
    // What the number field with that id says of its bounds ("(none)"
    // without).
    std::string RangeOf(const std::string& id) const {
        const std::vector<xmlNodePtr> found = Select("//*[@id='" + id + "']/following-sibling::*[@class='qm-range']");
        return found.empty() ? std::string("(none)") : Trimmed(Text(found.front()));
    }
    // The rows of the table with that id: header cell, data cell.
    std::vector<std::pair<std::string, std::string>> Rows(const std::string& id) const {
        std::vector<std::pair<std::string, std::string>> rows;
        for (xmlNodePtr row : Select("//table[@id='" + id + "']/tbody/tr")) {
            std::string header, data;
            for (xmlNodePtr cell = row->children; cell; cell = cell->next) {
                if (cell->type != XML_ELEMENT_NODE) continue;
                const std::string tag = reinterpret_cast<const char*>(cell->name);
                (tag == "th" ? header : data) = Trimmed(Text(cell));
            }
            rows.emplace_back(header, data);
        }
        return rows;
    }
    // The configuration overview's settings, one per row: section, key,
    // label (empty without description), value shown.
    struct ConfigRow {
        std::string section, domain, caption, name, label, key, value;
    };
    std::vector<ConfigRow> ConfigRows() const {
        std::vector<ConfigRow> rows;
        for (xmlNodePtr row : Select("//table[@data-section]/tbody/tr")) {
            xmlNodePtr table = row->parent->parent;
            ConfigRow r;
            r.section = Attribute(table, "data-section");
            r.domain = Attribute(table, "data-domain");
            for (xmlNodePtr part = table->children; part; part = part->next)
                if (part->type == XML_ELEMENT_NODE && xmlStrcmp(part->name, BAD_CAST "caption") == 0)
                    r.caption = Trimmed(Text(part));
            r.name = Attribute(row, "data-setting");
            const std::string at = "//table[@data-section='" + r.section + "'][@data-domain='" + r.domain +
                                   "']/tbody/tr[@data-setting='" + r.name + "']";
            const std::vector<xmlNodePtr> label = Select(at + "/th/*[@class='qm-setting-label']");
            const std::vector<xmlNodePtr> key = Select(at + "/th/*[@class='qm-setting-key']");
            const std::vector<xmlNodePtr> value = Select(at + "/td");
            r.label = label.empty() ? "" : Trimmed(Text(label.front()));
            r.key = key.empty() ? "" : Trimmed(Text(key.front()));
            r.value = value.empty() ? "(none)" : Trimmed(Text(value.front()));
            rows.push_back(r);
        }
        return rows;
    }
    // The text a reader meets in the page's body.
    std::string BodyText() const {
        const std::vector<xmlNodePtr> body = Select("//body");
        return body.empty() ? std::string() : Text(body.front());
    }
};

struct ShownSetting {
    std::string section, name, value;
};

std::vector<ShownSetting> ShownSettings(const std::string& xml) {
    std::vector<ShownSetting> shown;
    const pagetest::PageXml page(xml);
    for (size_t i = 1; i <= page.Count("/*/Settings"); ++i) {
        const std::string at = "/*/Settings[" + std::to_string(i) + "]";
        const std::string section = page.One(at + "/@type");
        const size_t count = page.Count(at + "/Setting");
        for (size_t j = 1; j <= count; ++j) {
            const std::string one = at + "/Setting[" + std::to_string(j) + "]";
            shown.push_back({section, page.One(one + "/Name"), page.One(one + "/Value")});
        }
    }
    return shown;
}

// The page's XML as the web server hands it to the template, with the
// caller's Access element.
std::string WithAccess(std::string xml, bool admin, bool global) {
    const std::string access = std::string("<Access><IsAdmin>") + (admin ? "1" : "0") + "</IsAdmin><IsGlobalAdmin>" +
                               (global ? "1" : "0") + "</IsGlobalAdmin><UserID>1</UserID></Access>";
    const size_t end = xml.rfind("</root>");
    if (end != std::string::npos) xml.insert(end, access);
    return xml;
}

// Whether a name reads as a setting's key: a word of capitals inside
// ("ItemsPerPage", "SendWelcomeMsg").
bool LooksLikeAKey(const std::string& name) {
    for (size_t i = 1; i < name.size(); ++i)
        if (std::islower(static_cast<unsigned char>(name[i - 1])) && std::isupper(static_cast<unsigned char>(name[i])))
            return true;
    return false;
}

class SettingDescriptionsTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        LoadEveryProcessWideSection();
    }

    std::string Render(const std::string& templateName, const std::string& xml) {
        std::string html;
        CXSLTranslator().Transform(TemplatesFolder() + templateName, "en", xml, html);
        return html;
    }
    // The virus checking page as the caller sees it, rendered.
    RenderedForm VirusPage(Caller caller) {
        const Outcome shown = Call(caller, "view=virus_checking");
        EXPECT_TRUE(shown.error.empty()) << shown.error;
        return RenderedForm(Render("virus_checking.xsl", shown.xml));
    }
    int64_t GlobalAntiVirusRule() {
        std::vector<ScriptRecord> scripts;
        EXPECT_TRUE(ReadAllScripts(db_, scripts));
        for (const ScriptRecord& s : scripts)
            if (s.editor == RuleAntiVirus && s.scope == ScriptScope::Global) return s.id;
        ADD_FAILURE() << "no global Anti-Virus rule";
        return 0;
    }
};

TEST_F(SettingDescriptionsTest, EverySettingsPageOfThePageTableShowsItsSettingsInWords) {
    const Descriptions descriptions;
    ASSERT_TRUE(descriptions.Readable());
    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    std::set<std::string> pages;
    size_t atLeast = 0, between = 0, unbounded = 0;
    for (size_t i = 0; i < count; ++i) {
        const PageTableRow& row = rows[i];
        if (!row.factory || !row.templateName) continue;
        const std::string style = ReadFile(TemplatesFolder() + row.templateName);
        if (style.find("common/settings.xsl") == std::string::npos) continue;
        SCOPED_TRACE(row.name);
        const Outcome shown = Call(Caller::Global, std::string("view=") + row.name);
        // The page of one selector's key needs the selector.
        if (std::string(row.name) == "sign_view_key") continue;
        ASSERT_TRUE(shown.error.empty()) << shown.error;
        const std::vector<ShownSetting> settings = ShownSettings(shown.xml);
        if (settings.empty()) continue;
        pages.insert(row.name);
        for (const ShownSetting& s : settings) {
            const Descriptions::Entry d = descriptions.Find(s.section, s.name);
            EXPECT_TRUE(d.found) << s.section << "/" << s.name << " has no description";
            if (d.kind == "choice") {
                EXPECT_TRUE(d.options.count(s.value))
                    << s.section << "/" << s.name << " stores \"" << s.value << "\", which is none of its choices";
            }
        }
        const RenderedForm form(Render(row.templateName, shown.xml));
        ASSERT_TRUE(form.Parsed());
        EXPECT_TRUE(form.Undescribed().empty()) << form.Undescribed().front();
        std::set<std::string> names;
        for (const ShownSetting& s : settings) names.insert(s.name);
        size_t labelled = 0;
        for (const auto& [label, field] : form.LabelledFields()) {
            if (!names.count(field)) continue;
            ++labelled;
            EXPECT_NE(label, field) << "a field labelled with its bare name";
            EXPECT_FALSE(label.empty()) << field;
        }
        EXPECT_GT(labelled, 0u);
        // A number's bounds: "(min-max)" with both, "(at least min)" with a
        // lower one alone.
        for (const ShownSetting& s : settings) {
            const Descriptions::Entry d = descriptions.Find(s.section, s.name);
            const std::string id = "set-" + s.section + "-" + s.name;
            if (d.kind != "number" || form.TextOf(id) == "(none)") continue;
            const std::string expected = d.min.empty()   ? "(none)"
                                         : d.max.empty() ? "(at least " + d.min + ")"
                                                         : "(" + d.min + "\u2013" + d.max + ")";
            EXPECT_EQ(form.RangeOf(id), expected) << s.section << "/" << s.name;
            ++(d.min.empty() ? unbounded : d.max.empty() ? atLeast : between);
        }
        // The keys are hints for administrators, whom the web server names
        // in the page's Access.
        EXPECT_EQ(form.Count("//*[contains(@class, 'qm-setting-key')]"), 0u);
        const RenderedForm administrators(Render(row.templateName, WithAccess(shown.xml, true, false)));
        const size_t fields = administrators.Count("//div[contains(concat(' ', @class, ' '), ' qm-setting ')]");
        EXPECT_GT(fields, 0u);
        EXPECT_EQ(administrators.Count(
                      "//div[contains(concat(' ', @class, ' '), ' qm-setting ')]//*[@class='qm-setting-key']"),
                  fields);
    }
    EXPECT_GT(atLeast, 0u);
    EXPECT_GT(between, 0u);
    EXPECT_GT(unbounded, 0u);
    // The settings pages of the screening, server and account families.
    for (const char* view : {"greylisting", "virus_checking", "spf", "dk_dkim", "smtp_config", "remote_delivery",
                             "archiving", "local_spamd_config", "user_options_config", "quarantine_options", "backup"})
        EXPECT_TRUE(pages.count(view)) << view;
}

TEST_F(SettingDescriptionsTest, AChoiceShowsAStoredValueItDoesNotListAsItIsAndKeepsIt) {
    EXPECT_EQ(VirusPage(Caller::Global).Chosen("set-VirusScanning-OnVirusAction"),
              std::make_pair(std::string("0"), std::string()));
    Exec("update settings set val = '7' where domainid = 0 and section = 'VirusScanning' and name = 'OnVirusAction'");
    EXPECT_EQ(VirusPage(Caller::Global).Chosen("set-VirusScanning-OnVirusAction"),
              std::make_pair(std::string("7"), std::string("7")));
}

TEST_F(SettingDescriptionsTest, TheVirusPageOfADomainWithItsOwnSettingsSaysSoAndOffersTheWayBack) {
    RenderedForm before = VirusPage(Caller::AdminA);
    EXPECT_EQ(before.TextOf("qm-deviates"), "This domain uses the global settings.");
    EXPECT_EQ(before.TextOf("qm-settings-reset"), "(none)");
    const Outcome saved =
        Call(Caller::AdminA, "view=virus_checking", PostBody({{"VirusScanning", "ExcludeAuth", "YES"}}, alpha_.id));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    const Outcome shown = Call(Caller::AdminA, "view=virus_checking");
    EXPECT_EQ(pagetest::PageXml(shown.xml).One("/*/Deviates"), "YES") << shown.xml;
    const RenderedForm after(Render("virus_checking.xsl", shown.xml));
    EXPECT_EQ(after.TextOf("qm-deviates"), "This domain has settings of its own.");
    EXPECT_EQ(after.TextOf("qm-settings-reset"), "Use the global settings again");
}

TEST_F(SettingDescriptionsTest, TheVirusPageSaysWhenTheRuleThatScansIsSwitchedOff) {
    EXPECT_EQ(VirusPage(Caller::Global).TextOf("qm-antivirus-off"), "(none)");
    ASSERT_TRUE(WriteScriptIsEnabled(db_, GlobalAntiVirusRule(), false));
    const std::string off = VirusPage(Caller::Global).TextOf("qm-antivirus-off");
    EXPECT_NE(off.find("Virus scanning is off"), std::string::npos) << off;
    EXPECT_NE(VirusPage(Caller::AdminA).TextOf("qm-antivirus-off"), "(none)");
    // A domain's own copy of the rule decides for its mail (the form posts
    // every field, the switch among them).
    const Outcome saved =
        Call(Caller::AdminA, "view=virus_checking",
             PostBody({{"VirusScanning", "Enable", "YES"}, {"VirusScanning", "ExcludeAuth", "YES"}}, alpha_.id));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    EXPECT_EQ(VirusPage(Caller::AdminA).TextOf("qm-antivirus-off"), "(none)");
    EXPECT_NE(VirusPage(Caller::Global).TextOf("qm-antivirus-off"), "(none)");
}

TEST_F(SettingDescriptionsTest, WhileTheRuleIsOffTheScanningSwitchSaysThatTheRuleDecides) {
    const std::string governs = "The Anti-Virus rule decides";
    RenderedForm on = VirusPage(Caller::Global);
    EXPECT_EQ(on.TextOf("qm-scanning-governed"), "(none)");
    EXPECT_EQ(on.FieldOf("set-VirusScanning-Enable").label, "Scan messages for viruses");
    ASSERT_TRUE(WriteScriptIsEnabled(db_, GlobalAntiVirusRule(), false));
    RenderedForm off = VirusPage(Caller::Global);
    // The switch keeps its place, first of its section, with the note after it.
    EXPECT_EQ(off.FieldOf("set-VirusScanning-Enable").label, "Scan messages for viruses");
    EXPECT_EQ(off.TextOf("qm-scanning-governed").rfind(governs, 0), 0u) << off.TextOf("qm-scanning-governed");
    EXPECT_EQ(VirusPage(Caller::AdminA).TextOf("qm-scanning-governed").rfind(governs, 0), 0u);
    // What the note says of a save: the form as shown changes nothing, a
    // change writes the rule again and switches it on.
    std::vector<Posted> records = off.Records();
    ASSERT_TRUE(Call(Caller::Global, "view=virus_checking", PostBody(records, 0)).error.empty());
    EXPECT_NE(VirusPage(Caller::Global).TextOf("qm-scanning-governed"), "(none)");
    for (Posted& record : records)
        if (record.name == "ExcludeAuth") record.value = record.value == "YES" ? "NO" : "YES";
    const Outcome saved = Call(Caller::Global, "view=virus_checking", PostBody(records, 0));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    std::vector<ScriptRecord> scripts;
    ASSERT_TRUE(ReadAllScripts(db_, scripts));
    for (const ScriptRecord& script : scripts)
        if (script.id == GlobalAntiVirusRule()) EXPECT_EQ(script.enabled, 1);
    EXPECT_EQ(VirusPage(Caller::Global).TextOf("qm-scanning-governed"), "(none)");
}

TEST_F(SettingDescriptionsTest, TheVirusPageOffersOnlyTheEnginesWhosePlugInIsInstalled) {
    const std::string plugins = InstallRoot() + "Plugins";
    const std::string none = "(none)";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // folder, file
        bool clamAV, klav;
        std::string missing;
    };
    const std::vector<Case> cases = {
        {"no plug-in",
         {},
         false,
         false,
         "Not installed, so not offered: ClamAV, KLAV No engine is installed: no message can be scanned for viruses."},
        {"ClamAV only", {{"ClamAV", "QMAV_ClamAVPlugin.so"}}, true, false, "Not installed, so not offered: KLAV"},
        {"KLAV only", {{"Klav", "QMAV_KlavPlugin.so"}}, false, true, "Not installed, so not offered: ClamAV"},
        {"both", {{"ClamAV", "QMAV_ClamAVPlugin.so"}, {"Klav", "QMAV_KlavPlugin.so"}}, true, true, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(plugins);
        for (const auto& [folder, file] : c.files) {
            std::filesystem::create_directories(plugins + "/" + folder);
            std::ofstream(plugins + "/" + folder + "/" + file) << "a plug-in";
        }
        const RenderedForm page = VirusPage(Caller::Global);
        EXPECT_EQ(page.FieldOf("set-VirusPlugins-EnableClamAV").label, c.clamAV ? "Use the ClamAV engine" : "");
        EXPECT_EQ(page.FieldOf("set-VirusPlugins-EnableKLAV").label, c.klav ? "Use the KLAV engine" : "");
        EXPECT_EQ(page.TextOf("qm-engines-missing"), c.missing);
        // Saved as shown, the switch of an engine not offered keeps its value.
        const Outcome saved = Call(Caller::Global, "view=virus_checking", PostBody(page.Records(), 0));
        ASSERT_TRUE(saved.error.empty()) << saved.error;
        CSettingsMap engines(&db_, 0);
        engines.Load("VirusPlugins", 0, false);
        EXPECT_EQ(engines.GetString("EnableKLAV"), "YES");
        EXPECT_EQ(engines.GetString("EnableClamAV"), "YES");
    }
    std::filesystem::remove_all(plugins);
    // A domain's administrator sees no engines: they are switched globally.
    EXPECT_EQ(VirusPage(Caller::AdminA).TextOf("qm-section-VirusPlugins"), none);
}

TEST_F(SettingDescriptionsTest, TheSmtpPageChoosesTheDefaultDomainByNameAndKeepsANumberNoDomainHas) {
    const std::string field = "set-Domain-DefaultDomainID";
    auto store = [&](const std::string& value) {
        Exec("update settings set val = '" + value +
             "' where domainid = 0 and section = 'Domain' and name = 'DefaultDomainID'");
        ASSERT_TRUE(GlobalSettings("Domain").Load(&db_, "Domain"));
    };
    auto page = [&] {
        const Outcome shown = Call(Caller::Global, "view=smtp_config");
        EXPECT_TRUE(shown.error.empty()) << shown.error;
        return RenderedForm(Render("smtp_config.xsl", shown.xml));
    };
    const std::string alpha = std::to_string(alpha_.id), beta = std::to_string(beta_.id);
    // The new database's own domain besides the two of the fixture.
    const int64_t example = FindDomainId(db_, "example.com");
    ASSERT_GT(example, 0);
    const std::string domains =
        "0=None\n" + alpha + "=alpha.test\n" + beta + "=beta.test\n" + std::to_string(example) + "=example.com\n";
    struct Case {
        const char* name;
        std::string stored;
        std::string options;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"a domain", beta, domains, "Default domain"},
        {"none", "0", domains, "Default domain"},
        {"a number no domain has", "999999", domains + "999999=999999 (no longer a domain)\n", "Default domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.stored);
        const RenderedForm shown = page();
        EXPECT_EQ(shown.Options(field), c.options);
        const RenderedForm::Field chosen = shown.FieldOf(field);
        EXPECT_EQ(chosen.kind + " " + chosen.value + " " + chosen.label, "choice " + c.stored + " " + c.label);
        // Saved as shown, the number stays.
        const Outcome saved = Call(Caller::Global, "view=smtp_config", PostBody(shown.Records(), 0));
        ASSERT_TRUE(saved.error.empty()) << saved.error;
        CSettingsMap stored(&db_, 0);
        stored.Load("Domain", 0, false);
        EXPECT_EQ(stored.GetString("DefaultDomainID"), c.stored);
    }
    // Another domain chosen is stored by its number.
    std::vector<Posted> records = page().Records();
    for (Posted& record : records)
        if (record.name == "DefaultDomainID") record.value = alpha;
    ASSERT_EQ(Call(Caller::Global, "view=smtp_config", PostBody(records, 0)).error, "");
    CSettingsMap stored(&db_, 0);
    stored.Load("Domain", 0, false);
    EXPECT_EQ(stored.GetString("DefaultDomainID"), alpha);
}

// A user's own options page, one row per setting it may show: the field,
// its label as the user reads it and as an administrator does (nullptr:
// the same), what a new user meets (nullptr: no field) and a value of the
// user's own.
struct UserPageRow {
    const char* section;
    const char* name;
    const char* kind;
    const char* label;
    const char* administrators;
    const char* fresh;
    const char* stored;
};
constexpr UserPageRow kUserPageRows[] = {
    {"UserOptions", "Language", "choice", "Language of the mails to you", "Language", "en", "de"},
    {"UserOptions", "AutoExemptOutbound", "flag", "White-list the recipients you write to",
     "White-list the recipients users write to", "YES", "NO"},
    {"UserOptions", "ItemsPerPage", "number", "Rows per page", nullptr, "50", "25"},
    {"UserOptions", "DisableSpamFilter", "flag", "Spam filter switched off", "Spam filter off", nullptr, "YES"},
    // A new user meets the quarantine options in force for him, his
    // domain's (here the global ones), with his own switched off.
    {"Quarantine", "OverideOptions", "flag", "Use your own quarantine options", "Use the user's own quarantine options",
     "NO", "YES"},
    {"Quarantine", "HoldMsgs", "flag", "Keep spam in your quarantine", "Keep spam in the user's quarantine", "YES",
     "NO"},
    {"Quarantine", "ReportInterval", "choice", "Quarantine report", nullptr, "1", "3"},
    {"Quarantine", "ReportHours", "number", "Report every", nullptr, "4", "6"},
    {"Quarantine", "TagSubject", "flag", "Tag the subject", nullptr, "YES", "NO"},
    {"Quarantine", "SubjectTag", "text", "Subject tag", nullptr, "*** SPAM ***", "[spam]"},
    {"Quarantine", "AddHeader", "flag", "Add a header", nullptr, "YES", "NO"},
    {"Quarantine", "Header", "text", "Header to add", nullptr, "X-Spam-Flag: YES", "X-Spam: yes"},
    {"Quarantine", "LastReportSent", "text", "Last quarantine report sent", nullptr, nullptr, "2026-12-17 03:00:00"},
};
// A domain's setting that nothing reads for one user: never on his page,
// though his options are loaded with the domain's values.
constexpr UserPageRow kDomainOnly = {"UserOptions", "SendWelcomeMsg", "flag", "", nullptr, nullptr, "YES"};

std::string Shown(const RenderedForm::Field& f) {
    return f.kind + " " + f.section + "/" + f.name + " = \"" + f.value + "\" labelled \"" + f.label + "\"";
}

std::string FieldId(const UserPageRow& row) { return std::string("set-") + row.section + "-" + row.name; }

class UserOptionsPage : public SettingDescriptionsTest {
protected:
    // The user's options page as he sees it, rendered, after checking that
    // each setting it shows is described and each field it posts is a row
    // of the table.
    RenderedForm Page() {
        const Outcome shown = Call(Caller::User, "view=user_settings&user=" + std::to_string(user_));
        EXPECT_TRUE(shown.error.empty()) << shown.error;
        const std::vector<std::string> languages = pagetest::PageXml(shown.xml).All("/*/Language/Code");
        for (const ShownSetting& s : ShownSettings(shown.xml)) {
            const Descriptions::Entry d = descriptions_.Find(s.section, s.name);
            EXPECT_TRUE(d.found) << s.section << "/" << s.name << " has no description";
            if (d.kind == "choice") {
                EXPECT_TRUE(d.options.count(s.value)) << s.section << "/" << s.name << " " << s.value;
            }
            if (d.kind == "language") {
                EXPECT_NE(std::ranges::find(languages, s.value), languages.end()) << s.value;
            }
        }
        RenderedForm form(Render("user_settings.xsl", shown.xml));
        EXPECT_TRUE(form.Parsed());
        EXPECT_TRUE(form.Undescribed().empty()) << form.Undescribed().front();
        // Every field posted is a row of the table, but the password
        // fields, which are the page's own.
        for (const Posted& posted : form.Records()) {
            const bool row = std::ranges::any_of(kUserPageRows, [&](const UserPageRow& r) {
                return posted.section == r.section && posted.name == r.name;
            });
            EXPECT_TRUE(row || posted.section == "ChangePassword")
                << posted.section << "/" << posted.name << " is no row of the table";
        }
        return form;
    }
    // Posts the records as the page's script does; answers the page error.
    std::string Save(const std::vector<Posted>& records) {
        return Call(Caller::User, "view=user_settings&user=" + std::to_string(user_), PostBody(records, 0)).error;
    }
    // The user's own stored value ("(no row)" without one).
    std::string Own(const char* section, const char* name) {
        CUserSettingsMap own(&db_, user_);
        own.Load(section, false);
        std::string value;
        return own.Lookup(name, value) ? value : "(no row)";
    }
    void StoreOwn(const char* section, const char* name, const char* value) {
        CUserSettingsMap own(&db_, user_);
        own.Load(section, false);
        own.SetString(name, value);
        ASSERT_TRUE(own.Save()) << name;
    }
    // The user's domain's own AllowQuarantineConfig.
    void AllowQuarantineConfig(const char* value) {
        CSettingsMap rights(&db_, alpha_.id);
        rights.Load("UserRights", alpha_.id, false);
        rights.SetString("AllowQuarantineConfig", value);
        ASSERT_TRUE(rights.Save(false));
    }
    static size_t QuarantineFields(const RenderedForm& form) {
        return std::ranges::count_if(form.Records(), [](const Posted& p) { return p.section == "Quarantine"; });
    }

    const Descriptions descriptions_;
};

TEST_F(UserOptionsPage, ShowsEverySettingTheUserDecidesInWordsAndNoneOfTheDomainOnly) {
    ASSERT_TRUE(descriptions_.Readable());
    const RenderedForm fresh = Page();
    for (const UserPageRow& row : kUserPageRows) {
        SCOPED_TRACE("a new user");
        const RenderedForm::Field none;
        EXPECT_EQ(Shown(fresh.FieldOf(FieldId(row))),
                  row.fresh ? Shown({row.kind, row.name, row.section, row.fresh, row.label}) : Shown(none));
    }
    // A domain's setting stays off the page even as the user's own row.
    EXPECT_EQ(fresh.FieldOf(FieldId(kDomainOnly)).name, "");
    for (const UserPageRow& row : kUserPageRows) StoreOwn(row.section, row.name, row.stored);
    StoreOwn(kDomainOnly.section, kDomainOnly.name, kDomainOnly.stored);
    const RenderedForm form = Page();
    for (const UserPageRow& row : kUserPageRows) {
        SCOPED_TRACE("every setting his own");
        EXPECT_EQ(Shown(form.FieldOf(FieldId(row))), Shown({row.kind, row.name, row.section, row.stored, row.label}));
    }
    EXPECT_EQ(form.FieldOf(FieldId(kDomainOnly)).name, "");
}

// The fields the page saves are the rows of the table, in its order, and
// a switch is one the descriptions call a flag: the save keeps and stores
// what the page shows.
TEST_F(UserOptionsPage, SavesTheFieldsItShowsAndStoresItsSwitchesAsFlags) {
    ASSERT_TRUE(descriptions_.Readable());
    std::vector<std::string> saved, shown;
    for (const UserOptionField& field : UserOptionFields()) {
        saved.push_back(std::string(field.section) + "/" + field.name);
        EXPECT_EQ(field.flag, descriptions_.Find(field.section, field.name).kind == "flag") << saved.back();
    }
    for (const UserPageRow& row : kUserPageRows) shown.push_back(std::string(row.section) + "/" + row.name);
    EXPECT_EQ(saved, shown);
}

TEST_F(UserOptionsPage, ANewUserWithTheRightSwitchesToHisOwnQuarantineOptions) {
    // Saved as it is shown, the page keeps his domain's options in force
    // and writes none of his own.
    std::vector<Posted> records = Page().Records();
    ASSERT_EQ(Save(records), "");
    EXPECT_EQ(Own("Quarantine", "OverideOptions"), "(no row)");
    EXPECT_EQ(Own("Quarantine", "ReportInterval"), "(no row)");
    EXPECT_EQ(Own("Quarantine", "LastReportSent"), "(no row)");
    EXPECT_EQ(Own("UserOptions", "SendWelcomeMsg"), "(no row)");

    for (Posted& record : records) {
        if (record.name == "OverideOptions") record.value = "YES";
        if (record.name == "ReportInterval") record.value = "2";
    }
    ASSERT_EQ(Save(records), "");
    EXPECT_EQ(Own("Quarantine", "OverideOptions"), "YES");
    EXPECT_EQ(Own("Quarantine", "ReportInterval"), "2");
    const RenderedForm shown = Page();
    EXPECT_EQ(shown.FieldOf("set-Quarantine-OverideOptions").value, "YES");
    EXPECT_EQ(shown.FieldOf("set-Quarantine-ReportInterval").value, "2");
}

TEST_F(UserOptionsPage, WithoutTheRightHisQuarantineOptionsAreNeitherShownNorPosted) {
    AllowQuarantineConfig("NO");
    EXPECT_EQ(QuarantineFields(Page()), 0u);
    // Rows of his own, from before the right was taken, stay as they are.
    StoreOwn("Quarantine", "OverideOptions", "YES");
    const RenderedForm form = Page();
    EXPECT_EQ(QuarantineFields(form), 0u);
    ASSERT_EQ(Save(form.Records()), "");
    EXPECT_EQ(Own("Quarantine", "OverideOptions"), "YES");
}

// The configuration overview on a new database with some values changed:
// one row a case, the value stored (nullptr: the new database's), then
// what the overview shows: caption, label (empty: by key alone), value.
struct OverviewCase {
    const char* section;
    const char* name;
    const char* stored;
    const char* caption;
    const char* label;
    const char* shown;
};
constexpr OverviewCase kOverviewCases[] = {
    // Switches that name passwords are no secrets.
    {"Special", "AllowPlainTextPasswords", "YES", "SMTP options - Global", "Allow plain passwords without TLS", "Yes"},
    {"UserRights", "AllowPasswordModification", nullptr, "User rights - Global", "Users may change their password",
     "Yes"},
    {"UserRights", "AllowLostPasswordLink", "NO", "User rights - Global", "Offer the forgotten-password link", "No"},
    {"Special", "MaxSMTPMessageSize", "10240", "SMTP options - Global", "Largest message", "10240 thousand bytes"},
    {"VirusScanning", "OnVirusAction", "1", "Virus scanning - Global", "When a virus is found",
     "Move the message to the administrators' quarantine"},
    {"CBV", "FailAction", "2", "Call-back verification - Global", "When the check fails", "Reject the message"},
    {"Domain", "HeloDomainName", "mx.alpha.test", "SMTP server - Global", "Name of this server (HELO)",
     "mx.alpha.test"},
    // The secrets, by their descriptions.
    {"RemoteDelivery", "AuthPassword", "smart-Secret-1", "Remote delivery - Global", "Password", "********"},
    {"OutbreakProtectionProxy", "ProxyPassword", "proxy-Secret-2", "Outbreak protection: proxy - Global",
     "Proxy password", "********"},
    {"Advanced", "NTPassword", "nt-Secret-3", "Account the service runs as - Global", "Password", "********"},
    // Without description: by key, as stored.
    {"Special", "Note", "x<1>", "SMTP options - Global", "", "x<1>"},
    {"Custom", "Odd", "1", "Custom - Global", "", "1"},
    {"Timeouts", "Connect", nullptr, "Time-outs - Global", "Give up connecting after", "30 seconds"},
    {"Logs", "MaxSize", nullptr, "Logs - Global", "Largest file", "52428800 bytes"},
    // A unit after exactly 1 in its form for one, else as described.
    {"RemoteDelivery", "FailDays", "1", "Remote delivery - Global", "Give up after", "1 day"},
    {"RemoteDelivery", "RetryPeriod", "10", "Remote delivery - Global", "Retry after that every", "10 minutes"},
    {"VirusUpdates", "HourlyOffset", "1", "Virus signature updates - Global", "Hourly update at",
     "1 minute past the hour"},
    {"Special", "EmergencyCutoff", "1", "SMTP options - Global", "Close the connection beyond", "1 thousand bytes"},
    {"CBV", "FailScore", "1.0", "Call-back verification - Global", "Score to add", "1.0 points"},
    {"Tarpit", "Interval", "0", "Tarpitting - Global", "Delay before each command", "0 seconds"},
};

class ConfigOverview : public SettingDescriptionsTest {
protected:
    void SetUp() override {
        SettingDescriptionsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        savedTemplates_ = GlobalSettings("Directories").GetString("Templates");
        UseTemplates(TemplatesFolder());
    }
    void TearDown() override {
        UseTemplates(savedTemplates_);
        SettingDescriptionsTest::TearDown();
    }
    static void UseTemplates(const std::string& folder) {
        GlobalSettings("Directories").SetString("Templates", folder);
        GlobalSettings("Directories").MergeChanges();
    }
    void Store(const char* section, const char* name, const char* value) {
        Exec(std::string("delete from settings where domainid = 0 and section = '") + section + "' and name = '" +
             name + "'");
        Exec(std::string("insert into settings (domainid, section, name, val) values (0, '") + section + "', '" + name +
             "', '" + value + "')");
    }
    Outcome Overview() {
        const Outcome shown = Call(Caller::Global, "view=config");
        EXPECT_TRUE(shown.error.empty()) << shown.error;
        return shown;
    }

    std::string savedTemplates_;
};

TEST_F(ConfigOverview, ReadsInWordsBySectionTitleAndLabelAndMasksOnlyWhatTheDescriptionsCallSecret) {
    for (const OverviewCase& c : kOverviewCases)
        if (c.stored) Store(c.section, c.name, c.stored);
    const Outcome shown = Overview();
    // The document, also the download, holds no secret.
    EXPECT_EQ(shown.xml.find("Secret-"), std::string::npos);
    EXPECT_NE(shown.xml.find("<Name>AllowPlainTextPasswords</Name><Value>YES</Value>"), std::string::npos);

    const RenderedForm page(Render("config.xsl", WithAccess(shown.xml, true, true)));
    ASSERT_TRUE(page.Parsed());
    const std::vector<RenderedForm::ConfigRow> rows = page.ConfigRows();
    for (const OverviewCase& c : kOverviewCases) {
        const auto row = std::ranges::find_if(rows, [&](const RenderedForm::ConfigRow& r) {
            return r.section == c.section && r.domain == "0" && r.name == c.name;
        });
        ASSERT_NE(row, rows.end()) << c.section << "/" << c.name << " is not shown";
        EXPECT_EQ(row->caption + " | " + row->label + " | " + row->key + " | " + row->value,
                  std::string(c.caption) + " | " + c.label + " | " + c.name + " | " + c.shown);
    }
    // Every masked value is one the descriptions call a password.
    const Descriptions descriptions;
    size_t masked = 0;
    for (const RenderedForm::ConfigRow& r : rows) {
        const bool password = descriptions.Find(r.section, r.name).kind == "password";
        if (r.value == "********") ++masked;
        EXPECT_TRUE(r.value != "********" || password) << r.section << "/" << r.name << " masked";
        EXPECT_TRUE(!password || r.value == "********" || r.value.empty()) << r.section << "/" << r.name;
        // A described setting reads by its label, the key beside it.
        if (descriptions.Find(r.section, r.name).found) {
            EXPECT_FALSE(r.label.empty()) << r.section << "/" << r.name;
        }
    }
    EXPECT_EQ(masked, 3u);
    // Sections by their titles, in the order of the alphabet.
    std::vector<std::string> titles;
    for (const RenderedForm::ConfigRow& r : rows) {
        std::string title = r.caption.substr(0, r.caption.rfind(" - "));
        std::ranges::transform(title, title.begin(), [](unsigned char c) { return std::tolower(c); });
        titles.push_back(title);
    }
    const auto unsorted = std::ranges::is_sorted_until(titles);
    EXPECT_EQ(unsorted, titles.end()) << "\"" << *unsorted << "\" after \"" << *(unsorted - 1) << "\"";
}

TEST_F(ConfigOverview, TheDefaultDomainReadsByName) {
    struct Case {
        std::string stored, shown;
    };
    const std::vector<Case> cases = {
        {std::to_string(beta_.id), "beta.test"},
        {"0", "None"},
        {"999999", "999999 (no longer a domain)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Store("Domain", "DefaultDomainID", c.stored.c_str());
        const RenderedForm page(Render("config.xsl", WithAccess(Overview().xml, true, true)));
        const std::vector<RenderedForm::ConfigRow> rows = page.ConfigRows();
        const auto row = std::ranges::find_if(rows, [](const RenderedForm::ConfigRow& r) {
            return r.section == "Domain" && r.domain == "0" && r.name == "DefaultDomainID";
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->label + " | " + row->value, "Default domain | " + c.shown);
    }
}

TEST_F(ConfigOverview, EveryUnitHasItsFormForOne) {
    const pagetest::PageXml descriptions(ReadFile(TemplatesFolder() + "common/setting_descriptions.xsl"));
    ASSERT_TRUE(descriptions.WellFormed());
    EXPECT_GT(descriptions.Count("//*[@unit]"), 50u);
    for (const std::string& unit : descriptions.All("//*[@unit]/@unit")) {
        EXPECT_EQ(descriptions.Count("//units/unit[@many = '" + unit + "'][@one != '']"), 1u) << unit;
    }
}

TEST_F(ConfigOverview, WithoutReadableDescriptionsEveryValueIsMasked) {
    Store("Advanced", "NTPassword", "nt-Secret-3");
    const qmtest::TempDir empty("qm-no-descriptions");
    UseTemplates(empty.Str() + "/");
    const Outcome shown = Overview();
    EXPECT_EQ(shown.xml.find("Secret-"), std::string::npos);
    const std::vector<std::string> values = pagetest::PageXml(shown.xml).All("/*/Settings/Setting/Value");
    EXPECT_GT(values.size(), 100u);
    for (const std::string& value : values) EXPECT_TRUE(value.empty() || value == "********") << value;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

class UserOwnPages : public UserOptionsPage {
protected:
    // The page as the plain user meets it, rendered, after checking that
    // no setting key of its XML reads anywhere in it.
    RenderedForm Shown(const std::string& view, const std::string& templateName) {
        const Outcome shown = Call(Caller::User, view);
        EXPECT_TRUE(shown.error.empty()) << shown.error;
        RenderedForm page(Render(templateName, WithAccess(shown.xml, false, false)));
        EXPECT_TRUE(page.Parsed());
        const std::string text = page.BodyText();
        const pagetest::PageXml xml(shown.xml);
        size_t keys = 0;
        for (const std::string& name : xml.All("/*/Settings/Setting/Name")) {
            if (!LooksLikeAKey(name)) continue;
            ++keys;
            EXPECT_EQ(text.find(name), std::string::npos) << view << " shows the key " << name;
        }
        EXPECT_GT(keys, 0u) << view;
        EXPECT_EQ(page.Count("//*[contains(@class, 'qm-setting-key')]"), 0u) << view;
        return page;
    }
};

TEST_F(UserOwnPages, HisDashboardAndAccountListHisOptionsAndRightsInWordsWithoutKeysOrTheDomainsOwn) {
    // A new user: his domain's options and rights, no language of his own.
    const Rows freshOptions = {{"White-list the recipients you write to", "Yes"}, {"Rows per page", "50 rows"}};
    const Rows freshRights = {
        {"You may change your password", "Yes"},        {"You may manage your quarantine", "Yes"},
        {"You may set your quarantine options", "Yes"}, {"You may see your message log", "Yes"},
        {"You may switch your spam filter off", "Yes"}, {"You may ask for your password on the sign-in page", "Yes"}};
    EXPECT_EQ(Shown("view=dashboard", "dashboard.xsl").Rows("qm-own-options"), freshOptions);
    const RenderedForm account = Shown("view=myaccount", "myaccount.xsl");
    EXPECT_EQ(account.Rows("qm-own-options"), freshOptions);
    EXPECT_EQ(account.Rows("qm-own-rights"), freshRights);

    // Options of his own, his domain's welcome mail among them, and a
    // right his domain takes away.
    StoreOwn("UserOptions", "Language", "de");
    StoreOwn("UserOptions", "AutoExemptOutbound", "NO");
    StoreOwn("UserOptions", "ItemsPerPage", "25");
    StoreOwn("UserOptions", "DisableSpamFilter", "YES");
    StoreOwn("UserOptions", "SendWelcomeMsg", "YES");
    CSettingsMap rights(&db_, alpha_.id);
    rights.Load("UserRights", alpha_.id, false);
    rights.SetString("AllowDisableSpamFilter", "NO");
    ASSERT_TRUE(rights.Save(false));
    const Rows ownOptions = {{"Language of the mails to you", "Deutsch"},
                             {"White-list the recipients you write to", "No"},
                             {"Rows per page", "25 rows"},
                             {"Spam filter switched off", "Yes"}};
    Rows ownRights = freshRights;
    ownRights[4].second = "No";
    EXPECT_EQ(Shown("view=dashboard", "dashboard.xsl").Rows("qm-own-options"), ownOptions);
    const RenderedForm own = Shown("view=myaccount", "myaccount.xsl");
    EXPECT_EQ(own.Rows("qm-own-options"), ownOptions);
    EXPECT_EQ(own.Rows("qm-own-rights"), ownRights);
    // One row per page reads as one.
    StoreOwn("UserOptions", "ItemsPerPage", "1");
    EXPECT_EQ(Shown("view=dashboard", "dashboard.xsl").Rows("qm-own-options")[2],
              std::make_pair(std::string("Rows per page"), std::string("1 row")));
}

TEST_F(UserOwnPages, HisOptionsPageShowsNoKeyToHimAndKeepsThemForAnAdministrator) {
    for (const UserPageRow& row : kUserPageRows) StoreOwn(row.section, row.name, row.stored);
    const RenderedForm mine = Shown("view=user_settings&user=" + std::to_string(user_), "user_settings.xsl");
    EXPECT_EQ(mine.FieldOf("set-Quarantine-OverideOptions").value, "YES");
    // His domain's administrator opens the same page: the keys are his
    // hints, the labels his own wording.
    const Outcome shown = Call(Caller::AdminA, "view=user_settings&user=" + std::to_string(user_));
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    const RenderedForm administrators(Render("user_settings.xsl", WithAccess(shown.xml, true, false)));
    EXPECT_NE(administrators.BodyText().find("OverideOptions"), std::string::npos);
    for (const UserPageRow& row : kUserPageRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mine.FieldOf(FieldId(row)).label, row.label);
        EXPECT_EQ(administrators.FieldOf(FieldId(row)).label, row.administrators ? row.administrators : row.label);
    }
}

} // namespace settingdescriptionstest
