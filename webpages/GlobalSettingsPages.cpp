/*
 * Handles several pages of system settings and carries a saved change over to the parts that act
 * on it. Tarpitting and relay control run the whole request themselves, while the other pages only
 * fill in hooks around a save or an action. Where built-in rules depend on a section, they are
 * generated again from the saved map, and the stages they report are collected in a CStageList and
 * marked at the end.
 */
#include "webpages/GlobalSettingsPages.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/config/EngineServices.h"
#include "screening/av/AVPlugin.h"
#include "screening/rules/SystemRules.h"
#include "screening/verify/BatvTag.h"
#include "services/Services.h"

#include <new>

// Like the other factories below, this gives null when the allocation fails, so callers must test
// the result.
CXMLDataClass* CTarpitting::CreateInstance(CISAPIData& request) { return new (std::nothrow) CTarpitting(request); }
CXMLDataClass* CReverseLookups::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CReverseLookups(request);
}
CXMLDataClass* CHTTPSettings::CreateInstance(CISAPIData& request) { return new (std::nothrow) CHTTPSettings(request); }
CXMLDataClass* CRelayControl::CreateInstance(CISAPIData& request) { return new (std::nothrow) CRelayControl(request); }
CXMLDataClass* CVirusUpdates::CreateInstance(CISAPIData& request) { return new (std::nothrow) CVirusUpdates(request); }
CXMLDataClass* CBATVGUI::CreateInstance(CISAPIData& request) { return new (std::nothrow) CBATVGUI(request); }

// ---- Tarpitting -------------------------------------------------------------

std::vector<RuleSwitch> CTarpitting::RuleSwitches() const { return {{RuleTarpitting, "Tarpit", ",Enable,"}}; }

int CTarpitting::HandleRequest(PageDescriptor&) {
    const int64_t domain = ChooseDomain();
    CGlobalSettingsMap& tarpit = GlobalSettings("Tarpit");
    if (!m_request.IsPostXml()) {
        tarpit.WriteXml(Document());
        ShowRuleStates(domain);
        return 0;
    }
    // One section for every domain: a domain administrator would change
    // the others' too.
    RequireGlobalAdmin();
    CheckPostedValues();
    if (!ApplyGlobal(tarpit)) return 0;
    // Only these three settings lead to a new rule; a change to any other is saved and the request
    // ends there. The flags are taken before Save, while the map still holds the posted changes
    // against the stored values.
    const bool ruleChanged =
        tarpit.IsChanged("Enable") || tarpit.IsChanged("ExcludeTrusted") || tarpit.IsChanged("ExcludeAuth");
    tarpit.Save(&Database());
    if (!ruleChanged) return 0;
    int16_t stage = 0;
    RunGuarded([&] { GenerateTarpittingRule(&tarpit, stage, Database(), domain); });
    CStageList stages;
    stages.Add(stage);
    stages.Mark(Rules());
    return 0;
}

// ---- Reverse lookups --------------------------------------------------------

std::vector<RuleSwitch> CReverseLookups::RuleSwitches() const {
    return {{RulePtrLookup, "ReverseLookup", ",IPLookup,"},
            {RuleHeloLookup, "ReverseLookup", ",HeloLookup,"},
            {RuleMailLookup, "ReverseLookup", ",MailLookup,"}};
}

void CReverseLookups::AfterSave(CGlobalSettingsMap& map) {
    using Generator = void (*)(const CSettings*, int16_t&, CSmtpDB&);
    // The three generators share one signature, so a table pairs each with its rule number and the
    // loop treats them alike.
    const struct {
        int editor;
        Generator generate;
    } rules[] = {{RulePtrLookup, &GeneratePtrLookupRule},
                 {RuleHeloLookup, &GenerateHeloLookupRule},
                 {RuleMailLookup, &GenerateMailLookupRule}};
    CStageList stages;
    for (const auto& rule : rules) {
        // A rule that moves leaves its former stage to rebuild as well.
        stages.Add(GetSystemScriptEvent(Database(), 0, rule.editor));
        int16_t stage = 0;
        // Each rule has a guard of its own, so a failure in one does not keep the next from being
        // generated. Relay control differs: there one guard spans all its rules.
        RunGuarded([&] { rule.generate(&map, stage, Database()); });
        stages.Add(stage);
    }
    stages.Mark(Rules());
}

// ---- HTTP -------------------------------------------------------------------

void CHTTPSettings::BeforeSave(CGlobalSettingsMap& map) {
    // Remembered in a member because AfterSave needs the answer once the save is done. Only the
    // two listener settings and the address list count.
    listenerChanged_ = map.IsChanged("HttpIn") || map.IsChanged("HttpsIn") || map.IsChanged("HttpIPs");
}

void CHTTPSettings::AfterSave(CGlobalSettingsMap&) {
    // Signalled after the save, so that whoever waits on the event finds the new values stored.
    // Other HTTP settings do not raise it.
    if (listenerChanged_) ReInitializeEvent().Set();
}

// ---- Relay control ----------------------------------------------------------

std::vector<RuleSwitch> CRelayControl::RuleSwitches() const {
    // Only two of the four rules written by a save have a switch listed here.
    return {{RuleInvalidSender, "RelayControl", ",ValidateSender,"},
            {RuleValidateLocalSender, "RelayControl", ",ValidateLocalSender,"}};
}

int CRelayControl::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    if (!m_request.IsPostXml()) {
        ShowSection("RelayControl", 0);
        ShowRuleStates(0);
        return 0;
    }
    CheckPostedValues();
    CSettingsMap relay(&Database(), 0);
    // Unchanged: the rules stay as they are, switched off ones too.
    if (!SaveSection(relay, "RelayControl", 0)) return 0;
    // The four rules stand together: the stages are marked only when all
    // of them were written.
    CStageList stages;
    std::string error;
    // One guard spans all four generators: the first failure skips the rest, written becomes false
    // and ThrowPageError ends the request before Mark. The variable stage is reused, so each value
    // must be added before the next call overwrites it.
    const bool written = RunGuarded(
        [&] {
            int16_t stage = 0;
            GenerateInvalidSenderRule(&relay, stage, Database());
            stages.Add(stage);
            GenerateInvalidRecipientRule(stage, Database());
            stages.Add(stage);
            GenerateRelayingDeniedRule(&relay, stage, Database());
            stages.Add(stage);
            GenerateValidateLocalSenderRule(&relay, stage, Database());
            stages.Add(stage);
        },
        &error);
    if (!written) ThrowPageError(error, __LINE__);
    stages.Mark(Rules());
    return 0;
}

// ---- Virus updates ----------------------------------------------------------

bool CVirusUpdates::RunAction() {
    if (QueryText("Action") != "DoUpdate") return false;
    const Services* services = ProgramServices();
    // The service may be absent, in which case the action still counts as handled and nothing is
    // updated.
    if (services && services->antivirus) services->antivirus->UpdateAll();
    return true;
}

// ---- BATV -------------------------------------------------------------------

bool CBATVGUI::RunAction() {
    if (QueryText("Action") != "RotateKey") return false;
    const Services* services = ProgramServices();
    // A rotation asked for by the administrator passes true, whereas the call after a save passes
    // false.
    if (services && services->batv) services->batv->RotateKeys(Database(), true);
    return true;
}

void CBATVGUI::AfterSave(CGlobalSettingsMap&) {
    const Services* services = ProgramServices();
    if (services && services->batv) services->batv->RotateKeys(Database(), false);
}
