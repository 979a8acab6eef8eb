/*
 * Declares one class for each screening page, all built on CDomainSettingsPage and its overridable
 * hooks. Sections names the setting sections, RuleSwitches the switches that govern the built-in
 * rules, ResetEditors the rules a reset concerns, and Regenerate writes the rules from the section
 * maps. A hook left out keeps the base class's behaviour, which is how pages without switches or
 * rules of their own come about.
 */
#pragma once
// The domain-aware settings pages of the screening checks: each edits its
// sections globally or for one domain and writes its built-in rules.
#include "webpages/SettingsPage.h"

#include <string>

// The plainest case: one section, one rule and one switch, which makes it the pattern to follow
// for a new page.
class CGreylisting : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"GreyListing"}; }
    std::vector<int> ResetEditors() const override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

// Besides its own section the rule takes the domain's VBR settings, so the section's map alone
// does not determine what is written.
class CSpamScoring : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"SpamScoring"}; }
    std::vector<int> ResetEditors() const override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

// Two rules come from one section, each with switches of its own. The required rule is marked as
// doing nothing while its switches are off; the mismatch rule has no such mark.
class CSMTPAuthentication : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"SMTPAuthentication"}; }
    std::vector<int> ResetEditors() const override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

class CCallbackVerification : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"CBV"}; }
    std::vector<int> ResetEditors() const override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

// One generator call writes two rules of different stages, and a reset names both. No switches are
// declared for them here.
class CBlocklistActions : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"BlocklistActions"}; }
    std::vector<int> ResetEditors() const override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

// One rule serves both directions, and it stays written, without a throttle, while both are off.
class CBandwidthThrottling : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"BandwidthThrottling"}; }
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

// The switches of the two checks are in DomainKeys, for the server or one domain, while the
// options in DKDKIM are global; the one rule is written from both.
class CDKAndDKIM : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"DomainKeys"}; }
    std::vector<int> ResetEditors() const override;
    // Names the section that must be saved before Regenerate runs, as the rule takes OnError from
    // it.
    const char* GlobalOptions() const override { return "DKDKIM"; }
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
    void ShowGlobalOptions(int64_t domain) override;
};

// Works on two levels: the rule and its switch can be set for each domain, the engine switches
// only for the whole server. AfterSave and ShowExtras follow this split.
class CVirusChecking : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override { return {"VirusScanning"}; }
    std::vector<int> ResetEditors() const override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
    // Acts only for domain 0, where a changed engine switch is saved and the plug-ins are then
    // reloaded if the service is there.
    void AfterSave(int64_t domain) override;
    void ShowExtras(int64_t domain) override;

private:
    // "VirusEngines": each engine's switch and whether its plug-in is
    // installed (an engine without one cannot scan, whatever its switch).
    void ShowEngines();
    // "VirusScanner": whether the loaded plug-ins scan a clean probe, on
    // every virus page: a rule switched on while they cannot holds back
    // every message of its domains.
    void ShowScanner();
};

// SPF on the views beginning with "spf", Sender ID on the others.
class CSPFSenderID : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<const char*> Sections() const override;
    std::vector<int> ResetEditors() const override;
    const char* GlobalOptions() const override { return "SPFSenderIDOptions"; }
    // Throws when the SPF rule could not be written, after marking the stages, so a caller must
    // not count on a normal return.
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
    void ShowGlobalOptions(int64_t domain) override;

private:
    // The first three letters of the view are compared without regard to case: "SPF" and "spf"
    // both match, a name shorter than three letters does not.
    bool IsSpf() const;
};

// Settings alone, with no built-in rule written here, so neither RuleSwitches nor Regenerate is
// overridden. The page also answers false for the reset and the deviation.
class COutboundFooters : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"OutboundFooters"}; }
    bool HasReset() const override { return false; }
    bool ShowsDeviation() const override { return false; }
};

// The attachment names whose messages are refused ("Block") or quarantined
// ("Quarantine"), posted as lists.
class CAttachmentFiltering : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"AttachmentFilter"}; }
    std::vector<int> ResetEditors() const override;
    // The two lists are posted as lists and not as single values, so they are put into the section
    // here as comma-separated text.
    void TakePostedValues(std::vector<CSettingsMap>& maps) override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
};

// Items joined by "," in the posted order; none gives an empty text.
std::string JoinPostedList(const std::vector<std::string>& items);
