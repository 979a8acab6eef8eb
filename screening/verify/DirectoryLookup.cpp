/*
 * Finds mail users in LDAP directories and Active Directory, and proves a password by binding as
 * the user. An operation opens its own session, binds with the directory account from the source's
 * settings, puts the escaped address into the filter template and searches. Plain LDAP look-ups
 * use the configured base, while Active Directory ones ask the server for its base and also read
 * the state of the account. Connect, bind and search must run in that order, and the session
 * unbinds when it is destroyed. The error flag is cleared only after a search has been answered.
 */
#include "screening/verify/DirectoryLookup.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"
#include "platform/SystemError.h"
#include "screening/verify/UserVerify.h"

#include <ldap.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>

namespace {

// The directory's bind password, stored scrambled like every other one.
std::string DirectoryPassword(const CSettingsMap& settings) {
    std::string stored;
    settings.Lookup("LDAPRootPass", stored);
    return DecodeStoredPassword(stored);
}

timeval Seconds(int seconds) { return timeval{seconds, 0}; }

// The cast to unsigned makes a negative code print as its 32-bit pattern: -1 gives "FFFFFFFF",
// which with the closing zero fits well within the buffer.
std::string FormatHex(int32_t code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", uint32_t(code));
    return buffer;
}

// The search resumes behind the inserted text, so a replacement that contains the searched word is
// not expanded again and the loop ends. The searched word must not be empty, since an empty one
// matches at every position.
std::string ReplaceAll(std::string text, const std::string& find, const std::string& with) {
    for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + with.size()))
        text.replace(at, find.size(), with);
    return text;
}

bool ParseInt64(const std::string& text, int64_t& out) {
    char* end = nullptr;
    // strtoll reports overflow through errno but does not reset it on success, so an old ERANGE
    // would make a good number look bad.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // No digits at all or a value beyond 64 bits fails and leaves the output as it was. Text after
    // the number is ignored: "512 x" gives 512.
    if (end == text.c_str() || errno == ERANGE) return false;
    out = value;
    return true;
}

// SearchActiveDirectory compares the names in the answer with these exact spellings, so a name
// changed or added here needs the matching branch there.
const std::vector<std::string> kAccountAttributes = {"name", "proxyAddresses", "accountExpires", "userAccountControl"};

} // namespace

// ---- Session --------------------------------------------------------------

CDirectorySession::~CDirectorySession() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// Call this once per session and before Bind or Search, because it stores a new handle in the
// session.
int CDirectorySession::Connect(const std::string& url) {
    // This only parses the URL and allocates the handle; no connection is made until ldap_connect
    // below, so an unreachable server shows up there.
    int rc = ldap_initialize(&ld_, url.c_str());
    if (rc != LDAP_SUCCESS) {
        // A null handle makes Bind and Search answer LDAP_SERVER_DOWN and tells the destructor
        // that there is nothing to unbind.
        ld_ = nullptr;
        return rc;
    }
    // The options must be set before ldap_connect, since the network time-out has to cover the
    // opening of the connection too.
    const DirectoryTimeouts timeouts = ReadDirectoryTimeouts();
    const timeval network = Seconds(timeouts.networkSeconds);
    const timeval operation = Seconds(timeouts.operationSeconds);
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &network);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &operation);
    // Referrals would lead to servers nobody configured.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // On failure the handle stays set and is released by the destructor.
    return ldap_connect(ld_);
}

int CDirectorySession::Bind(const std::string& name, const std::string& password) {
    if (!ld_) return LDAP_SERVER_DOWN;
    // The password goes out with its length, so it needs no closing zero. The library takes a
    // non-const pointer, hence the cast.
    berval credentials{ber_len_t(password.size()), const_cast<char*>(password.data())};
    // An empty name is passed as null, which together with an empty password makes an anonymous
    // bind. Callers that use a bind to prove a password must refuse an empty one first, as
    // GetDistinguishedName does.
    return ldap_sasl_bind_s(ld_, name.empty() ? nullptr : name.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                            nullptr, nullptr);
}

