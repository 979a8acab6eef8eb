#pragma once
// CIPShielding: the IP shield pages (ip_shielding, ip_shielding_ajax). Mail
// that claims a sender of a listed domain is accepted only from the
// addresses listed for that domain. The page keeps those (domain, address)
// pairs (list 7, owner 0), edits the global section IpShield and writes the
// built-in rule "IP Shield" from it. Global administrators only.
#include "webpages/SettingsPage.h"

#include <string>

class CIPShielding : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // An IPv4 address, a network "a.b.c.d/n" or a wildcard pattern of digits
    // and dots with '*', '?' or '#': what the shield can match a client with.
    static bool IsAddressPattern(const std::string& text);

private:
    void Update(bool remove);
    void SavePair();
    void DeletePair();
    void SaveSettings();
    void WriteView();
};
