/*
 * Carries the common work of the settings pages: filtering posted records, checking them, applying
 * them to settings maps, saving and showing. A save first checks the values, then applies those
 * that belong to the page, and writes only if a value really changes; after that the affected
 * rules are rebuilt or marked. CDomainSettingsPage does this for several sections of a chosen
 * domain, with domain 0 standing for the global settings, while CGlobalSettingsPage works on one
 * global map. Derived pages supply the sections, rule switches and hooks that these fixed
 * sequences call.
 */
#include "webpages/SettingsPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/fb/FbException.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/RulesMgr.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "webpages/DomainChoice.h"
#include "webpages/PageXml.h"
#include "webpages/SettingValueCheck.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {
constexpr const char* kSettingsPageSource = "SettingsPage.cpp";
} // namespace

// Stages of zero or below and stages already listed are dropped, so a caller may add the result of
// each rebuild without checking it.
void CStageList::Add(int stage) {
    if (stage > 0 && std::find(stages_.begin(), stages_.end(), stage) == stages_.end()) stages_.push_back(stage);
}

void CStageList::Mark(CRulesMgr* rules) const {
    // Without a rules manager there is nothing to mark, which lets callers pass Rules() on even
    // when it is null.
    if (!rules || stages_.empty()) return;
    if (stages_.size() == 1)
        rules->MarkStageDirty(stages_.front());
    else
        rules->MarkStagesDirty(stages_);
}

CSmtpDB& CSettingsPage::Database() {
    // Workers without a connection serve no settings page.
    if (!m_request.Database()) throw CExceptObj(CStr("No database connection"), kSettingsPageSource, __LINE__);
    return *m_request.Database();
}

CRulesMgr* CSettingsPage::Rules() const {
    const Services* services = m_request.ProgramServices();
    return services ? services->rules : nullptr;
}

std::string CSettingsPage::QueryText(const char* name) {
    std::string value;
    m_request.GetString(name, value, true);
    return value;
}

int64_t CSettingsPage::ChooseDomain() { return ChooseAdministeredDomain(*this, m_request); }

bool CSettingsPage::IsReset(int64_t pageDomain, int64_t& target) {
    return ReadResetTarget(*this, m_request, pageDomain, target);
}

void CSettingsPage::ResetDeviation(int64_t domain, const std::vector<const char*>& sections,
                                   const std::vector<int>& editors) {
    // Without its global rows the engine would have no values at all.
    if (domain == 0) return;
    CSmtpDB& db = Database();
    for (const char* section : sections) DeleteSettingsSection(db, section, domain);
    for (const int editor : editors) DeleteEditorScript(db, domain, editor);
}

void CheckPostedSettingValues(const CXMLDataClass& page, CSmtpDB& db, const std::vector<SettingRecord>& posted,
                              const CSettingDescriptions& descriptions, int64_t domain) {
    // The value a field shows: the one in force for the page's domain.
    std::map<std::string, CSettingsMap, std::less<>> inForce;
    // Loads a section's map on the first record that needs it and keeps it for the rest, so a form
    // with twenty fields of one section loads it once. It captures locals by reference and must
    // not be kept beyond this function.
    const auto shows = [&](const SettingRecord& record) {
        auto shown = inForce.find(record.section);
        if (shown == inForce.end()) {
            shown = inForce.try_emplace(record.section, &db, domain).first;
            shown->second.Load(record.section, domain, true);
        }
        std::string value;
        // Lets a form post back a value its list no longer offers, as long as it is the one shown.
        // A name without a value in force gets no such allowance.
        return shown->second.Lookup(record.name, value) && IsSameSettingValue(value, record.value);
    };
    // The values the save takes: a name posted twice counts with its last.
    const RefusedValue refused =
        FindRefusedValue(LastPostedRecords(posted), StoredValueLimit("settings"), descriptions.Check(shows));
    if (refused)
        RefuseFormField(page.GetLanguageText(refused.textId), refused.record->name.c_str(), kSettingsPageSource,
                        __LINE__);
}

