#pragma once
// The server certificate as the pages handle it: the ids they accept, the
// creation form's checks and subject, and the one way a certificate becomes
// (or stops being) the one the TLS servers use.
#include <string>
#include <string_view>

class CSmtpDB;

// "Location|Store|AABB CCDD ..." in its one spelling: location LocalMachine
// or CurrentUser, store My or Root (either in any letter case), a 20-byte
// SHA-1 thumbprint with or without blanks.
struct CertificateIdParts {
    std::string location, store, thumbprint;
    std::string Text() const { return location + "|" + store + "|" + thumbprint; }
};
// False for anything else; nothing is then read or removed.
bool ParseCertificateId(std::string_view text, CertificateIdParts& out);
// Whether the two ids name the same certificate (an id that does not parse
// matches only itself, exactly).
bool SameCertificateId(const std::string& a, const std::string& b);

// The posted creation form.
struct CertificateRequest {
    std::string hostName, organizationName, alternativeHosts, country, encryptionLength;
};
// The first field the form may not have as it is: its name and the language
// text that says why (1171: no host name). No field: the form is good.
struct CertificateRefusal {
    const char* field = nullptr;
    int textId = 0;
};
CertificateRefusal CheckCertificateRequest(const CertificateRequest& request);
// The posted key length, 2048 when none is given.
int RequestedKeyLength(const CertificateRequest& request);
// "C=..", ", O=..", ", CN=.." of the parts given.
std::string CertificateSubject(const CertificateRequest& request);
// Letters, digits, '-' and '.' in non-empty labels; "*." may lead.
bool IsDnsHostName(std::string_view name);

// Makes the certificate the id names the TLS servers' one: the id is
// stored in SSLTLS/CertificateID and loaded for the next SMTP and HTTPS
// connections. False, with nothing changed, for an id that does not parse.
bool ActivateServerCertificate(const std::string& id, CSmtpDB& db);
// TLS off (EnableSSL, SendWithSTARTTLS) and no certificate configured or
// loaded.
void DeactivateServerCertificate(CSmtpDB& db);
