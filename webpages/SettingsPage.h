#pragma once
// The pattern every settings screen follows: the page's domain chosen and
// checked, a reset of a domain's deviation, a posted form saved section by
// section, the sections shown with their deviation, and the built-in rules
// regenerated each in its own error guard with their stages marked.
#include "services/XMLDataClass.h"
#include "webpages/SettingDescriptions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CGlobalSettingsMap;
class CRulesMgr;
class CSettingsMap;
struct Services;

// The posted records of the shown map's section whose names a page has:
// those it shows (shown holds the values it shows) and those the
// descriptions name for the section, none longer than a row's name. A
// save stores no other name. For a page of its own save code.
std::vector<SettingRecord> RecordsOfThePage(const std::vector<SettingRecord>& posted, const CSettingsMap& shown,
                                            const CSettingDescriptions& descriptions);
// Posted values a save cannot take (not of their kind, longer than a row
// holds, or not offered by the field's list but for the value the field
// shows for the domain) end the request with a message naming the field,
// before anything is written. For a page of its own save code.
void CheckPostedSettingValues(const CXMLDataClass& page, CSmtpDB& db, const std::vector<SettingRecord>& posted,
                              const CSettingDescriptions& descriptions, int64_t domain = 0);

// The SMTP stages a save's rules ran in, marked for rebuilding together.
class CStageList {
public:
    void Add(int stage);
    const std::vector<int>& Stages() const { return stages_; }
    // One stage is marked directly, several in one call.
    void Mark(CRulesMgr* rules) const;

private:
    std::vector<int> stages_;
};

// What a rule switched on in the rules list does while the page's switches
// for it are off: what it was written with acts, or nothing (it was written
// empty for them, or the screening reads the switch itself as it runs).
enum class RuleWhileOff { Acts, DoesNothing };

// A page's switch that stands for a built-in rule: the rule is written on
// when one of the settings listed (",A,B,") of the section is on.
struct RuleSwitch {
    int editor;
    const char* section;
    const char* settings;
    RuleWhileOff whileOff = RuleWhileOff::Acts;
    // A switch of another section that the rule needs as well and that the
    // screening reads as it runs (",Name,"): while it is off the rule does
    // nothing, whatever the rules list says. None when null.
    const char* runTimeSection = nullptr;
    const char* runTimeSettings = nullptr;
};

class CSettingsPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;

