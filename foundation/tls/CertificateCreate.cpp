// Creating certificates: a self-signed server certificate, the program's own
// authority, or a server certificate signed by that authority.
#include "foundation/tls/Certificate.h"
#include "foundation/tls/CertificateNames.h"

#include "platform/AtomicFile.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace {

// CreateCertificate hands these out where a step brings no error number of its own. A failed file
// write passes on its system error number instead, or kNoCode when that number is zero.
constexpr int kOutOfMemory = 8;
constexpr int kBadParameter = 87;
constexpr int kNotFound = 2;
constexpr int kNoCode = -1;
// Keys below this size are refused by the TLS library's default security
// level, so a smaller request would make a certificate that cannot serve.
constexpr int kMinimumKeyBits = 2048;
// The two bounds act differently in CreateCertificate: a request for 1024 bits is raised to 2048,
// while one for 16385 is refused with kBadParameter.
constexpr int kMaximumKeyBits = 16384;
constexpr int kMaxAlternativeNames = 256;
constexpr size_t kMaxDnsNameLength = 255;

// Key usage bits (first byte of the bit string, most significant first).
constexpr int kDigitalSignature = 0, kNonRepudiation = 1, kKeyEncipherment = 2, kDataEncipherment = 3,
              kKeyAgreement = 4, kKeyCertSign = 5, kCrlSign = 6;

// Line ends are stripped as well as blanks, so a list of names spread over several lines still
// yields plain host names.
std::string Trimmed(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
    return std::string(text.substr(b, e - b));
}

// "now" with the year moved on; 29 February becomes the 28th in a year
// without it.
time_t YearsLater(time_t now, int years) {
    // The year is moved in broken-down UTC, so leap days inside the span are accounted for. From
    // 29 February 2024, two years give 28 February 2026 and four give 29 February 2028; without
    // the adjustment timegm would turn the first into 1 March.
    struct tm t = {};
    gmtime_r(&now, &t);
    t.tm_year += years;
    const int year = t.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (t.tm_mon == 1 && t.tm_mday == 29 && !leap) t.tm_mday = 28;
    return timegm(&t);
}

int PemText(X509* certificate, std::string& text) {
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) return kOutOfMemory;
    int rc = PEM_write_bio_X509(out, certificate) ? 0 : kNoCode;
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text has to be copied before BIO_free.
    long length = BIO_get_mem_data(out, &data);
    if (rc == 0) text.assign(data, size_t(length));
    BIO_free(out);
    return rc;
}

int KeyPemText(EVP_PKEY* key, std::string& text) {
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) return kOutOfMemory;
    // No cipher and no passphrase are passed, so the text holds the key unencrypted and only the
    // mode of the file written from it restricts who can read it.
    int rc = PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) ? 0 : kNoCode;
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    if (rc == 0) text.assign(data, size_t(length));
    BIO_free(out);
    return rc;
}

// Bit 0 is the highest bit of the byte: the server set {0, 2, 3, 4} encodes as 0xB8 and the
// authority set {0, 1, 5, 6} as 0xC6. The bit string stays owned here, since the extension is made
// from its encoding.
int KeyUsageExtension(X509* certificate, std::initializer_list<int> bits) {
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    if (!usage) return kOutOfMemory;
    for (int bit : bits) ASN1_BIT_STRING_set_bit(usage, bit, 1);
    int rc = AddCertificateExtension(certificate, NID_key_usage, usage);
    ASN1_BIT_STRING_free(usage);
    return rc;
}

int ServerAuthExtension(X509* certificate) {
    EXTENDED_KEY_USAGE* usage = sk_ASN1_OBJECT_new_null();
    if (!usage) return kOutOfMemory;
    ASN1_OBJECT* serverAuth = OBJ_txt2obj(kServerAuthUsage, 1);
    // A successful push hands the object to the stack, which pop_free later releases together with
    // it. Until then the two are separate and the failure path must free both.
    if (!serverAuth || !sk_ASN1_OBJECT_push(usage, serverAuth)) {
        ASN1_OBJECT_free(serverAuth);
        sk_ASN1_OBJECT_free(usage);
        return kOutOfMemory;
    }
    int rc = AddCertificateExtension(certificate, NID_ext_key_usage, usage);
    sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
    return rc;
}

