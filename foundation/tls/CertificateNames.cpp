/*
 * Maps a store to its folder on disk and turns a subject text into an X.509 name. The folder
 * lookup accepts one location and a plain store name, prefers a folder that already exists in
 * whatever case, and creates missing levels only on request. The subject parser first splits the
 * text at separators outside quotes, then trims, unquotes and adds the parts in order, giving up
 * with null at the first one it cannot use.
 */
#include "foundation/tls/CertificateNames.h"

#include "foundation/files/FileHelpers.h"
#include "foundation/tls/Certificate.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

// With dots and slashes refused, a name such as "../x" cannot lead out of the location's folder.
bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Creates the folder (and those above it) readable by the owner only.
bool CreatePrivateFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder's presence is tested instead of the result of create_directories, which is false
    // also when the folder already existed.
    if (!std::filesystem::is_directory(folder, ec)) return false;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    return true;
}

std::string TrimmedInCertificateNames(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

// The usual short names of the X.500 text form beside OpenSSL's own.
std::string AttributeName(const std::string& name) {
    // The match is exact and case-sensitive. Other names pass through unchanged, and one OpenSSL
    // does not know makes ParseSubjectText return null.
    if (name == "S") return "ST";
    if (name == "E") return "emailAddress";
    if (name == "T") return "title";
    if (name == "G") return "GN";
    return name;
}

} // namespace

std::string CertificateStoreFolder(unsigned locationFlags, std::string_view storeName, bool create) {
    // Exactly one location is accepted; both flags together (3) name no single folder.
    if (locationFlags != kCertLocalMachine && locationFlags != kCertCurrentUser) return {};
    if (!IsPlainName(storeName)) return {};
    const std::string root = CertificateFolder();
    const std::string locationFolder = root + (locationFlags == kCertCurrentUser ? "CurrentUser/" : "LocalMachine/");
    std::string name = qm::FindNameNoCase(locationFolder, storeName);
    // The path takes the spelling found on disk, so "my" leads to an existing "My/" and not to a
    // second folder.
    if (!name.empty()) return locationFolder + name + "/";
    if (!create) return {};
    // The certificate folder and everything below it hold private keys.
    if (!CreatePrivateFolder(root) || !CreatePrivateFolder(locationFolder)) return {};
    const std::string folder = locationFolder + std::string(storeName) + "/";
    return CreatePrivateFolder(folder) ? folder : std::string();
}

X509NamePtr ParseSubjectText(std::string_view text) {
    // Split at separators outside quotes.
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        // A doubled quote inside a value flips the flag twice, so a comma after it still counts as
        // quoted.
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ',' || c == ';')) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (quoted) return nullptr;
    parts.push_back(current);

    X509NamePtr name(X509_NAME_new());
    if (!name) return nullptr;
    for (const std::string& raw : parts) {
        const std::string part = TrimmedInCertificateNames(raw);
        if (part.empty()) {
            // Only a wholly empty text gives an empty name; "CN=a," fails because of its empty
            // second part.
            if (parts.size() == 1) break; // an empty subject
            return nullptr;
        }
        const size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0) return nullptr;
        const std::string key = AttributeName(TrimmedInCertificateNames(part.substr(0, eq)));
        std::string value = TrimmedInCertificateNames(part.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string inner;
            for (size_t i = 1; i + 1 < value.size(); ++i) {
                // Skips the first quote of a doubled pair: "a""b" in quotes yields a"b. The bound
                // keeps the closing quote from being taken as half of a pair.
                if (value[i] == '"' && i + 2 < value.size() && value[i + 1] == '"') ++i;
                inner += value[i];
            }
            value = inner;
        }
        // The -1 and 0 append the attribute as a new component, keeping the order of the text.
        // OpenSSL applies its length limits here, so "C=USA" fails.
        if (!X509_NAME_add_entry_by_txt(name.get(), key.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()), int(value.size()), -1, 0))
            return nullptr;
    }
    return name;
}