int CDirectorySession::Search(const std::string& base, int scope, const std::string& filter,
                              const std::vector<std::string>& attributes, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    if (!ld_) return LDAP_SERVER_DOWN;
    std::vector<char*> names;
    // The pointers refer to the caller's strings, which outlive the synchronous search; the
    // library expects a null pointer at the end of the list.
    for (const std::string& name : attributes) names.push_back(const_cast<char*>(name.c_str()));
    names.push_back(nullptr);
    timeval limit = Seconds(ReadDirectoryTimeouts().operationSeconds);
    LDAPMessage* result = nullptr;
    // The result code is kept and not acted on at once: with LDAP_SIZELIMIT_EXCEEDED the message
    // still holds the entries that arrived, and the loop below collects them. The result may also
    // be null, which leaves the list empty.
    const int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr, nullptr,
                                     &limit, LDAP_NO_LIMIT, &result);
    for (LDAPMessage* entry = result ? ldap_first_entry(ld_, result) : nullptr; entry;
         entry = ldap_next_entry(ld_, entry)) {
        // Everything is copied into plain strings, so the entries stay usable after the message is
        // freed and the session is gone.
        DirectoryEntry out;
        if (char* dn = ldap_get_dn(ld_, entry)) {
            out.dn = dn;
            ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* name = ldap_first_attribute(ld_, entry, &ber); name; name = ldap_next_attribute(ld_, entry, ber)) {
            std::vector<std::string> values;
            // Values are read with their lengths, so binary values with zero bytes stay whole. An
            // attribute without values is still added, with an empty list, which is why the
            // readers test for that.
            if (berval** list = ldap_get_values_len(ld_, entry, name)) {
                for (berval** value = list; *value; ++value) values.emplace_back((*value)->bv_val, (*value)->bv_len);
                ldap_value_free_len(list);
            }
            out.attributes.emplace_back(name, std::move(values));
            ldap_memfree(name);
        }
        // The second argument is 0 because the buffer behind this element belongs to the message,
        // which ldap_msgfree releases later.
        if (ber) ber_free(ber, 0);
        entries.push_back(std::move(out));
    }
    if (result) ldap_msgfree(result);
    return rc;
}

std::string CDirectorySession::DefaultSearchBase() {
    std::vector<DirectoryEntry> entries;
    // An empty base with base scope reads the server's root entry, which lists the naming contexts
    // it serves. Both attributes are asked for by name because servers need not return operational
    // attributes otherwise.
    const int rc = Search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"defaultNamingContext", "namingContexts"}, entries);
    if (rc != LDAP_SUCCESS || entries.empty()) return {};
    std::string first;
    for (const auto& [name, values] : entries.front().attributes) {
        if (values.empty()) continue;
        // The default context wins wherever it stands in the answer, so the first plain context is
        // only remembered until the loop is over. An empty result means that the server named
        // neither or the search failed.
        if (name == "defaultNamingContext") return values.front();
        if (name == "namingContexts" && first.empty()) first = values.front();
    }
    return first;
}

// ---- Helpers --------------------------------------------------------------

DirectoryTimeouts ReadDirectoryTimeouts() {
    // The configuration is read on each call, so a changed time-out applies to the next connect or
    // search.
    qm::ConfigFile config;
    DirectoryTimeouts timeouts;
    timeouts.networkSeconds = int(config.GetDword("DirectoryNetworkTimeout", 5));
    timeouts.operationSeconds = int(config.GetDword("DirectoryOperationTimeout", 30));
    // Zero and negative settings fall back to the defaults, so the waits stay bounded.
    if (timeouts.networkSeconds <= 0) timeouts.networkSeconds = 5;
    if (timeouts.operationSeconds <= 0) timeouts.operationSeconds = 30;
    return timeouts;
}

std::string DirectoryUrl(const std::string& host, int port) {
    if (port == 389) return "ldap://" + host;
    return "ldap://" + host + ":" + std::to_string(port);
}

// Escaping keeps characters of an address from changing the structure of the filter. Each input
// character is looked at once, so the added backslashes are not escaped again: "a*(b)" becomes
// "a\2a\28b\29".
std::string EscapeFilterValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '*':
                out += "\\2a";
                break;
            case '(':
                out += "\\28";
                break;
            case ')':
                out += "\\29";
                break;
            case '\\':
                out += "\\5c";
                break;
            case '\0':
                out += "\\00";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string BuildDirectoryFilter(const std::string& filterTemplate, const std::string& address) {
    // The conditional yields a temporary string in both cases, and binding it to a const reference
    // keeps it alive until the end of the function.
    const std::string& pattern = filterTemplate.empty() ? std::string(kDefaultDirectoryFilter) : filterTemplate;
    std::string filter = ReplaceAll(pattern, "$EMAIL$", EscapeFilterValue(address));
    return ReplaceAll(filter, "$MAILBOX$", EscapeFilterValue(AddressLocalPart(address)));
}