void CSettingsPage::CheckPostedValues(int64_t domain) {
    CheckPostedSettingValues(*this, Database(), m_request.SettingRecords(), Descriptions(), domain);
}

// Built on first use and then kept by the page, so the check and the filter use the same
// descriptions and references to them stay valid as long as the page does.
const CSettingDescriptions& CSettingsPage::Descriptions() {
    if (!descriptions_) descriptions_.emplace(CSettingDescriptions::InUse(ProgramServices()));
    return *descriptions_;
}

// A record stays only if its section matches exactly, its name fits the column, and the name
// either has a value already or is described for the section. The second way lets a setting be
// stored for the first time; a name that is neither is dropped without an error. Duplicates are
// kept, since their last value is picked later.
std::vector<SettingRecord> RecordsOfThePage(const std::vector<SettingRecord>& posted, const CSettingsMap& shown,
                                            const CSettingDescriptions& descriptions) {
    const size_t nameLimit = StoredNameLimit("settings");
    const std::string& section = shown.Section();
    std::vector<SettingRecord> kept;
    std::string value;
    for (const SettingRecord& record : posted) {
        if (record.section != section || record.name.size() > nameLimit) continue;
        if (shown.Lookup(record.name, value) || descriptions.Describes(section, record.name)) kept.push_back(record);
    }
    return kept;
}

std::vector<SettingRecord> CSettingsPage::RecordsOfThePage(const CSettingsMap& shown) {
    // The leading colons are needed: inside the class the plain name finds this member, not the
    // free function.
    return ::RecordsOfThePage(m_request.SettingRecords(), shown, Descriptions());
}

namespace {
// The posted records applied to the map; one that repeats its stored value
// ("No" for "NO") is no change: its row stays as it is. Answers whether a
// record changes a value. Through the records, not the pending changes,
// which a process-wide map keeps to itself.
bool ApplyChangedValues(CSettingsMap& map, const std::vector<SettingRecord>& records) {
    // Everything is applied first and then put right. With "NO" stored and "No" posted, the name
    // counts as changed, but both are the same switch, so the stored text is set again and the
    // result stays false. A name with no stored value counts as a change.
    map.ApplyForm(records);
    bool changed = false;
    for (const SettingRecord* record : LastPostedRecords(records)) {
        if (!map.IsChanged(record->name)) continue;
        std::string stored;
        if (map.Lookup(record->name, stored) && IsSameSettingValue(stored, record->value))
            map.SetString(record->name, stored);
        else
            changed = true;
    }
    return changed;
}
} // namespace

// Two maps are loaded with different flags. The one to be saved is loaded with false; the second,
// loaded with true as ShowSection does, only decides which posted names belong to the page.
void CSettingsPage::ApplyPosted(CSettingsMap& map, const char* section, int64_t domain) {
    map.Load(section, domain, false);
    CSettingsMap shown(&Database(), domain);
    shown.Load(section, domain, true);
    ApplyChangedValues(map, RecordsOfThePage(shown));
}

// Compares with what applies now, not with the rows the domain has itself. If a domain without own
// settings posts the values it was shown, there are pending changes, yet the answer is false and
// no deviation is created. One differing value, or a name with no value in force, is enough for
// true.
bool CSettingsPage::ChangesValuesInForce(const CSettingsMap& map) {
    if (map.Pending().empty()) return false;
    // A global map's stored values are the values in force themselves.
    CSettingsMap loaded(&Database(), map.DomainId());
    if (map.DomainId() != 0) loaded.Load(map.Section(), map.DomainId(), true);
    // Binds to one of two existing maps without a copy; loaded must therefore be declared outside
    // the condition, though it stays unfilled for domain 0.
    const CSettingsMap& inForce = map.DomainId() == 0 ? map : loaded;
    for (const auto& [name, change] : map.Pending()) {
        std::string stored;
        if (!inForce.Lookup(name, stored) || !IsSameSettingValue(stored, change.value)) return true;
    }
    return false;
}

