// The verification-source methods of the XML-RPC interface. LDAP and Active
// Directory sources keep their directory settings in the source's own
// settings map, written after the row.
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "screening/verify/AuthServerCache.h"
#include "xmlrpc/XmlRpc.h"
#include "xmlrpc/XmlRpcOptions.h"

#include <strings.h>

#include <vector>

namespace {

// Type numbers as AuthServerRecord holds them. MethodType uses 0 for an unknown word, so no method
// may take that number. A number outside these four is listed with an empty Type.
constexpr int16_t kVetto = 1, kSmtp = 3, kLdap = 4, kActiveDirectory = 5;
// Stored when a directory source is created without "searchfilter". It matches users, groups and
// public folders whose mail attribute or SMTP proxy address equals the text put in for $EMAIL$.
const char* const kDefaultFilter =
    "(&(|(objectclass=user)(objectclass=group)(objectclass=publicFolder))"
    "(|(mail=$EMAIL$)(proxyAddresses=SMTP:$EMAIL$)))";
// The position is the stored value: "onelevel" is saved as "1" and listed again through index 1.
// Reordering the array would change the meaning of settings already saved.
const char* const kScopes[] = {"base", "onelevel", "subtree"};

bool IsWordInXmlRpcSources(const XmlRpcParam& param, const char* word) {
    return param.type == kRpcString && strcasecmp(param.text.c_str(), word) == 0;
}

// Compares without regard to case and answers 0 for a word it does not know, which both callers
// turn into a fault.
int16_t MethodType(const std::string& word) {
    struct Method {
        const char* word;
        int16_t type;
    };
    for (const Method& m :
         {Method{"Vetto", kVetto}, Method{"SMTP", kSmtp}, Method{"LDAP", kLdap}, Method{"AD", kActiveDirectory}})
        if (strcasecmp(word.c_str(), m.word) == 0) return m.type;
    return 0;
}

// Tells which sources have entries in the settings map besides their row.
bool IsDirectory(int16_t type) { return type == kLdap || type == kActiveDirectory; }

} // namespace

