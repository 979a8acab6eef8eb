#pragma once
// CPOPAccountGUI: the external POP3 account pages. pop_accounts_list lists
// and deletes the accounts; pop_account_edit shows and saves one, switches
// one on or off, collects the selected accounts now and tries an account's
// settings through a test session. Global administrators only.
#include "webpages/ServerPage.h"

struct PopSourceRecord;

class CPOPAccountGUI : public CServerPage {
public:
    explicit CPOPAccountGUI(CISAPIData& request) : CServerPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    // No test worker started: the service is stopping or could not start one.
    static constexpr int kTextSpawnFailed = 6991;

protected:
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    void WriteForm() override;

    void DeleteSelected() override;
    // The query's id and the posted fields into the record; the placeholder
    // keeps the password the record holds.
    void ReadForm(PopSourceRecord& account);
    void SetEnabled();
    void CheckNow();
    void TestNow();
};
