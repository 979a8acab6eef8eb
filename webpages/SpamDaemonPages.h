#pragma once
// The spam daemon: the domain's spam-check settings with the global daemon
// options and a test of a daemon at a host and port (spamd), and the
// daemon the gateway runs itself, its rule updates and Bayes learning
// (local_spamd_config).
#include "webpages/SettingsPage.h"

#include <string>

class CSpamDConfig;

class CSpamDGUI : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    std::vector<const char*> Sections() const override { return {"SpamD"}; }
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<int> ResetEditors() const override;
    const char* GlobalOptions() const override { return "SpamDConfig"; }
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;

private:
    void TestDaemon();
    // The manager runs the local daemon while some SpamD row enables the
    // check and "LocalSpamD" is set, and stops it otherwise.
    void ApplyDaemonState();
};

class CLocalSpamDGUI : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

private:
    void Save(CSpamDConfig* manager);
    void RewriteDaemonConfig();
    std::string PostedField(const char* name);
    [[noreturn]] void RefuseField(int textId, const char* field) const;
};