// Sorts the options into two places: row fields go to `change` with a bit in `mask`, directory
// settings go to `extras`. With `edit` false the words for port, name, host and method are not
// recognised, because RpcCreateUVS takes these four as positional parameters.
bool CXmlRpc::ReadSourceOptions(size_t first, AuthServerRecord& change, unsigned& mask, SourceExtras& extras,
                                bool edit) {
    std::string text;
    for (size_t i = first; i < m_params.size(); ++i) {
        const XmlRpcParam& p = m_params[i];
        // Worked out before any branch moves the index, so it tells whether a parameter follows
        // the option word itself.
        const bool hasValue = i + 1 < m_params.size();
        // Takes the parameter after the word, moves the loop past it and checks it as `kind`.
        // Either failure has already set the error, so callers just return false.
        auto next = [&](int kind, std::string& out) {
            if (!hasValue) return WrongParameterCount();
            return CheckParam(m_params[++i], kind, out);
        };
        if (edit && IsWordInXmlRpcSources(p, "port")) {
            if (!hasValue) return WrongParameterCount();
            change.port = int16_t(ReadDecimal(m_params[++i].text));
            mask |= CXMLDataClass::kServerPort;
        } else if (edit && IsWordInXmlRpcSources(p, "name")) {
            if (!next(kParamName, text)) return false;
            change.Name = text;
            mask |= CXMLDataClass::kServerName;
        } else if (edit && IsWordInXmlRpcSources(p, "host")) {
            if (!next(kParamServer, text)) return false;
            change.Host = text;
            mask |= CXMLDataClass::kServerHost;
        } else if (edit && (IsWordInXmlRpcSources(p, "method") || IsWordInXmlRpcSources(p, "authmethod"))) {
            // "authmethod" is the word the published help names.
            if (!hasValue) return WrongParameterCount();
            // A 0 may land in `change` here, but the fault on the next line ends the call before
            // the record is used.
            change.type = MethodType(m_params[++i].text);
            if (change.type == 0) return SourceFault("Valid authmethods are Vetto, SMTP, LDAP and AD");
            mask |= CXMLDataClass::kSourceType;
        } else if (IsWordInXmlRpcSources(p, "default") || (edit && IsWordInXmlRpcSources(p, "notdefault"))) {
            change.Default = IsWordInXmlRpcSources(p, "default") ? 1 : 0;
            mask |= CXMLDataClass::kServerDefault;
        } else if (edit && IsWordInXmlRpcSources(p, "noauth")) {
            change.requireauth = 0;
            change.AuthLogon.clear();
            change.AuthPassword.clear();
            mask |= CXMLDataClass::kServerAuth;
        } else if (IsWordInXmlRpcSources(p, "logon")) {
            if (!next(kParamLogon, text)) return false;
            change.AuthLogon = text;
            // The flag goes beside the mask bit because SaveDirectorySettings sees `extras` and
            // not the mask. It also tells an empty logon that was given from none at all.
            extras.logon = true;
            mask |= CXMLDataClass::kSourceLogon;
        } else if (IsWordInXmlRpcSources(p, "password")) {
            if (!next(kParamPassword, text)) return false;
            change.AuthPassword = text;
            extras.password = true;
            mask |= CXMLDataClass::kSourcePassword;
        } else if (IsWordInXmlRpcSources(p, "searchfilter")) {
            // The filter, base DN and scope have no flag or mask bit; an empty string means the
            // option was not given.
            if (!next(kParamSearchFilter, extras.filter)) return false;
        } else if (IsWordInXmlRpcSources(p, "basedn")) {
            if (!next(kParamBaseDn, extras.baseDn)) return false;
        } else if (IsWordInXmlRpcSources(p, "searchscope")) {
            if (!next(kParamSearchScope, text)) return false;
            // Cleared first so that a valid scope given earlier cannot hide a later invalid one.
            // "OneLevel" matches index 1 and is kept as "1"; no match leaves it empty, which is
            // the fault below.
            extras.scope.clear();
            for (int s = 0; s < 3; ++s)
                if (strcasecmp(text.c_str(), kScopes[s]) == 0) extras.scope = std::to_string(s);
            if (extras.scope.empty()) return SourceFault("Valid search scopes are Base, OneLevel and Subtree");
        }
    }
    return true;
}

// Always returns false, so a caller can set the fault and leave in one statement.
bool CXmlRpc::SourceFault(const std::string& text) {
    m_errorText = text;
    m_errorKind = 8;
    return false;
}

// The directory settings into the source's settings map; a failed save is
// reported, not taken for success.
bool CXmlRpc::SaveDirectorySettings(const AuthServerRecord& source, const SourceExtras& extras, bool create) {
    // The map is keyed by the source's id, so the row must have its id by now.
    CAuthServerSettingMap map(m_request.Database(), source.id);
    // An edit starts from the saved settings and replaces just the keys the call named; a create
    // has nothing to load and sets all five keys.
    if (!create) map.Load();
    // The logon and password are taken from the record, while the flags in `extras` only say
    // whether the call gave them.
    if (create || extras.logon) map.SetString("LDAPRootDN", source.AuthLogon);
    if (create || extras.password) {
        std::string stored;
        // A password that cannot be encoded ends the method before Save, with the database's own
        // error text in the fault.
        if (!EncodeStoredPassword(*m_request.Database(), source.AuthPassword, stored)) return SourceFault(m_request.Database()->LastError());
        map.SetString("LDAPRootPass", stored);
    }
    // On an edit an empty base DN counts as not given and leaves the saved one in place; the
    // filter and scope below follow the same rule.
    if (create || !extras.baseDn.empty()) map.SetString("LDAPBaseEntry", extras.baseDn);
    if (create || !extras.filter.empty())
        map.SetString("LDAPSearchFilter", extras.filter.empty() ? std::string(kDefaultFilter) : extras.filter);
    // A create without a scope saves an empty text. ReadDecimal reads that as 0, so an LDAP source
    // is then listed with the scope "base".
    if (create || !extras.scope.empty()) map.SetString("LDAPSearchScope", extras.scope);
    if (!map.Save()) return ListFailed("CAuthServerSettingMap::Save");
    return true;
}

