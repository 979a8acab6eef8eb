#pragma once
// Signing of a domain's outgoing mail: its options, its selectors (named RSA
// key pairs, created and deleted here) and a selector's public key in the
// form it is published in DNS. Domain 0's key rows are the BATV keys: they
// are never listed, made, deleted or shown here.
#include "webpages/SettingsPage.h"

#include <string>

class CSignMessageGUI : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

private:
    int64_t ChooseSigningDomain();
    void RequireSelectorDomain(int64_t domain) const;
    void SaveOptions(int64_t domain);
    void CreateSelector(int64_t domain);
    void DeleteSelector(int64_t domain);
    void ShowOptions(int64_t domain);
    void ShowKey(int64_t domain);
    // "SignDKIM" and "SignDK" off, the rule written again.
    void SwitchSigningOff(int64_t domain);
    void WriteSigningRule(CSettingsMap& signing, int64_t domain);
    [[noreturn]] void RefuseField(int textId, const char* field) const;
};

// A selector goes into DNS names and the s= tag of signatures: dot-separated
// labels of letters, digits and inner hyphens.
bool IsSelectorName(const std::string& name);
// A PEM public key as its DNS record's p= value: the base64 text without
// header, footer or line breaks.
std::string PublicKeyDnsForm(const std::string& pem);

// The bounds of "KeyBitSize": below 1024 bits a key is too weak to sign with,
// above 4096 it no longer fits a DNS record.
inline constexpr int kMinSigningKeyBits = 1024;
inline constexpr int kMaxSigningKeyBits = 4096;
