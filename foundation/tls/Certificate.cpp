/*
 * Keeps certificates as PEM files in store folders, each with its private key in a .key file
 * beside it, and finds, lists, describes and deletes them. Lookups read the whole folder afresh
 * and match by thumbprint or subject, so nothing is cached between calls. At the end, the server
 * certificate named in the settings is loaded with its key and, if found, its authority, and
 * handed to the TLS globals. The certificate folder and the settings pointer are process-wide,
 * each behind its own mutex.
 */
#include "foundation/tls/Certificate.h"

#include "foundation/config/EngineServices.h"
#include "foundation/config/Settings.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/tls/CertificateNames.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "foundation/xml/XmlDocument.h"
#include "platform/AtomicFile.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_folderMutex;
std::string g_folder; // empty: under the installation root

std::mutex g_settingsMutex;
// Not owned: the settings must stay alive until another pointer or null is set.
const CSettings* g_sslTlsSettings = nullptr;

// Any value other than kCertCurrentUser reads as LocalMachine.
const char* LocationText(unsigned flags) { return flags == kCertCurrentUser ? "CurrentUser" : "LocalMachine"; }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every PEM certificate file of a store folder with the certificate read.
std::vector<StoredCertificatePtr> ReadStore(const std::string& folder) {
    std::vector<StoredCertificatePtr> out;
    for (const qm::FolderEntry& entry : qm::ListFolder(folder, "*.pem")) {
        if (entry.isFolder) continue;
        auto stored = std::make_unique<StoredCertificate>();
        stored->path = folder + entry.name;
        // Swaps the four characters of ".pem" for the key's ending: "site.pem" goes with
        // "site.key".
        stored->keyPath = stored->path.substr(0, stored->path.size() - 4) + ".key";
        // A file that cannot be opened or holds no certificate leaves the pointer null and is
        // dropped below, so callers can use certificate without a check. Only the first
        // certificate in a file is read.
        if (BIO* in = BIO_new_file(stored->path.c_str(), "r")) {
            stored->certificate.reset(PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
            BIO_free(in);
        }
        if (stored->certificate) out.push_back(std::move(stored));
    }
    return out;
}

bool DigestEquals(const X509* certificate, const EVP_MD* md, const unsigned char* bytes, size_t count) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(certificate, md, digest, &length)) return false;
    // The length is compared first, so a shortened thumbprint does not match by its leading bytes.
    return length == count && std::equal(bytes, bytes + count, digest);
}

// The certificate of the folder that the thumbprint names (MD5 for 16
// bytes, SHA-1 otherwise).
StoredCertificatePtr FindByThumbprint(const std::string& folder, std::string_view thumbprint) {
    unsigned char bytes[32];
    // Gives at most 32 bytes, the size of the buffer. Counts other than 16 and 20 match nothing,
    // because DigestEquals compares the length with that of the MD5 or SHA-1 digest.
    const size_t count = ReadThumbprint(thumbprint, bytes);
    if (count == 0) return nullptr;
    const EVP_MD* md = count == 16 ? EVP_md5() : EVP_sha1();
    // The list lives until the loop ends; the match is moved out of it and the rest are freed.
    for (StoredCertificatePtr& stored : ReadStore(folder))
        if (DigestEquals(stored->certificate.get(), md, bytes, count)) return std::move(stored);
    return nullptr;
}

qm::DbTimestamp ExpiryOf(const X509* certificate) {
    qm::DbTimestamp ts;
    struct tm t = {};
    // An unreadable date gives the default timestamp. The fields are UTC, with years counted from
    // 1900 and months from 0, so 130 and 0 mean January 2030.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &t) != 1) return ts;
    qm::SystemTime st;
    st.wYear = uint16_t(t.tm_year + 1900);
    st.wMonth = uint16_t(t.tm_mon + 1);
    st.wDay = uint16_t(t.tm_mday);
    st.wHour = uint16_t(t.tm_hour);
    st.wMinute = uint16_t(t.tm_min);
    st.wSecond = uint16_t(t.tm_sec);
    qm::DateTimeToTimestamp(ts, st);
    return ts;
}

int KeyBits(const X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    // 0 when the public key cannot be decoded.
    return key ? EVP_PKEY_get_bits(key) : 0;
}