protected:
    // The page's switches that stand for rules; shown with ShowRuleStates.
    virtual std::vector<RuleSwitch> RuleSwitches() const { return {}; }
    // "RuleState" for each of RuleSwitches(): the rule in force for the
    // domain (its own copy, else the global rule), whether it is on, its row
    // and what it does while the page's switches are off. The rules list can
    // switch a rule off or on whatever the page says.
    void ShowRuleStates(int64_t domain);

    // 0 for a global administrator or a caller who administers nothing, else
    // his first administered domain; a "domain" parameter replaces it. The
    // caller must administer the result (see ChooseAdministeredDomain).
    int64_t ChooseDomain();
    // Whether the request asks for a reset ("resetDomainDeviation", a GET
    // that deletes: the session's token must come with it). The target is
    // the parameter's domain when it is not 0 (checked), else the page's.
    bool IsReset(int64_t pageDomain, int64_t& target);
    // Deletes the domain's rows of each section and its copies of the
    // rules. The global section is no deviation: domain 0 deletes nothing.
    void ResetDeviation(int64_t domain, const std::vector<const char*>& sections, const std::vector<int>& editors = {});

    // CheckPostedSettingValues on the page's post.
    void CheckPostedValues(int64_t domain = 0);
    // Load of the domain's own rows (no fall-back) and the posted records
    // of the names the page has: those it shows (the section's values in
    // force, as ShowSection shows them) and those the descriptions name for
    // the section, none longer than a row's name; no other name is stored.
    // A record that repeats its stored row ("No" posted as "NO") stays no
    // change, so that a save writes only the fields that changed.
    void ApplyPosted(CSettingsMap& map, const char* section, int64_t domain);
    // Whether the map's pending changes differ from the values in force for
    // its domain: its own rows, else the global ones. A post that repeats
    // what the page showed changes nothing.
    bool ChangesValuesInForce(const CSettingsMap& map);
    // ApplyPosted, and Save when the post changes the values in force;
    // answers whether it saved (the caller then writes its rules).
    bool SaveSection(CSettingsMap& map, const char* section, int64_t domain);
    // The posted records of the shown map's section whose names the page
    // has (see the free function): what a save of its own applies.
    std::vector<SettingRecord> RecordsOfThePage(const CSettingsMap& shown);
    // A process-wide section: the posted records of the names the page has
    // (those it holds, and those described, as for ApplyPosted) applied;
    // answers whether one of them changes a value. Only those stay pending.
    bool ApplyGlobal(CGlobalSettingsMap& map);
    // ApplyGlobal, and Save when a value changed; answers whether it saved.
    bool SaveGlobal(CGlobalSettingsMap& map);

    // The section with global fall-back as one "Settings" element.
    void ShowSection(const char* section, int64_t domain);
    // "Deviates" YES/NO for a domain, the Deviants list for domain 0.
    void ShowDeviation(const char* section, int64_t domain);

    // Runs one rule generator: a database error is reported and otherwise
    // ignored (false, with its text when asked for).
    bool RunGuarded(const std::function<void()>& generator, std::string* errorText = nullptr);
    // A generator's database error as the page's error.
    [[noreturn]] void ThrowPageError(const std::string& text, int line) const;

    CSmtpDB& Database();
    CXmlDocument& Document() { return m_request.Document(); }
    CRulesMgr* Rules() const;
    Services* ProgramServices() const { return m_request.ProgramServices(); }
    // A query parameter's text; empty when absent.
    std::string QueryText(const char* name);

private:
    // The descriptions of the settings, read once for the request.
    const CSettingDescriptions& Descriptions();

    std::optional<CSettingDescriptions> descriptions_;
};

// A domain-aware member: its sections saved, shown and reset the same way;
// the member adds its rules and extras.
class CDomainSettingsPage : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    int HandleRequest(PageDescriptor& page) override;

protected:
    virtual std::vector<const char*> Sections() const = 0;
    virtual std::vector<int> ResetEditors() const { return {}; }
    virtual bool HasReset() const { return true; }
    virtual bool ShowsDeviation() const { return true; }
    // A global-only section edited on the same form; saved (at domain 0,
    // before the rules) and shown through its process-wide object.
    virtual const char* GlobalOptions() const { return nullptr; }

    // After ApplyForm, before Save: values the page sets itself.
    virtual void TakePostedValues(std::vector<CSettingsMap>&) {}
    // The rules of the saved maps (one per section, in order); only after a
    // save that changed a value in force, so that a rule switched off in the
    // rules list stays off when the page is saved unchanged.
    virtual void Regenerate(std::vector<CSettingsMap>&, int64_t, CStageList&) {}
    // After every save, changed or not: extras that check their own changes.
    virtual void AfterSave(int64_t) {}
    virtual void ShowGlobalOptions(int64_t domain);
    virtual void ShowExtras(int64_t) {}

private:
    void Save(int64_t domain);
    void Show(int64_t domain);
};

// A member whose one section exists only globally: a global administrator
// saves and sees it through its process-wide object.
class CGlobalSettingsPage : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    int HandleRequest(PageDescriptor& page) override;

protected:
    virtual const char* Section() const = 0;
    // A posted action that replaces the save; true when one ran.
    virtual bool RunAction() { return false; }
    // Between ApplyForm and Save, and after Save.
    virtual void BeforeSave(CGlobalSettingsMap&) {}
    virtual void AfterSave(CGlobalSettingsMap&) {}
};
