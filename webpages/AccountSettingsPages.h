#pragma once
// Settings pages of what users may do and receive: their rights and
// default options, and the quarantine options.
#include "webpages/SettingsPage.h"

class CUserRights : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"UserRights", "UserOptions"}; }
    // The languages a user may choose, and the system's own.
    void ShowExtras(int64_t domain) override;
};

class CQuarantineOptions : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"Quarantine", "UserRights"}; }
};