std::string DnsNamesOf(const X509* certificate) {
    std::string joined;
    // A decoded copy that has to be freed below; null when the certificate has no such extension.
    // Entries of other types, such as IP addresses, are skipped, and the rest are joined like
    // "a.example,b.example".
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return joined;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        if (!joined.empty()) joined += ",";
        // Copied by length, as an ASN.1 string need not end in a zero byte.
        joined.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                      size_t(ASN1_STRING_length(name->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    return joined;
}

bool ServesServerAuthentication(X509* certificate) {
    const uint32_t usage = X509_get_extended_key_usage(certificate);
    // OpenSSL returns UINT32_MAX when the certificate has no extended key usage, which means its
    // use is not restricted.
    return usage == UINT32_MAX || (usage & XKU_SSL_SERVER) != 0;
}

} // namespace

unsigned CertificateLocationFlags(std::string_view text) {
    if (StringEquals(text, "LocalMachine")) return kCertLocalMachine;
    if (StringEquals(text, "CurrentUser")) return kCertCurrentUser;
    return kCertNoLocation;
}

// Returns a copy, so a later SetCertificateFolder on another thread does not disturb the caller.
std::string CertificateFolder() {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    if (!g_folder.empty()) return g_folder;
    return InstallRoot() + "Certificates/";
}

void SetCertificateFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    // File and store names are appended directly, so the slash has to be there.
    g_folder = qm::WithTrailingSlash(folder);
}

bool StoredCertificate::HasPrivateKey() const { return qm::FileExists(keyPath); }

// Reads the file at each call and gives the caller its own key; null when the file cannot be
// opened or holds no readable key.
PKeyPtr StoredCertificate::LoadPrivateKey() const {
    PKeyPtr key;
    if (BIO* in = BIO_new_file(keyPath.c_str(), "r")) {
        key.reset(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr));
        BIO_free(in);
    }
    return key;
}

// bytes needs room for 32. Whatever is not a pair of hex digits is skipped one character at a
// time, so spaces and stray marks do no harm: "A90F 12" gives A9, 0F, 12, while "A 9B" gives only
// 9B. Returns 0 when there is no pair.
size_t ReadThumbprint(std::string_view text, unsigned char* bytes) {
    size_t count = 0;
    for (size_t i = 0; i < text.size() && count < 32;) {
        if (i + 1 < text.size() && IsHex(text[i]) && IsHex(text[i + 1])) {
            bytes[count++] = static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
            i += 2;
        } else {
            ++i;
        }
    }
    return count;
}

bool GetCertificateThumbprint(const X509* certificate, std::string& text) {
    text.clear();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || !X509_digest(certificate, EVP_sha1(), digest, &length)) return false;
    for (unsigned int i = 0; i < length && i < 32; ++i) {
        // A space goes before every second byte except the first: "A90F 12C3 ...". The 20 bytes of
        // SHA-1 make 49 characters, and ReadThumbprint reads that text back.
        if (i >= 2 && i % 2 == 0) text += ' ';
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        text += pair;
    }
    return true;
}

