// The administrator methods of the XML-RPC interface and the option words
// of the user and external-administrator methods.
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "xmlrpc/XmlRpc.h"
#include "xmlrpc/XmlRpcAccountOptions.h"

#include <strings.h>

#include <array>

namespace {

// Reads the option words of user and external administrator calls, and carries out the
// administrator methods. One table of words serves creation and both kinds of edit, each seeing a
// longer or shorter part of it, and the values land in a record plus a mask of the fields named.
// The role methods all go through one function steered by two flags, and both listings share one
// writer. Handlers check the parameter count before they index m_params, and the address before
// the options, so the first problem found is the one reported.
enum AccountWord { kName, kComment, kPassword, kEnabled, kDisabled, kNewMailbox, kNewEmail };
// Positions must match AccountWord, since the scan's index is cast to it. The order also decides
// who may use a word: the sets are prefixes of this table, so a word meant for all callers belongs
// before "newmailbox", with the enum and the counts in WordCount changed to suit.
constexpr std::array<OptionWord, 7> kAccountWords{{
    {"name", true},
    {"comment", true},
    {"password", true},
    {"enabled", false},
    {"disabled", false},
    {"newmailbox", true},
    {"newemail", true},
}};

// Gives the length of the prefix a caller may use: 5 stops after "disabled", 6 adds "newmailbox",
// 7 adds "newemail" as well.
size_t WordCount(xmlrpc::AccountWords words) {
    switch (words) {
        case xmlrpc::AccountWords::Create:
            return 5;
        case xmlrpc::AccountWords::EditUser:
            return 6;
        case xmlrpc::AccountWords::EditExternalAdmin:
            return 7;
    }
    // Reached only for a value outside the enumerators; it falls back to the shortest set, without
    // address words.
    return 5;
}

} // namespace

// With EditExternalAdmin, change must really be an AdministratorRecord, because it is cast down
// without a check; a plain UserRecord there would be undefined behaviour. For the other sets admin
// stays null and change is used only as a UserRecord.
bool CXmlRpc::ReadAccountOptions(UserRecord& change, unsigned& mask, xmlrpc::AccountWords words) {
    auto* admin =
        words == xmlrpc::AccountWords::EditExternalAdmin ? static_cast<AdministratorRecord*>(&change) : nullptr;
    // Parameter 0 names the account, so options start at 1. The callback may dereference value
    // only for words the table marks as taking one.
    const OptionScan scan =
        ReadOptions(xmlrpc::OptionArgs(m_params), 1, std::span(kAccountWords.data(), WordCount(words)),
                    [&](size_t word, const std::string* value) {
                        std::string text;
                        switch (AccountWord(word)) {
                            case kName:
                                if (!CheckParam(XmlRpcParam{kRpcString, *value}, kParamName, text)) return false;
                                change.RealName = text;
                                mask |= kChangeName;
                                return true;
                            case kComment:
                                if (!CheckParam(XmlRpcParam{kRpcString, *value}, kParamComment, text)) return false;
                                change.Comment = text;
                                mask |= kChangeComment;
                                return true;
                            case kPassword:
                                // Option values get the same check as positional parameters. On a
                                // refusal neither the field nor its mask bit is set, and the
                                // check's own fault is kept.
                                if (!CheckParam(XmlRpcParam{kRpcString, *value}, kParamPassword, text)) return false;
                                change.Password = text;
                                mask |= kChangePassword;
                                return true;
                            case kEnabled:
                            case kDisabled:
                                // Both words share a field and a bit, so the mask separates
                                // "disabled", stored as 0, from a call that names neither word.
                                change.isenabled = word == kEnabled ? 1 : 0;
                                mask |= kChangeEnabled;
                                return true;
                            case kNewMailbox:
                            case kNewEmail:
                                // An external administrator's edit accepts both words with the
                                // same effect. The new address is kept whole for an administrator,
                                // but split into change for a user, where the split can fail as
                                // well.
                                if (!CheckParam(XmlRpcParam{kRpcString, *value}, kParamEmail, text)) return false;
                                if (admin) {
                                    admin->Email = AdminAddress(text);
                                } else {
                                    CStr address(text);
                                    if (!SplitEmail(address, change)) return false;
                                }
                                mask |= kChangeAddress;
                                return true;
                        }
                        return true;
                    });
    if (scan == OptionScan::MissingValue) return WrongParameterCount();
    return scan == OptionScan::Done;
}

// Administrator addresses are trimmed and lower-cased, never split.
std::string CXmlRpc::AdminAddress(const std::string& text) {
    CStr address(text);
    address.Trim();
    address.MakeLower();
    return address;
}

// The caller must have made sure that index exists. Email is set only when the check passes, in
// the same normal form that a new address gets in ReadAccountOptions.
bool CXmlRpc::AdminParam(size_t index, AdministratorRecord& admin) {
    std::string text;
    if (!CheckParam(m_params[index], kParamEmail, text)) return false;
    admin.Email = AdminAddress(text);
    return true;
}

