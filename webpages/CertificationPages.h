/*
 * Declares two settings pages that split their work differently: CVBRGUI fills in steps of
 * CDomainSettingsPage through overrides, with its own signing save beside them, while
 * COutbreakProtection overrides just the request entry and the rule switches and keeps private
 * save and show steps, with the proxy settings handled apart from the domain's.
 */
#pragma once
// Sender certification (vbr), whose choice every spam rule embeds, and the
// outbreak-protection add-on's sections (outbreak_protection).
#include "webpages/SettingsPage.h"

class CVBRGUI : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    std::vector<const char*> Sections() const override { return {"VBR"}; }
    std::vector<RuleSwitch> RuleSwitches() const override;
    // Both containers arrive by non-const reference, so an override can change the caller's
    // settings and stage list in place.
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
    void ShowExtras(int64_t domain) override;

private:
    void SaveSigning(int64_t domain);
};

class COutbreakProtection : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;

private:
    bool ScannerReady() const;
    void Save(int64_t domain);
    void SaveProxy();
    void Show(int64_t domain);
    void ShowProxy();
};