// Does not check the values itself, so CheckPostedValues belongs before it. The result tells the
// caller whether rows were written.
bool CSettingsPage::SaveSection(CSettingsMap& map, const char* section, int64_t domain) {
    ApplyPosted(map, section, domain);
    if (!ChangesValuesInForce(map)) return false;
    map.Save(false);
    return true;
}

// A global map is its own shown map: the names it already holds, and those described for its
// section, are the ones accepted.
bool CSettingsPage::ApplyGlobal(CGlobalSettingsMap& map) {
    return ApplyChangedValues(map, RecordsOfThePage(map));
}

bool CSettingsPage::SaveGlobal(CGlobalSettingsMap& map) {
    if (!ApplyGlobal(map)) return false;
    map.Save(&Database());
    return true;
}

void CSettingsPage::ShowRuleStates(int64_t domain) {
    const std::vector<RuleSwitch> switches = RuleSwitches();
    if (switches.empty()) return;
    std::vector<ScriptRecord> scripts;
    // A read that failed (reported) says nothing about the rules.
    if (!ReadAllScripts(Database(), scripts)) return;
    CXmlDocument& doc = Document();
    for (const RuleSwitch& entry : switches) {
        const ScriptRecord* rule = nullptr;
        for (const ScriptRecord& script : scripts) {
            if (script.editor != entry.editor) continue;
            // The domain's own rule ends the search, wherever it stands in the list. A global rule
            // is only remembered, the first one winning, because a domain rule may still follow.
            // For domain 7 with scripts global, domain 3, domain 7, the last is chosen; for domain
            // 0 it is the global one.
            if (domain != 0 && script.scope == ScriptScope::Domain && script.ownerId == domain) {
                rule = &script;
                break;
            }
            if (script.scope == ScriptScope::Global && !rule) rule = &script;
        }
        doc.AddElement("RuleState");
        doc.SetAttributeInt("editor", entry.editor);
        doc.SetAttribute("section", entry.section);
        doc.SetAttribute("settings", entry.settings);
        // A switch without any script is still written, as disabled and without an id.
        doc.SetAttribute("enabled", rule && rule->enabled > 0 ? "1" : "0");
        if (rule) doc.SetAttributeInt64("id", rule->id);
        doc.SetAttribute("while-off", entry.whileOff == RuleWhileOff::Acts ? "acts" : "nothing");
        if (entry.runTimeSection) {
            doc.SetAttribute("run-time-section", entry.runTimeSection);
            doc.SetAttribute("run-time-settings", entry.runTimeSettings);
        }
    }
}

void CSettingsPage::ShowSection(const char* section, int64_t domain) {
    CSettingsMap map(&Database(), domain);
    map.Load(section, domain, true);
    map.WriteXml(Document(), section, domain);
}

// The global settings cannot deviate from themselves, so for domain 0 the deviating domains are
// written instead of a YES or NO.
void CSettingsPage::ShowDeviation(const char* section, int64_t domain) {
    if (domain == 0) {
        WriteDeviants(section);
        return;
    }
    Document().AddElement("Deviates", HasDomainSettings(Database(), domain, section) ? "YES" : "NO");
}

// Only database exceptions are turned into false; any other passes through to the caller. The
// error text is optional and is left untouched on success.
bool CSettingsPage::RunGuarded(const std::function<void()>& generator, std::string* errorText) {
    try {
        generator();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, Database());
        if (errorText) *errorText = e.what();
        return false;
    }
}

void CSettingsPage::ThrowPageError(const std::string& text, int line) const {
    CStr message(text);
    throw CExceptObj(&message, "", kSettingsPageSource, line, true, 0, 0);
}