// Names the signing certificate in two ways: by its key identifier, and by its issuer name plus
// serial number. The second pair identifies the authority's certificate itself, which is why the
// name is the authority's issuer and not its subject. rc starts as kOutOfMemory, so a failed
// allocation falls through to the common cleanup with the right answer.
int AuthorityKeyIdExtension(X509* certificate, const std::vector<unsigned char>& keyId, X509* authority) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    if (!akid) return kOutOfMemory;
    int rc = kOutOfMemory;
    akid->keyid = ASN1_OCTET_STRING_new();
    akid->issuer = GENERAL_NAMES_new();
    akid->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(authority));
    GENERAL_NAME* issuer = GENERAL_NAME_new();
    if (akid->keyid && akid->issuer && akid->serial && issuer &&
        ASN1_OCTET_STRING_set(akid->keyid, keyId.data(), int(keyId.size()))) {
        issuer->type = GEN_DIRNAME;
        issuer->d.directoryName = X509_NAME_dup(X509_get_issuer_name(authority));
        if (issuer->d.directoryName && sk_GENERAL_NAME_push(akid->issuer, issuer)) {
            // The pushed name now belongs to akid. Clearing the pointer turns the
            // GENERAL_NAME_free below into a no-op; otherwise the name would be freed twice.
            issuer = nullptr;
            rc = AddCertificateExtension(certificate, NID_authority_key_identifier, akid);
        }
    }
    GENERAL_NAME_free(issuer);
    AUTHORITY_KEYID_free(akid);
    return rc;
}

int AuthorityConstraintsExtension(X509* certificate) {
    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    if (!constraints) return kOutOfMemory;
    // DER writes a true boolean as 0xFF. The path length of 0 set below lets this authority sign
    // server certificates but no further authority beneath it.
    constraints->ca = 0xFF;
    constraints->pathlen = ASN1_INTEGER_new();
    int rc = kOutOfMemory;
    if (constraints->pathlen && ASN1_INTEGER_set(constraints->pathlen, 0))
        rc = AddCertificateExtension(certificate, NID_basic_constraints, constraints);
    BASIC_CONSTRAINTS_free(constraints);
    return rc;
}

// The DNS names of a comma-separated list: trimmed, empty parts skipped.
int AlternativeNamesExtension(X509* certificate, std::string_view text) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    if (!names) return kOutOfMemory;
    size_t start = 0;
    // The bound includes text.size() so that the part after the last comma is visited too. For
    // "a.com, ,b.com" start runs 0, 6, 8 and then 14, past the size of 13: the blank middle part
    // is skipped and two names are added. The loop also ends once kMaxAlternativeNames entries are
    // gathered.
    while (start <= text.size() && sk_GENERAL_NAME_num(names) < kMaxAlternativeNames) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string name = Trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (name.empty() || name.size() > kMaxDnsNameLength) continue;
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        if (!entry || !dns || !ASN1_STRING_set(dns, name.data(), int(name.size()))) {
            GENERAL_NAME_free(entry);
            ASN1_IA5STRING_free(dns);
            GENERAL_NAMES_free(names);
            return kOutOfMemory;
        }
        // The entry takes over dns here, so from now on freeing the list frees the string as well.
        GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        sk_GENERAL_NAME_push(names, entry);
    }
    // A list without a usable name, such as " , ", is no error: the certificate then simply
    // carries no alternative names.
    int rc = sk_GENERAL_NAME_num(names) > 0 ? AddCertificateExtension(certificate, NID_subject_alt_name, names) : 0;
    GENERAL_NAMES_free(names);
    return rc;
}

// Writes the key (mode 0600) and then the certificate into the store, named
// by the certificate's SHA-1 thumbprint; an equal certificate is replaced.
int SaveToStore(X509* certificate, EVP_PKEY* key, const std::string& folder) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The hash covers the signed certificate, so this must run after X509_sign. Its 20 bytes
    // become 40 upper-case hexadecimal digits without spaces, the common base name of both files.
    if (!X509_digest(certificate, EVP_sha1(), digest, &length)) return kNoCode;
    std::string base;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        base += pair;
    }
    std::string certificatePem, keyPem;
    if (int rc = PemText(certificate, certificatePem)) return rc;
    if (int rc = KeyPemText(key, keyPem)) return rc;
    int error = 0;
    // The key goes first so that a certificate file does not appear before its key is in place. If
    // the certificate then cannot be written, the key is removed again and no orphan stays behind.
    if (!qm::WriteFileAtomically(folder + base + ".key", keyPem, 0600, &error)) return error ? error : kNoCode;
    if (!qm::WriteFileAtomically(folder + base + ".pem", certificatePem, 0644, &error)) {
        std::remove((folder + base + ".key").c_str());
        return error ? error : kNoCode;
    }
    return 0;
}

} // namespace

int AddCertificateExtension(X509* certificate, int nid, void* structure) {
    // The structure must be the OpenSSL type that belongs to nid. It is encoded into the
    // certificate, not kept, so the caller still has to free it whatever the result. A repeated
    // nid is appended as a second extension, not replaced.
    if (!certificate || !structure) return kBadParameter;
    // An authority's basic constraints must be critical for strict verifiers.
    const int critical = nid == NID_basic_constraints ? 1 : 0;
    return X509_add1_ext_i2d(certificate, nid, structure, critical, X509V3_ADD_APPEND) == 1 ? 0 : kOutOfMemory;
}

