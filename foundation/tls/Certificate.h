#pragma once
// Certificates of the TLS servers. They live as PEM files in the program's
// own certificate folder under the installation root, one folder per store
// location and store ("Certificates/LocalMachine/My/"); a certificate's
// private key lies beside it with the extension ".key" and mode 0600. The
// system's trust store is never read or written here. This file lists,
// describes, finds, creates and deletes those certificates and loads the
// one the SSLTLS/CertificateID setting names into the TLS globals.
#include "foundation/files/DateTime.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CSettings;
class CXmlDocument;
class TlsGlobals;

// The common name of the program's own certificate authority. It is never
// offered as a server certificate.
inline constexpr const char* kAuthorityCommonName = "Postmarrow CA";
// Extended key usage "server authentication".
inline constexpr const char* kServerAuthUsage = "1.3.6.1.5.5.7.3.1";

// Store locations ("LocalMachine", "CurrentUser", case ignored).
enum CertificateLocation : unsigned {
    kCertNoLocation = 0,
    kCertLocalMachine = 1,
    kCertCurrentUser = 2,
};
unsigned CertificateLocationFlags(std::string_view text);

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One certificate of a store with the files it came from.
struct StoredCertificate {
    X509Ptr certificate;
    std::string path;    // the certificate's PEM file
    std::string keyPath; // where its private key lies (when it has one)

    bool HasPrivateKey() const;
    PKeyPtr LoadPrivateKey() const;
};
using StoredCertificatePtr = std::unique_ptr<StoredCertificate>;

// The private key of a certificate found by subject and, when present, the
// certificate's subject key identifier.
struct CertificateKeyAccess {
    PKeyPtr key;
    int keyKind = 0; // 1: key exchange
    std::vector<unsigned char> subjectKeyId;
};

// One certificate's display fields (the "Certificate" element of the pages).
struct CertificateInfo {
    std::string hostName;
    std::string organizationName;
    std::string alternativeHosts; // DNS names joined with ","
    std::string location;         // "LocalMachine" or "CurrentUser"
    std::string store;
    std::string hash; // thumbprint as GetCertificateThumbprint writes it
    int keyLength = 512;
    std::string country;
    qm::DbTimestamp expiry; // end of validity, UTC
};

// The folder that holds the stores; InstallRoot() + "Certificates/" unless
// set (tests give a folder of their own). Ends in "/".
std::string CertificateFolder();
void SetCertificateFolder(const std::string& folder);

// Reads hexadecimal pairs from the text, skipping anything else, up to 32
// bytes; answers how many were read.
size_t ReadThumbprint(std::string_view text, unsigned char* bytes);

// The SHA-1 hash of the certificate as "AABB CCDD ..." (upper case).
bool GetCertificateThumbprint(const X509* certificate, std::string& text);

// The text of the first attribute with that object identifier ("2.5.4.3").
bool GetNameAttribute(const char* oid, const X509_NAME* name, std::string& text);

// The certificate of that store whose MD5 hash (16 bytes read) or SHA-1
// hash (otherwise) the thumbprint gives; null when there is none. The store's
// folder goes to *storeFolder when asked.
StoredCertificatePtr OpenCertificateByThumbprint(std::string_view location, std::string_view storeName,
                                                 std::string_view thumbprint, std::string* storeFolder = nullptr);

// Appends the certificates of the store that can serve a TLS server.
void ListCertificates(std::vector<CertificateInfo>& list, unsigned locationFlags, std::string_view storeName);
// The local machine's "My" and "Root" stores.
void ListAllCertificates(std::vector<CertificateInfo>& list);
// Fills the fields of the certificate named by location, store and hash.
bool GetCertificateDetails(CertificateInfo& info);
// Deletes the certificate and its key; reports nothing.
void DeleteCertificate(std::string_view location, std::string_view storeName, std::string_view thumbprint);

// The first certificate of the store with that subject ("C=.., O=.., CN=..")
// that has a private key; with `key` given, also its key and key identifier.
StoredCertificatePtr FindCertificateBySubject(CertificateKeyAccess* key, std::string_view subject,
                                              std::string_view storeName, unsigned locationFlags);

// Creates a certificate with a new RSA key in the target store: self-signed,
// or signed by the authority whose subject is found in the issuer store.
// 0 on success, else the failing step's error number (8: out of memory,
// 87: a parameter that cannot be used) or -1.
int CreateCertificate(std::string_view issuerSubject, std::string_view issuerStore, std::string_view subject,
                      std::string_view targetStore, bool currentUser, bool isAuthority, bool selfSigned,
                      std::string_view alternativeNames, int keyLength, int providerRecord);

// Appends an extension built from the structure (non-critical, but for the
// basic constraints); 0 or an error.
int AddCertificateExtension(X509* certificate, int nid, void* structure);

// Appends a "Certificate" element at the cursor; the cursor returns to it.
void WriteCertificateXml(CXmlDocument& doc, const CertificateInfo& info);

// The SSLTLS settings object the server certificate is named in (the
// engine's global section). Without one there is no server certificate.
void SetCertificateSettings(const CSettings* sslTls);

// Loads the certificate SSLTLS/CertificateID names into the globals, in
// place of the one there; false (and no certificate) when it is not set or
// cannot be loaded.
bool GetServerCertificate(TlsGlobals& globals);
