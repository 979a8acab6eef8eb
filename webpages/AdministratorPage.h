#pragma once
// CAdministrator: the administrator pages. admin_list lists the
// administrators of one domain (or, without one, the global ones for a
// global administrator and those of his domains for a domain
// administrator), deletes them and
// switches them on or off; admin_edit shows and saves one local or
// external administrator with his rights.
#include "webpages/AccountPage.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;
struct AdministratorRecord;

class CAdministrator : public CAccountPage {
public:
    explicit CAdministrator(CISAPIData& request) : CAccountPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

protected:
    void RunListAction() override;
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    void WriteForm() override;

    void SetEnabled();

private:
    // Save, step 6: the rights list to write.
    std::vector<int64_t> RightsToWrite(int64_t adminId, bool isNew);
};