std::string DirectoryResultText(int code) {
    const char* text = ldap_err2string(code);
    return text ? text : "";
}

std::string AdsiErrorName(int32_t code) {
    // The position in this table is the code minus 0x80005000, so the order must not change:
    // 0x80005008 is entry 8, "E_ADS_BAD_PARAMETER". The 17 names cover the codes up to 0x80005010.
    static const char* const kNames[] = {
        "E_ADS_BAD_PATHNAME",           "E_ADS_INVALID_DOMAIN_OBJECT",
        "E_ADS_INVALID_USER_OBJECT",    "E_ADS_INVALID_COMPUTER_OBJECT",
        "E_ADS_UNKNOWN_OBJECT",         "E_ADS_PROPERTY_NOT_SET",
        "E_ADS_PROPERTY_NOT_SUPPORTED", "E_ADS_PROPERTY_INVALID",
        "E_ADS_BAD_PARAMETER",          "E_ADS_OBJECT_UNBOUND",
        "E_ADS_PROPERTY_NOT_MODIFIED",  "E_ADS_PROPERTY_MODIFIED",
        "E_ADS_CANT_CONVERT_DATATYPE",  "E_ADS_PROPERTY_NOT_FOUND",
        "E_ADS_OBJECT_EXISTS",          "E_ADS_SCHEMA_VIOLATION",
        "E_ADS_COLUMN_NOT_SET",
    };
    const uint32_t value = uint32_t(code);
    if (value >= 0x80005000u && value <= 0x80005010u) return kNames[value - 0x80005000u];
    // This code lies outside the unbroken run of the table and so has its own test. Other codes
    // give an empty text.
    if (value == 0x80005014u) return "E_ADS_INVALID_FILTER";
    return {};
}

std::string DirectoryErrorText(int32_t code) {
    // An HRESULT with the top bit clear is no failure, so there is no error name to look for and
    // the number is shown in hexadecimal.
    if (code >= 0) return FormatHex(code);
    if (code & 0x5000) return AdsiErrorName(code);
    // The bits above the lower 16 hold the facility, and 7 is the one for Win32 errors, whose
    // number is in the low half. 0x8007274C carries 0x274C, which is 10060, a socket time-out.
    if (((uint32_t(code) >> 16) & 0x1FFF) == 7) {
        // A Windows error: the sockets' numbers have texts here, others none.
        const int error = code & 0xFFFF;
        std::string text = qm::FormatSystemError(error);
        const size_t number = text.rfind(" (");
        // The text is cut at its last " (", which drops a trailing number in parentheses. Numbers
        // below 10000 take the fallback with the whole signed code: 0x80070005 gives "Error
        // -2147024891".
        if (error >= 10000 && number != std::string::npos && number > 0) return text.substr(0, number);
        CStr fallback;
        fallback.Format("Error %ld", long(code));
        return fallback;
    }
    return FormatHex(code);
}

bool IsAccountDisabled(int64_t userAccountControl) { return (userAccountControl & 0x2) != 0; }

bool HasAccountExpired(int64_t accountExpires, int64_t now) {
    // The special values must be caught before the conversion, which would turn 0 into a date in
    // 1601 and so into an expired account.
    if (accountExpires <= 0 || accountExpires == INT64_MAX) return false;
    // 100 ns units since 1601-01-01; 11644473600 seconds lie between 1601 and 1970.
    return accountExpires / 10000000 - 11644473600LL < now;
}

// ---- Verifier operations ----------------------------------------------------