// Takes name, host, port and method in this order, then options from index 4. The rules that
// depend on the method are checked before CreateAuthServer, so a refused call leaves no row.
bool CXmlRpc::RpcCreateUVS() {
    if (m_params.size() < 4) return WrongParameterCount();
    AuthServerRecord source;
    std::string name, host;
    if (!CheckParam(m_params[0], kParamName, name) || !CheckParam(m_params[1], kParamServer, host)) return false;
    source.Name = name;
    source.Host = host;
    source.port = int16_t(ReadDecimal(m_params[2].text));
    source.type = MethodType(m_params[3].text);
    if (source.type == 0) return SourceFault("Valid authmethods are Vetto, SMTP, LDAP and AD");
    AuthServerRecord change;
    unsigned mask = 0;
    SourceExtras extras;
    if (!ReadSourceOptions(4, change, mask, extras, false)) return false;
    // Copied without asking the mask: if the options were absent, `change` still holds the values
    // of a fresh record.
    source.AuthLogon = change.AuthLogon;
    source.AuthPassword = change.AuthPassword;
    if (mask & CXMLDataClass::kServerDefault) source.Default = change.Default;
    // For Vetto a password alone turns authentication on; a logon is not required.
    if (source.type == kVetto && extras.password) source.requireauth = 1;
    if (source.type == kActiveDirectory && !extras.logon)
        return SourceFault("AD/NT authentication method requires a logon name");
    // For SMTP it is the logon that turns authentication on, and it needs a password with it. A
    // password without a logon passes but leaves requireauth as it was.
    if (source.type == kSmtp && extras.logon) {
        if (!extras.password) return SourceFault("SMTP authentication method requires a password if logon is set");
        source.requireauth = 1;
    }
    // The row comes first because the directory settings are stored under its id. Vetto and SMTP
    // sources are finished after this step.
    if (!CreateAuthServer(source)) return false;
    return !IsDirectory(source.type) || SaveDirectorySettings(source, extras, true);
}

// Needs the source id and at least one more parameter; options start at index 1. The row is edited
// before the directory settings, and a failed edit leaves the settings untouched.
bool CXmlRpc::RpcEditUVS() {
    if (m_params.size() < 2) return WrongParameterCount();
    CSmtpDB* db = m_request.Database();
    AuthServerRecord source;
    if (!db || !ReadAuthServer(*db, source, ReadDecimal(m_params[0].text)))
        return SourceFault("Invalid User Verification Source");
    AuthServerRecord change;
    unsigned mask = 0;
    SourceExtras extras;
    if (!ReadSourceOptions(1, change, mask, extras, true)) return false;
    if (!EditAuthServer(source, change, mask)) return false;
    return !IsDirectory(source.type) || SaveDirectorySettings(source, extras, false);
}

bool CXmlRpc::RpcDeleteUVS() {
    if (m_params.size() != 1) return WrongParameterCount();
    CSmtpDB* db = m_request.Database();
    if (!db || !RemoveItem(*db, "authservers", ReadDecimal(m_params[0].text))) return ListFailed("RemoveItem");
    // Emptied after a successful removal, so that nothing cached for the deleted source outlives
    // it.
    GetAuthServerCache().Clear();
    return true;
}