bool CXmlRpc::ChangeRole(bool domainRole, bool add) {
    // A domain role takes exactly two parameters, administrator then domain; a global role takes
    // exactly one.
    if (m_params.size() != (domainRole ? 2u : 1u)) return WrongParameterCount();
    AdministratorRecord admin;
    if (!AdminParam(0, admin)) return false;
    // Global roles end here, so the read of m_params[1] below is reached only when two parameters
    // are present.
    if (!domainRole) return add ? AddGlobalAdmin(admin) : RemoveGlobalAdmin(admin);
    DomainRecord domain;
    std::string name;
    if (!CheckParam(m_params[1], kParamDomain, name)) return false;
    domain.Name = name;
    return add ? AddDomainAdmin(admin, domain) : RemoveDomainAdmin(admin, domain);
}

// The first flag chooses a domain or a global role, the second adding or removing. Swapping them
// still compiles: (true, false) removes a domain administrator, while (false, true) adds a global
// one.
bool CXmlRpc::RpcAddDomainAdmin() { return ChangeRole(true, true); }
bool CXmlRpc::RpcRemoveDomainAdmin() { return ChangeRole(true, false); }
bool CXmlRpc::RpcAddGlobalAdmin() { return ChangeRole(false, true); }
bool CXmlRpc::RpcRemoveGlobalAdmin() { return ChangeRole(false, false); }

// The administrators of one domain id as the answer; `filter` is the
// parameter that may name "local" or "external" (none: all).
bool CXmlRpc::WriteAdminList(int64_t domainId, const XmlRpcParam* filter) {
    std::vector<AdministratorRecord> admins;
    CSmtpDB* db = m_request.Database();
    if (!db || !GetAdminList(*db, domainId, admins)) return ListFailed("GetAdminList");
    int keep = -1; // the local flag kept, -1 all
    // Any other word, or a parameter that is not a string, leaves keep at -1, so the full list is
    // returned rather than a fault.
    if (filter && filter->type == kRpcString) {
        if (strcasecmp(filter->text.c_str(), "local") == 0) keep = 1;
        if (strcasecmp(filter->text.c_str(), "external") == 0) keep = 0;
    }
    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const AdministratorRecord& admin : admins) {
        // With keep at 1 only records whose local flag equals 1 pass; with 0 only those with 0.
        if (keep >= 0 && admin.local != keep) continue;
        // The member list is shared, so it is emptied for each administrator to keep earlier ones
        // out of the struct.
        m_members.clear();
        m_members.push_back({kRpcString, "Id", std::to_string(admin.id)});
        m_members.push_back({kRpcString, "Email", admin.Email});
        m_members.push_back({kRpcString, "Name", admin.RealName});
        m_members.push_back({kRpcString, "Comment", admin.Comment});
        m_members.push_back({kRpcString, "Enabled", admin.isenabled ? "1" : "0"});
        WriteStructValue(doc);
    }
    UseResponse(doc);
    return true;
}

bool CXmlRpc::RpcListDomainAdmins() {
    if (m_params.empty()) return WrongParameterCount();
    DomainRecord domain;
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    domain.Name = name;
    // Has to succeed before domain.id is used for the list below.
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    // The filter counts only when there are exactly two parameters; with three or more it is
    // ignored and the whole list is returned.
    if (!WriteAdminList(domain.id, m_params.size() == 2 ? &m_params[1] : nullptr)) return false;
    LogLine("Returned domain administrator list for " + domain.Name + " domain");
    return true;
}

bool CXmlRpc::RpcListGlobalAdmins() {
    if (m_params.size() > 1) return WrongParameterCount();
    // Domain id 0 asks for the global administrators. The single optional parameter is the filter.
    if (!WriteAdminList(0, m_params.size() == 1 ? &m_params[0] : nullptr)) return false;
    LogLine("Returned global admin list");
    return true;
}

bool CXmlRpc::RpcCreateExternalAdmin() {
    if (m_params.empty()) return WrongParameterCount();
    AdministratorRecord admin;
    unsigned mask = 0;
    // The address is read first, and the Create words hold none that could change it afterwards.
    // The mask is not needed, since the filled record itself is created.
    if (!AdminParam(0, admin) || !ReadAccountOptions(admin, mask, xmlrpc::AccountWords::Create)) return false;
    return CreateExternalAdmin(admin);
}

bool CXmlRpc::RpcEditExternalAdmin() {
    if (m_params.empty()) return WrongParameterCount();
    AdministratorRecord admin;
    // Must be an AdministratorRecord, because ReadAccountOptions casts it to one for this set of
    // words. admin identifies the account; change and mask carry what is to be altered.
    AdministratorRecord change;
    unsigned mask = 0;
    if (!AdminParam(0, admin) || !ReadAccountOptions(change, mask, xmlrpc::AccountWords::EditExternalAdmin))
        return false;
    return EditExternalAdmin(admin, change, mask);
}

bool CXmlRpc::RpcDeleteExternalAdmin() {
    if (m_params.size() != 1) return WrongParameterCount();
    AdministratorRecord admin;
    if (!AdminParam(0, admin)) return false;
    return DeleteExternalAdmin(admin);
}