bool CUserVerify::VerifyLdap(UserRecord& user, const std::string& address, CSmtpDB& db,
                             const AuthServerRecord& source) {
    LogText(1366, source.Host.c_str(), SourcePort(source), address.c_str());
    CDirectorySession directory;
    // An empty host is refused before a URL is built from it. The settings are loaded only once
    // the server has been reached.
    if (source.Host.empty() || directory.Connect(DirectoryUrl(source.Host, SourcePort(source))) != LDAP_SUCCESS) {
        LogText(1265, source.Host.c_str(), SourcePort(source));
        return false;
    }
    CAuthServerSettingMap settings(&db, source.id);
    settings.Load();
    std::string rootDn, rootPass, base, filterTemplate;
    settings.Lookup("LDAPRootDN", rootDn);
    rootPass = DirectoryPassword(settings);
    settings.Lookup("LDAPBaseEntry", base);
    settings.Lookup("LDAPSearchFilter", filterTemplate);
    // The default of 2 is LDAP's subtree scope: the base entry and everything below it.
    const int scope = settings.GetInt("LDAPSearchScope", 2);
    int rc = directory.Bind(rootDn, rootPass);
    if (rc != LDAP_SUCCESS) {
        LogText(1047, source.Host.c_str(), SourcePort(source), DirectoryResultText(rc).c_str());
        return true;
    }
    const std::string filter = BuildDirectoryFilter(filterTemplate, address);
    LogText(1395, base.c_str(), scope, filter.c_str());
    std::vector<DirectoryEntry> entries;
    rc = directory.Search(base, scope, filter, {"cn"}, entries);
    // A size limit is no failure here, since only the first entry is used and a cut-off answer
    // still holds it.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        LogText(1015, DirectoryResultText(rc).c_str());
        return true;
    }
    // The flag is cleared only now that the directory has answered; the returns above leave it as
    // it was.
    SetErrorFlag(false);
    // No entry, or one without a name, means that the directory does not know the address. The
    // user record has not been touched at this point.
    if (entries.empty() || entries.front().dn.empty()) return false;
    user.Mailbox = AddressLocalPart(address);
    for (const auto& [name, values] : entries.front().attributes)
        if (name == "cn" && !values.empty()) {
            user.RealName = values.front();
            break;
        }
    return true;
}

// Hands back a session that is connected and bound, or null after logging why. Dropping the
// pointer closes the connection, so a caller that needs only the verdict on a password can discard
// it at once.
std::unique_ptr<CDirectorySession> CUserVerify::BindActiveDirectory(const AuthServerRecord& source,
                                                                    const std::string& name,
                                                                    const std::string& password) {
    auto directory = std::make_unique<CDirectorySession>();
    int rc = directory->Connect(DirectoryUrl(source.Host, SourcePort(source)));
    if (rc == LDAP_SUCCESS) rc = directory->Bind(name, password);
    if (rc != LDAP_SUCCESS) {
        LogDirectoryError(rc, source);
        return nullptr;
    }
    return directory;
}

bool CUserVerify::VerifyActiveDirectory(std::vector<std::string>& aliases, CSmtpDB& db, const AuthServerRecord& source,
                                        const std::string& address, UserRecord& user) {
    LogText(1359, source.Host.c_str(), SourcePort(source), address.c_str());
    CAuthServerSettingMap settings(&db, source.id);
    settings.Load();
    std::string rootDn, rootPass;
    settings.Lookup("LDAPRootDN", rootDn);
    rootPass = DirectoryPassword(settings);
    std::unique_ptr<CDirectorySession> directory = BindActiveDirectory(source, rootDn, rootPass);
    if (!directory) return false;
    return SearchActiveDirectory(user, aliases, address, *directory, source, settings);
}

