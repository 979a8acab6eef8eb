#pragma once
// Settings pages of sections that exist only globally.
#include "webpages/SettingsPage.h"

// Tarpit is one global section: any administrator may look at it for his
// domain, only a global administrator may change it.
class CTarpitting : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
};

class CReverseLookups : public CGlobalSettingsPage {
public:
    using CGlobalSettingsPage::CGlobalSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    const char* Section() const override { return "ReverseLookup"; }
    std::vector<RuleSwitch> RuleSwitches() const override;
    void AfterSave(CGlobalSettingsMap& map) override;
};

// The web server's ports and addresses: a change re-initialises the engine.
class CHTTPSettings : public CGlobalSettingsPage {
public:
    using CGlobalSettingsPage::CGlobalSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    const char* Section() const override { return "HTTP"; }
    void BeforeSave(CGlobalSettingsMap& map) override;
    void AfterSave(CGlobalSettingsMap& map) override;

private:
    bool listenerChanged_ = false;
};

class CRelayControl : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;
};

// "Action=DoUpdate" runs the plug-ins' signature update instead of a save.
class CVirusUpdates : public CGlobalSettingsPage {
public:
    using CGlobalSettingsPage::CGlobalSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    const char* Section() const override { return "VirusUpdates"; }
    bool RunAction() override;
};

// "Action=RotateKey" makes a new key at once instead of a save; a save
// rotates only when the rotation is due.
class CBATVGUI : public CGlobalSettingsPage {
public:
    using CGlobalSettingsPage::CGlobalSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    const char* Section() const override { return "BATV"; }
    bool RunAction() override;
    void AfterSave(CGlobalSettingsMap& map) override;
};
