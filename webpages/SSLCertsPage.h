#pragma once
// The server certificates (ssl_certificate, ssl_certificate_ajax,
// ssl_config_ajax): the list with the active one marked, one certificate's
// details, creation of a self-signed certificate for the server's host name
// and deletion of the selected ones. Global administrators only.
#include "services/XMLDataClass.h"

#include <string>
#include <vector>

struct CertificateRequest;

class CSSLCerts : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

    void DoAction();
    void WriteCertificates();

private:
    // The new certificate's id; empty when it cannot be found after creation.
    std::string CreateCertificateFromForm(const CertificateRequest& request);
    void DeleteSelected();
    [[noreturn]] void RefuseField(int textId, const char* field) const;
    CSmtpDB& Database() const;
};