bool CUserVerify::SearchActiveDirectory(UserRecord& user, std::vector<std::string>& aliases, const std::string& address,
                                        CDirectorySession& directory, const AuthServerRecord& source,
                                        const CAuthServerSettingMap& settings) {
    std::string filterTemplate;
    settings.Lookup("LDAPSearchFilter", filterTemplate);
    const std::string filter = BuildDirectoryFilter(filterTemplate, address);
    LogText(1560, filter.c_str());
    std::vector<DirectoryEntry> entries;
    // The base comes from the server itself, with an extra query over the bound session, and no
    // configured base is read here. The scope defaults to the whole subtree.
    const int rc = directory.Search(directory.DefaultSearchBase(), settings.GetInt("LDAPSearchScope", 2), filter,
                                    kAccountAttributes, entries);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        LogDirectoryError(rc, source);
        return false;
    }
    SetErrorFlag(false);
    // Found and refused are kept apart: an entry counts as found once it has an attribute with a
    // value, while a disabled or expired account in any matching entry refuses the whole look-up.
    bool found = false;
    bool refused = false;
    const int64_t now = int64_t(std::time(nullptr));
    for (const DirectoryEntry& entry : entries) {
        for (const auto& [name, values] : entry.attributes) {
            if (values.empty()) continue;
            found = true;
            if (name == "name") {
                user.RealName = values.back();
            } else if (name == "proxyAddresses") {
                for (const std::string& value : values) {
                    const bool primary = value.rfind("SMTP:", 0) == 0;
                    if (!primary && value.rfind("smtp:", 0) != 0) continue;
                    // Both prefixes are five characters long, so one cut serves for either.
                    CStr rest(value.substr(5));
                    rest.Trim();
                    if (primary)
                        user.Mailbox = AddressLocalPart(rest);
                    else
                        aliases.push_back(rest);
                }
            } else if (name == "userAccountControl") {
                int64_t control = 0;
                // Bit 0x2 disables the account whatever else is set.
                if (ParseInt64(values.front(), control) && IsAccountDisabled(control)) {
                    refused = true;
                    LogText(1034, values.front().c_str());
                }
            } else if (name == "accountExpires") {
                int64_t expires = 0;
                if (ParseInt64(values.front(), expires) && HasAccountExpired(expires, now)) {
                    refused = true;
                    LogText(1035, (long long)expires);
                }
            }
        }
    }
    // The verdict waits until the loops are done, because attributes come in no fixed order and
    // the log line needs the real name. The user record and the aliases may already be filled when
    // this returns false.
    if (refused) {
        LogText(1274, user.RealName.c_str());
        return false;
    }
    return found;
}

// Looks up one attribute with the directory account. When several entries match, the last one with
// a value wins, and on false the caller's value is unchanged.
bool CUserVerify::ReadDirectoryAttribute(const std::string& address, std::string& value, CSmtpDB& db,
                                         const AuthServerRecord& source, const std::string& attribute) {
    CAuthServerSettingMap settings(&db, source.id);
    settings.Load();
    std::string rootDn, rootPass, filterTemplate;
    settings.Lookup("LDAPRootDN", rootDn);
    rootPass = DirectoryPassword(settings);
    settings.Lookup("LDAPSearchFilter", filterTemplate);
    std::unique_ptr<CDirectorySession> directory = BindActiveDirectory(source, rootDn, rootPass);
    if (!directory) return false;
    std::vector<DirectoryEntry> entries;
    // The entry's own name never comes as an attribute from every server.
    const bool wantsDn = attribute == "distinguishedName";
    // For the distinguished name the request asks for no attributes, as the name comes with each
    // entry anyway.
    const int rc = directory->Search(directory->DefaultSearchBase(), settings.GetInt("LDAPSearchScope", 2),
                                     BuildDirectoryFilter(filterTemplate, address),
                                     {wantsDn ? std::string(LDAP_NO_ATTRS) : attribute}, entries);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        LogDirectoryError(rc, source);
        return false;
    }
    bool found = false;
    for (const DirectoryEntry& entry : entries) {
        if (wantsDn) {
            if (entry.dn.empty()) continue;
            value = entry.dn;
            found = true;
            continue;
        }
        for (const auto& [name, values] : entry.attributes)
            if (name == attribute && !values.empty()) {
                value = values.back();
                found = true;
            }
    }
    return found;
}

// Takes two sessions: the first, under the directory account, turns the address into a
// distinguished name, and the second binds with that name and the given password. True means that
// the server accepted this second bind.
bool CUserVerify::GetDistinguishedName(const std::string& address, CSmtpDB& db, const AuthServerRecord& source,
                                       const std::string& password) {
    LogText(1650, address.c_str(), source.Host.c_str());
    // A simple bind without a password is an anonymous bind: it proves nothing.
    if (password.empty()) {
        CStr text;
        text.Format("Empty password refused for %s", address.c_str());
        Log(text);
        return false;
    }
    std::string dn;
    if (!ReadDirectoryAttribute(address, dn, db, source, "distinguishedName")) {
        CStr text;
        text.Format("Unable to get distinguished name for %s", address.c_str());
        Log(text);
        return false;
    }
    CStr text;
    text.Format("Distinguished name for %s = %s", address.c_str(), dn.c_str());
    Log(text);
    return BindActiveDirectory(source, dn, password) != nullptr;
}

void CUserVerify::LogDirectoryError(int code, const AuthServerRecord& source) {
    LogText(1264, source.Host.c_str(), SourcePort(source), DirectoryResultText(code).c_str());
}