// A reset is looked for first and ends the request, so an address that asks for one never saves a
// form as well. The domain to reset comes from IsReset and is kept apart from the page's own.
int CDomainSettingsPage::HandleRequest(PageDescriptor& page) {
    const int64_t domain = ChooseDomain();
    int64_t target = 0;
    if (HasReset() && IsReset(domain, target)) {
        // The main frame must not repeat the reset when it shows this
        // address again.
        page.rememberPage = false;
        ResetDeviation(target, Sections(), ResetEditors());
        return 0;
    }
    if (m_request.IsPostXml()) {
        Save(domain);
        return 0;
    }
    Show(domain);
    return 0;
}

// Nothing is applied until the posted values have been checked. The maps stand in the order of
// Sections(), and the hooks receive them in that order.
void CDomainSettingsPage::Save(int64_t domain) {
    CheckPostedValues(domain);
    const std::vector<const char*> sections = Sections();
    std::vector<CSettingsMap> maps;
    maps.reserve(sections.size());
    for (size_t i = 0; i < sections.size(); ++i) maps.emplace_back(&Database(), domain);
    for (size_t i = 0; i < sections.size(); ++i) ApplyPosted(maps[i], sections[i], domain);
    // Runs before the comparison below, so a value this hook alters in the maps also counts as a
    // change.
    TakePostedValues(maps);
    // Only a global administrator's page (domain 0) writes the global options.
    CGlobalSettingsMap* options = domain == 0 && GlobalOptions() ? &GlobalSettings(GlobalOptions()) : nullptr;
    // The options are applied in a statement of their own, because they must reach the map
    // whatever the sections say. The test below then skips comparing the sections if the options
    // already changed.
    const bool optionsChanged = options && ApplyGlobal(*options);
    const bool changed = optionsChanged || std::any_of(maps.begin(), maps.end(), [this](const CSettingsMap& map) {
                             return ChangesValuesInForce(map);
                         });
    // Unchanged: no row is written and no rule rebuilt. Changed: a domain
    // keeps the whole posted form as its own settings.
    if (changed) {
        // One changed section saves all the maps, not just its own.
        for (CSettingsMap& map : maps) map.Save(false);
        // The rules read the global options, so they are saved first.
        if (optionsChanged) options->Save(&Database());
        // Regenerate runs once the rows are written and only collects stages; they are marked
        // together afterwards, so a stage shared by several rules is marked once.
        CStageList stages;
        Regenerate(maps, domain, stages);
        stages.Mark(Rules());
    }
    // Runs after an unchanged save too, unlike the hook of the same name in CGlobalSettingsPage,
    // which is reached only after a real save.
    AfterSave(domain);
}

void CDomainSettingsPage::Show(int64_t domain) {
    const std::vector<const char*> sections = Sections();
    for (const char* section : sections) ShowSection(section, domain);
    // The deviations follow in a second loop, so all the sections stand in the document before the
    // first of them.
    if (ShowsDeviation())
        for (const char* section : sections) ShowDeviation(section, domain);
    ShowGlobalOptions(domain);
    ShowRuleStates(domain);
    ShowExtras(domain);
}

void CDomainSettingsPage::ShowGlobalOptions(int64_t domain) {
    if (domain == 0 && GlobalOptions()) GlobalSettings(GlobalOptions()).WriteXml(Document());
}

// A plain request shows the map and the global rule states. A post goes first to RunAction, which
// may handle it entirely; otherwise it is checked before ApplyGlobal touches the map, since that
// map is not a copy made for this request.
int CGlobalSettingsPage::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    CGlobalSettingsMap& map = GlobalSettings(Section());
    if (!m_request.IsPostXml()) {
        map.WriteXml(Document());
        ShowRuleStates(0);
        return 0;
    }
    if (RunAction()) return 0;
    CheckPostedValues();
    // A post of the values shown saves nothing and rebuilds no rule.
    if (!ApplyGlobal(map)) return 0;
    // This hook sees the map with the posted values applied but not yet stored; AfterSave gets it
    // once they are.
    BeforeSave(map);
    map.Save(&Database());
    AfterSave(map);
    return 0;
}