// Finds the first entry with this dotted OID. On failure the text is left empty, which the callers
// here rely on when they ignore the result.
bool GetNameAttribute(const char* oid, const X509_NAME* name, std::string& text) {
    text.clear();
    if (!name || !oid) return false;
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    if (!object) return false;
    const int index = X509_NAME_get_index_by_OBJ(name, object, -1);
    ASN1_OBJECT_free(object);
    if (index < 0) return false;
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer, which must be released with OPENSSL_free; a negative length
    // means there is none.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return false;
    text.assign(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return true;
}

StoredCertificatePtr OpenCertificateByThumbprint(std::string_view location, std::string_view storeName,
                                                 std::string_view thumbprint, std::string* storeFolder) {
    const std::string folder = CertificateStoreFolder(CertificateLocationFlags(location), storeName, false);
    if (folder.empty()) return nullptr;
    // Set before the search, so the caller learns the folder even when the certificate is not
    // found.
    if (storeFolder) *storeFolder = folder;
    return FindByThumbprint(folder, thumbprint);
}

// Appends without clearing the list, which lets ListAllCertificates gather two stores in one.
void ListCertificates(std::vector<CertificateInfo>& list, unsigned locationFlags, std::string_view storeName) {
    const std::string folder = CertificateStoreFolder(locationFlags, storeName, false);
    if (folder.empty()) return;
    for (const StoredCertificatePtr& stored : ReadStore(folder)) {
        X509* certificate = stored->certificate.get();
        if (!ServesServerAuthentication(certificate) || !stored->HasPrivateKey()) continue;
        std::string subjectName, issuerName;
        GetNameAttribute("2.5.4.3", X509_get_subject_name(certificate), subjectName);
        GetNameAttribute("2.5.4.3", X509_get_issuer_name(certificate), issuerName);
        // Leaves out the authority's own certificate. Both names must match: one that the
        // authority issued to a host shares only the issuer name and stays in.
        if (subjectName == kAuthorityCommonName && issuerName == kAuthorityCommonName) continue;
        CertificateInfo info;
        info.hostName = subjectName;
        // The issuer's common name here; GetCertificateDetails replaces it with the issuer's
        // organization and takes the country from the issuer too.
        info.organizationName = issuerName;
        GetNameAttribute("2.5.4.6", X509_get_subject_name(certificate), info.country);
        info.location = LocationText(locationFlags);
        info.store = std::string(storeName);
        GetCertificateThumbprint(certificate, info.hash);
        info.keyLength = KeyBits(certificate);
        info.expiry = ExpiryOf(certificate);
        list.push_back(std::move(info));
    }
}

void ListAllCertificates(std::vector<CertificateInfo>& list) {
    ListCertificates(list, kCertLocalMachine, "My");
    ListCertificates(list, kCertLocalMachine, "Root");
}

// Location, store and hash are the input that finds the certificate, and the other fields are
// filled in. When nothing is found, info stays as it was.
bool GetCertificateDetails(CertificateInfo& info) {
    StoredCertificatePtr stored = OpenCertificateByThumbprint(info.location, info.store, info.hash);
    if (!stored) return false;
    X509* certificate = stored->certificate.get();
    info.expiry = ExpiryOf(certificate);
    info.keyLength = KeyBits(certificate);
    GetNameAttribute("2.5.4.3", X509_get_subject_name(certificate), info.hostName);
    GetNameAttribute("2.5.4.10", X509_get_issuer_name(certificate), info.organizationName);
    GetNameAttribute("2.5.4.6", X509_get_issuer_name(certificate), info.country);
    info.alternativeHosts = DnsNamesOf(certificate);
    return true;
}

void DeleteCertificate(std::string_view location, std::string_view storeName, std::string_view thumbprint) {
    StoredCertificatePtr stored = OpenCertificateByThumbprint(location, storeName, thumbprint);
    if (!stored) return;
    // The key goes first: if only this step succeeds, what remains is a certificate without a key,
    // which ListCertificates and FindCertificateBySubject pass over.
    std::remove(stored->keyPath.c_str());
    std::remove(stored->path.c_str());
}

// Takes the first certificate with this subject that has a key file. With a null key it only finds
// it; otherwise it also loads the private key and the subject key identifier.
StoredCertificatePtr FindCertificateBySubject(CertificateKeyAccess* key, std::string_view subject,
                                              std::string_view storeName, unsigned locationFlags) {
    const std::string folder = CertificateStoreFolder(locationFlags, storeName, false);
    if (folder.empty()) return nullptr;
    X509NamePtr wanted = ParseSubjectText(subject);
    if (!wanted) return nullptr;
    for (StoredCertificatePtr& stored : ReadStore(folder)) {
        // Whole names are compared, so a common name alone does not match a subject that also has
        // an organization.
        if (X509_NAME_cmp(X509_get_subject_name(stored->certificate.get()), wanted.get()) != 0) continue;
        if (!stored->HasPrivateKey()) continue;
        if (!key) return std::move(stored);
        key->key = stored->LoadPrivateKey();
        // An unreadable key ends the search; later certificates with the same subject are not
        // tried.
        if (!key->key) return nullptr;
        key->keyKind = 1;
        key->subjectKeyId.clear();
        // The extension is optional; without it the identifier stays empty.
        if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(stored->certificate.get())) {
            const unsigned char* data = ASN1_STRING_get0_data(id);
            key->subjectKeyId.assign(data, data + ASN1_STRING_length(id));
        }
        return std::move(stored);
    }
    return nullptr;
}

