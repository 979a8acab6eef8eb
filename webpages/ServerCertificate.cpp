/*
 * Checks certificate ids and posted creation forms, builds the certificate subject, and switches
 * the certificate the TLS servers use. Ids are parsed into one canonical spelling, so later
 * comparison and storage work on equal text. CheckCertificateRequest is the gate for a form:
 * RequestedKeyLength and CertificateSubject take its fields as they are and rely on that check
 * having passed. Activation and deactivation both change the shared SSLTLS section and end in
 * SaveAndReload.
 */
#include "webpages/ServerCertificate.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/tls/SSLSocketGlobals.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kThumbprintBytes = 20;
constexpr int kMinKeyBits = 2048;
// The TLS layer takes larger keys, but making one ties a worker up for minutes.
constexpr int kMaxKeyBits = 4096;
constexpr int kDefaultKeyBits = 2048;
constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

// One of the names, in its own spelling; empty when none matches.
std::string Canonical(std::string_view text, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (StringEquals(text, name)) return name;
    return {};
}

// "AABB CCDD ..." from exactly 20 bytes of hexadecimal digits, blanks
// between them allowed; empty for anything else.
std::string CanonicalThumbprint(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Only the plain blank is skipped; a tab, a colon or any other separator makes the whole
        // text invalid.
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits += char(std::toupper(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 2 * kThumbprintBytes) return {};
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // A blank goes before each group of four digits but the first: at i = 4, 8, 12 and so on.
        // 40 digits become ten groups, 49 characters in all.
        if (i >= 4 && i % 4 == 0) out += ' ';
        out += digits.substr(i, 2);
    }
    return out;
}

// Text that goes into the subject, which is joined as text and split again:
// nothing that separates, quotes or ends it.
bool IsSubjectValue(std::string_view text) {
    // The view is built from a C string and so ends before any NUL, which is why '\0' needs a test
    // of its own.
    for (char c : text)
        if (std::string_view(",=+\"\\<>;\r\n").find(c) != std::string_view::npos || c == '\0') return false;
    return true;
}

bool IsCountry(std::string_view text) {
    return text.empty() || (text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                            std::isalpha(static_cast<unsigned char>(text[1])));
}

// Checks the form of the number only; the caller judges the range. On false, bits is left as it
// was.
bool ReadKeyLength(const std::string& text, int& bits) {
    if (text.empty()) {
        bits = kDefaultKeyBits;
        return true;
    }
    // At most six digits, so that atoi cannot overflow an int.
    if (text.size() > 6) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = std::atoi(text.c_str());
    return true;
}

std::string TrimmedInServerCertificate(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

// The section's changes saved and the certificate it now names loaded.
void SaveAndReload(CGlobalSettingsMap& ssl, CSmtpDB& db) {
    ssl.Save(&db);
    GetServerCertificate(GetSspiFunctionTable());
}

} // namespace

bool ParseCertificateId(std::string_view text, CertificateIdParts& out) {
    const size_t first = text.find('|');
    if (first == std::string_view::npos) return false;
    const size_t second = text.find('|', first + 1);
    // Exactly two separators are allowed: a missing or a third '|' refuses the id.
    if (second == std::string_view::npos || text.find('|', second + 1) != std::string_view::npos) return false;
    CertificateIdParts parts;
    parts.location = Canonical(text.substr(0, first), {"LocalMachine", "CurrentUser"});
    parts.store = Canonical(text.substr(first + 1, second - first - 1), {"My", "Root"});
    parts.thumbprint = CanonicalThumbprint(text.substr(second + 1));
    if (parts.location.empty() || parts.store.empty() || parts.thumbprint.empty()) return false;
    // Written only once all three parts are valid, so out is untouched when the id is refused.
    out = std::move(parts);
    return true;
}

bool SameCertificateId(const std::string& a, const std::string& b) {
    CertificateIdParts pa, pb;
    if (ParseCertificateId(a, pa) && ParseCertificateId(b, pb)) return pa.Text() == pb.Text();
    return a == b;
}

bool IsDnsHostName(std::string_view name) {
    // Only one leading "*." is taken off: "*.*.example.com" fails on the second '*', and "*."
    // alone fails as an empty name. The length limit counts what remains.
    if (name.substr(0, 2) == "*.") name.remove_prefix(2);
    if (name.empty() || name.size() > kMaxHostName) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (++label > kMaxLabel) return false;
    }
    // A name that ends in a dot leaves label at 0 and is refused, as an empty label in the middle
    // is.
    return label > 0;
}

CertificateRefusal CheckCertificateRequest(const CertificateRequest& request) {
    if (request.hostName.empty()) return {"HostName", 1171};
    if (!IsDnsHostName(request.hostName)) return {"HostName", 2850};
    size_t start = 0;
    const std::string& hosts = request.alternativeHosts;
    // For "a.com, b.com" (12 characters) the first comma is at 5, so start becomes 6; the second
    // part ends at 12 and start becomes 13, which ends the loop. An empty list makes one pass with
    // an empty host.
    while (start <= hosts.size()) {
        size_t comma = hosts.find(',', start);
        if (comma == std::string::npos) comma = hosts.size();
        const std::string host = TrimmedInServerCertificate(std::string_view(hosts).substr(start, comma - start));
        start = comma + 1;
        // Empty entries are passed over, so a doubled or trailing comma does no harm.
        if (!host.empty() && !IsDnsHostName(host)) return {"AlternativeHosts", 2851};
    }
    if (!IsSubjectValue(request.organizationName)) return {"OrganizationName", 2852};
    if (!IsCountry(request.country)) return {"CertificateCountry", 2853};
    int bits = 0;
    if (!ReadKeyLength(request.encryptionLength, bits) || bits < kMinKeyBits || bits > kMaxKeyBits)
        return {"EncryptionLength", 2854};
    return {};
}

int RequestedKeyLength(const CertificateRequest& request) {
    int bits = kDefaultKeyBits;
    // The range is not checked here: "1024" gives 1024. Text that is not a number gives the
    // default.
    return ReadKeyLength(request.encryptionLength, bits) ? bits : kDefaultKeyBits;
}

// Country "DE", organization "Example" and host "mail.example.com" give "C=DE, O=Example,
// CN=mail.example.com". Nothing is escaped, so a value with a comma would be split into further
// parts.
std::string CertificateSubject(const CertificateRequest& request) {
    std::string subject;
    if (!request.country.empty()) subject = "C=" + request.country;
    if (!request.organizationName.empty()) subject += (subject.empty() ? "O=" : ", O=") + request.organizationName;
    if (!request.hostName.empty()) subject += (subject.empty() ? "CN=" : ", CN=") + request.hostName;
    return subject;
}

bool ActivateServerCertificate(const std::string& id, CSmtpDB& db) {
    CertificateIdParts parts;
    if (!ParseCertificateId(id, parts)) return false;
    CGlobalSettingsMap& ssl = GlobalSettings("SSLTLS");
    // The canonical text is stored, not the caller's spelling.
    ssl.SetString("CertificateID", parts.Text());
    SaveAndReload(ssl, db);
    return true;
}

void DeactivateServerCertificate(CSmtpDB& db) {
    CGlobalSettingsMap& ssl = GlobalSettings("SSLTLS");
    // The switches go off in the same save that empties the id, so neither stays on without a
    // certificate configured.
    ssl.SetString("EnableSSL", "NO");
    ssl.SetString("SendWithSTARTTLS", "NO");
    ssl.SetString("CertificateID", "");
    SaveAndReload(ssl, db);
}
