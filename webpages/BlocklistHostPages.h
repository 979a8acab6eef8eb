#pragma once
// The DNS blocklists asked about a client's address and the URI blocklists
// asked about the hosts named in a message: each page edits the domain's
// settings of its check and, for global administrators only, the one host
// list all domains share.
#include "webpages/SettingsPage.h"

#include <string>
#include <vector>

class CBlocklistHostPage : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    int HandleRequest(PageDescriptor& page) override;

protected:
    virtual const char* HostView() const = 0;
    virtual void SetHostEnabled(int64_t id, bool enabled) = 0;
    virtual void SaveHost(int64_t id) = 0;
    virtual void DeleteHosts(const std::vector<int64_t>& ids) = 0;
    virtual void ShowHosts() = 0;
    virtual void ShowHost(int64_t id) = 0;
    // 1527: the host row was not written.
    [[noreturn]] void RefuseHostWrite() const;

private:
    int HandleHosts(PageDescriptor& page, bool hostView, bool list);
};

class CDNSBLGUI : public CBlocklistHostPage {
public:
    using CBlocklistHostPage::CBlocklistHostPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"DNSBlacklist"}; }
    // The client-IP rule and the received-headers one.
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<int> ResetEditors() const override;
    const char* GlobalOptions() const override { return "DNSBlacklistOptions"; }
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;
    void ShowGlobalOptions(int64_t domain) override;
    void ShowExtras(int64_t domain) override;

    const char* HostView() const override { return "dnsbl_host"; }
    void SetHostEnabled(int64_t id, bool enabled) override;
    void SaveHost(int64_t id) override;
    void DeleteHosts(const std::vector<int64_t>& ids) override;
    void ShowHosts() override;
    void ShowHost(int64_t id) override;
};

class CURIBLGUI : public CBlocklistHostPage {
public:
    using CBlocklistHostPage::CBlocklistHostPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"URIBL"}; }
    std::vector<RuleSwitch> RuleSwitches() const override;
    std::vector<int> ResetEditors() const override;
    void TakePostedValues(std::vector<CSettingsMap>& maps) override;
    void Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) override;

    const char* HostView() const override { return "uribl_host"; }
    void SetHostEnabled(int64_t id, bool enabled) override;
    void SaveHost(int64_t id) override;
    void DeleteHosts(const std::vector<int64_t>& ids) override;
    void ShowHosts() override;
    void ShowHost(int64_t id) override;

private:
    // The SMTP sessions read the hosts from this cache: every change here
    // makes it read the table again.
    void InvalidateCache();
};

// "Selected": ids separated by commas (double quotes protect commas); what
// is not a number is left out.
std::vector<int64_t> ParseSelectedIds(const std::string& text);
