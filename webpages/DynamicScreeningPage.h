#pragma once
// CDynamicScreening: the DynamicScreen section with its built-in rule, and
// the list of client addresses blocked now, each of which can be released.
#include "webpages/SettingsPage.h"

#include <cstdint>

class CDynamicScreening : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

    // How far back the list reaches when the section names no interval: as
    // far as the engine keeps the rows.
    static constexpr int kDefaultScreeningMinutes = 10;

protected:
    std::vector<RuleSwitch> RuleSwitches() const override;

private:
    void Release();
    void Save();
    void ShowBlocked();
    int64_t NowSeconds() const;
};