// Fills the certificate in memory step by step and touches the store only at the end, so an
// earlier failure leaves no files. The order matters: the public key is set before its hash is
// taken, the issuer is known before the authority key identifier, and signing follows the last
// change. isAuthority picks the extensions and selfSigned picks the signer and lifetime; the two
// are independent.
int CreateCertificate(std::string_view issuerSubject, std::string_view issuerStore, std::string_view subject,
                      std::string_view targetStore, bool currentUser, bool isAuthority, bool selfSigned,
                      std::string_view alternativeNames, int keyLength, int /*providerRecord*/) {
    if (keyLength > kMaximumKeyBits) return kBadParameter;
    if (keyLength < kMinimumKeyBits) keyLength = kMinimumKeyBits;
    const unsigned location = currentUser ? kCertCurrentUser : kCertLocalMachine;

    X509NamePtr subjectName = ParseSubjectText(subject);
    if (!subjectName) return kBadParameter;
    X509Ptr certificate(X509_new());
    if (!certificate) return kOutOfMemory;
    // Versions count from zero, so 2 means X.509 version 3, the one that allows extensions.
    if (!X509_set_version(certificate.get(), 2) || !X509_set_subject_name(certificate.get(), subjectName.get()))
        return kOutOfMemory;

    PKeyPtr key(EVP_RSA_gen(unsigned(keyLength)));
    if (!key) return kNoCode;

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return kNoCode;
    // A first byte of 0x80 becomes 0x01 and 0xFF becomes 0x7F. A set top bit would cost a ninth
    // byte in DER, and a zero first byte would shorten the number.
    serial[0] &= 0x7F; // a positive number of the full eight bytes
    serial[0] |= 0x01;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // X509_get_serialNumber returns the certificate's own integer, so the conversion writes the
    // serial straight into it.
    if (!number || !BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()))) {
        BN_free(number);
        return kOutOfMemory;
    }
    BN_free(number);

    const time_t now = std::time(nullptr);
    // Validity starts a day back, so a client whose clock runs a few hours behind does not find
    // the certificate not yet valid. It ends four years from now when self-signed and two when
    // signed by the authority.
    if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()), now - 24 * 3600) ||
        !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), YearsLater(now, selfSigned ? 4 : 2)))
        return kOutOfMemory;

    if (!X509_set_pubkey(certificate.get(), key.get())) return kNoCode;
    {
        unsigned char keyId[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        if (!id) return kOutOfMemory;
        // The identifier is the SHA-1 hash of the public key, read from the certificate itself;
        // before X509_set_pubkey there would be nothing to hash.
        int rc = X509_pubkey_digest(certificate.get(), EVP_sha1(), keyId, &length) &&
                         ASN1_OCTET_STRING_set(id, keyId, int(length))
                     ? AddCertificateExtension(certificate.get(), NID_subject_key_identifier, id)
                     : kOutOfMemory;
        ASN1_OCTET_STRING_free(id);
        if (rc) return rc;
    }

    CertificateKeyAccess authorityKey;
    StoredCertificatePtr authority;
    if (!selfSigned) {
        // The authority is looked up in the same location the new certificate is saved to: with
        // currentUser set, one that lies under LocalMachine is not found.
        authority = FindCertificateBySubject(&authorityKey, issuerSubject, issuerStore, location);
        if (!authority || !authorityKey.key) return kNotFound;
        // The issuer name must equal the authority's subject, because verifiers build the chain by
        // matching the two.
        if (!X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority->certificate.get())))
            return kOutOfMemory;
    } else if (!X509_set_issuer_name(certificate.get(), subjectName.get())) {
        return kOutOfMemory;
    }

    int rc;
    if (isAuthority)
        rc = KeyUsageExtension(certificate.get(), {kDigitalSignature, kNonRepudiation, kKeyCertSign, kCrlSign});
    else
        rc = KeyUsageExtension(certificate.get(),
                               {kDigitalSignature, kKeyEncipherment, kDataEncipherment, kKeyAgreement});
    if (rc) return rc;
    if (!isAuthority && (rc = ServerAuthExtension(certificate.get()))) return rc;
    // An authority without a subject key identifier is still usable; the new certificate then just
    // lacks the authority key identifier.
    if (authority && !authorityKey.subjectKeyId.empty() &&
        (rc = AuthorityKeyIdExtension(certificate.get(), authorityKey.subjectKeyId, authority->certificate.get())))
        return rc;
    if (isAuthority && (rc = AuthorityConstraintsExtension(certificate.get()))) return rc;
    if (!alternativeNames.empty() && (rc = AlternativeNamesExtension(certificate.get(), alternativeNames))) return rc;

    EVP_PKEY* signer = selfSigned ? key.get() : authorityKey.key.get();
    // The signature covers the names, dates, key and extensions, so a change made after this line
    // would invalidate it.
    if (!X509_sign(certificate.get(), signer, EVP_sha256())) return kNoCode;

    const std::string folder = CertificateStoreFolder(location, targetStore, true);
    if (folder.empty()) return kNoCode;
    return SaveToStore(certificate.get(), key.get(), folder);
}
