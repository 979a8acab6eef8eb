#pragma once
// CServerConfig: the server-wide screens (SMTP ports and pools, remote
// delivery, archiving, TLS switches and the active certificate, automatic
// domain creation, disk-space checks). The view picks the section; a save
// checks the posted values first and then sets off what the change needs:
// a re-initialisation, new port rules or a certificate reload.
#include "webpages/SettingsPage.h"

#include <string>

class CGlobalSettingsMap;

class CServerConfig : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

    // The pools: each a whole number from 1 to kMaxPool, together at most
    // kMaxPool.
    static constexpr int kMaxPool = 500;
    static constexpr int kTextPoolSize = 1173;
    static constexpr int kTextHeloControlChars = 1332;
    static constexpr int kTextNoVerificationSource = 1345;
    static constexpr int kTextNoServerCertificate = 1471;
    static constexpr int kTextHeloEmpty = 1532;
    // An id that names no stored certificate.
    static constexpr int kTextUnknownCertificate = 3200;

private:
    void Show(const std::string& view);
    void Save(const std::string& view);
    // The Domain records a save may not take; refused before anything is written.
    void CheckDomainValues();
    void SaveSmtp();
    void SaveRemoteDelivery();
    void SaveArchiving();
    void SaveSsl();
    void ActivateCertificate();
    void SaveAutoCreate();
    void SaveDiskSpace();
    void ShowRemoteDelivery();
    [[noreturn]] void Refuse(int textId, const std::string& field, int line) const;
};