// Appends the members of one source to m_members, which the caller must have cleared. Numbers are
// sent as strings too, and no member carries the password.
void CXmlRpc::AddAuthServerStruct(const AuthServerRecord& source) {
    const char* type = source.type == kVetto             ? "Vetto"
                       : source.type == kSmtp            ? "SMTP"
                       : source.type == kLdap            ? "LDAP"
                       : source.type == kActiveDirectory ? "AD"
                                                         : "";
    m_members.push_back({kRpcString, "Id", std::to_string(source.id)});
    m_members.push_back({kRpcString, "Name", source.Name});
    m_members.push_back({kRpcString, "Host", source.Host});
    m_members.push_back({kRpcString, "Port", std::to_string(source.port)});
    m_members.push_back({kRpcString, "Type", type});
    m_members.push_back({kRpcString, "RequireLogon", source.requireauth ? "1" : "0"});
    // The logon appears only if the source requires one, so clients must expect the member to be
    // absent.
    if (source.requireauth) m_members.push_back({kRpcString, "LogonUser", source.AuthLogon});
    m_members.push_back({kRpcString, "Default", std::to_string(source.Default)});
    // Other methods have no directory settings, so the map is loaded for LDAP and AD sources
    // alone.
    if (!IsDirectory(source.type)) return;
    CAuthServerSettingMap map(m_request.Database(), source.id);
    map.Load();
    // RootDN, BaseDN and SearchScope are listed for LDAP only; an AD source shows just its
    // SearchFilter.
    if (source.type == kLdap) {
        m_members.push_back({kRpcString, "RootDN", map.GetString("LDAPRootDN")});
        m_members.push_back({kRpcString, "BaseDN", map.GetString("LDAPBaseEntry")});
    }
    m_members.push_back({kRpcString, "SearchFilter", map.GetString("LDAPSearchFilter")});
    if (source.type == kLdap) {
        const int64_t scope = ReadDecimal(map.GetString("LDAPSearchScope"));
        // The range check guards the array index, since the number comes from stored text; a value
        // such as 7 is listed as an empty scope.
        m_members.push_back({kRpcString, "SearchScope", scope >= 0 && scope <= 2 ? kScopes[scope] : ""});
    }
}

bool CXmlRpc::WriteSourceList(const std::vector<AuthServerRecord>& sources, const std::string& logText) {
    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const AuthServerRecord& source : sources) {
        // Each source needs an empty m_members, or its struct would also carry the members of the
        // sources before it.
        m_members.clear();
        AddAuthServerStruct(source);
        WriteStructValue(doc);
    }
    LogLine(logText);
    UseResponse(doc);
    return true;
}

bool CXmlRpc::RpcListUVS() {
    CSmtpDB* db = m_request.Database();
    std::vector<AuthServerRecord> sources;
    if (!db || !GetAuthServerList(*db, sources)) return ListFailed("GetAuthServerList");
    return WriteSourceList(sources, "Returned user verification source list");
}

bool CXmlRpc::RpcListUVSForDomain() {
    if (m_params.size() != 1) return WrongParameterCount();
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    // Only the name is filled in here. The query below uses domain.id, so the CheckDomainOperation
    // call has to come before it.
    DomainRecord domain;
    domain.Name = name;
    // Unknown domain: kind 8; another's domain: kind 2 (its logon names).
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    std::vector<AuthServerRecord> sources;
    if (!GetAuthServersByDomainID(*m_request.Database(), domain.id, sources, false))
        return ListFailed("GetAuthServersByDomainID");
    return WriteSourceList(sources, "Returned user verification source list for domain " + domain.Name);
}

bool CXmlRpc::RpcListDomainsForUVS() {
    if (m_params.size() != 1) return WrongParameterCount();
    CSmtpDB* db = m_request.Database();
    const int64_t id = ReadDecimal(m_params[0].text);
    AuthServerRecord source;
    // An id without a source is a fault, which keeps it apart from a source that no domain uses.
    if (!db || !ReadAuthServer(*db, source, id)) return SourceFault("Auth Server Does Not Exist");
    std::vector<DomainRecord> domains;
    if (!GetAuthServerDomainList(*db, id, domains)) return ListFailed("GetAuthServerDomainList");
    return WriteDomainArray(domains, "Returned domain list for UVS ID " + std::to_string(id));
}

// The parameters have the same shape as for mail servers, so the link methods share ChangeLink and
// pass the operation to run.
bool CXmlRpc::RpcAddUVSForDomain() { return ChangeLink(&CXmlRpc::AddAuthServerForDomain); }
bool CXmlRpc::RpcDeleteUVSForDomain() { return ChangeLink(&CXmlRpc::DeleteAuthServerForDomain); }