void WriteCertificateXml(CXmlDocument& doc, const CertificateInfo& info) {
    doc.AddElement("Certificate");
    doc.SetAttributeInt("encryptionlength", info.keyLength);
    doc.SetAttributeInt("date", int(info.expiry.date));
    doc.SetAttributeInt("time", int(info.expiry.time));
    // The attributes above carry the stored UTC values, while the Date element shows the same
    // moment in local time.
    qm::SystemTime utc, local;
    qm::TimestampToDateTime(utc, info.expiry);
    qm::UtcToLocal(local, utc);
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond);
    doc.EnterElement();
    doc.AddElement("HostName", info.hostName);
    doc.AddElement("OrganizationName", info.organizationName);
    doc.AddElement("AlternativeHosts", info.alternativeHosts);
    doc.AddElement("Country", info.country);
    doc.AddElement("Date", date);
    doc.AddElement("Hash", info.hash);
    doc.AddElement("Location", info.location);
    doc.AddElement("Store", info.store);
    doc.LeaveElement();
}

void SetCertificateSettings(const CSettings* sslTls) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_sslTlsSettings = sslTls;
}

namespace {

std::string ConfiguredCertificateId() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_sslTlsSettings ? g_sslTlsSettings->GetString("CertificateID") : std::string();
}

void LogCertificateFailure(int error) {
    CStr text;
    text.FormatResource(1179, error);
    LogLine(text);
}

} // namespace

bool GetServerCertificate(TlsGlobals& globals) {
    if (!LoadSecurityLibrary(globals)) return false;
    // Dropped before the settings are read, so a failure from here on leaves no server certificate
    // instead of the earlier one.
    globals.SetServerCertificate(nullptr);

    const std::string id = ConfiguredCertificateId();
    std::vector<std::string> fields;
    size_t start = 0;
    // Splits at the bars: "LocalMachine|My|A90F..." gives location, store and thumbprint. The
    // piece after the last bar is added below the loop. Fewer than three fields, or an empty one
    // among them, returns false without a log line; further fields are ignored.
    for (size_t bar; (bar = id.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(id.substr(start, bar - start));
    fields.push_back(id.substr(start));
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) return false;

    std::string storeFolder;
    StoredCertificatePtr stored = OpenCertificateByThumbprint(fields[0], fields[1], fields[2], &storeFolder);
    if (!stored) {
        LogCertificateFailure(ENOENT);
        return false;
    }
    PKeyPtr key = stored->LoadPrivateKey();
    if (!key) {
        // Tells a key file that exists but gives no key from one that is missing.
        LogCertificateFailure(qm::FileExists(stored->keyPath) ? EACCES : ENOENT);
        return false;
    }
    // An authority-signed certificate is served with its authority when the
    // authority lies in the program's own "Root" store.
    std::vector<X509*> chain;
    // Owns the certificate whose raw pointer goes into chain, so it has to live until the
    // credentials are made.
    StoredCertificatePtr authority;
    X509* certificate = stored->certificate.get();
    // Equal issuer and subject mean a self-issued certificate, which is served without a chain. A
    // missing authority is no failure either: the chain just stays empty.
    if (X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(certificate)) != 0) {
        const std::string rootFolder = CertificateStoreFolder(CertificateLocationFlags(fields[0]), "Root", false);
        if (!rootFolder.empty())
            for (StoredCertificatePtr& candidate : ReadStore(rootFolder))
                if (X509_check_issued(candidate->certificate.get(), certificate) == X509_V_OK) {
                    authority = std::move(candidate);
                    chain.push_back(authority->certificate.get());
                    break;
                }
    }
    int error = 0;
    TlsCredentialsPtr credentials = MakeServerCredentials(certificate, key.get(), chain, &error);
    if (!credentials) {
        LogCertificateFailure(error);
        return false;
    }
    // Published only when complete, so the globals never hold a certificate without its
    // credentials.
    auto loaded = std::make_shared<ServerCertificate>();
    loaded->certificate = std::move(stored);
    loaded->storeFolder = storeFolder;
    loaded->credentials = std::move(credentials);
    globals.SetServerCertificate(std::move(loaded));
    return true;
}
