#pragma once
// CUser: the user pages. user_list and user_list_ajax list a domain's users
// (or search all users the caller may see), delete them and send them their
// quarantine reports; user_edit shows and saves one user with his aliases
// and administrator rights and switches him on or off; user_settings holds
// a user's own options and password.
#include "webpages/AccountPage.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;
struct UserRecord;

class CUser : public CAccountPage {
public:
    explicit CUser(CISAPIData& request) : CAccountPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

protected:
    void RunListAction() override;
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    bool RunShowAction() override;
    void WriteForm() override;

    void WriteNewUserDomains();
    void SendReports();
    void CheckAlias();
    void SetEnabled();
    void SaveSettings();
    void WriteSettings();

private:
    bool IsSettingsPage() const;
    // Save, steps 9 to 11: the administrator rights the user keeps.
    std::vector<int64_t> AdminDomainsToWrite(int64_t userId);
    std::vector<std::string> AliasesToWrite(int64_t userId, int64_t domainId);

    int64_t m_domainId = 0;
    int64_t m_userId = 0;
};
