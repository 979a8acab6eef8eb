// The domain, user and alias methods of the XML-RPC interface: they read
// their parameters and option words and run the account operations of the
// page base class, which check the caller's rights.
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "xmlrpc/XmlRpc.h"
#include "xmlrpc/XmlRpcAccountOptions.h"

#include <strings.h>

#include <algorithm>
#include <array>

namespace {

// Turns XML-RPC calls about domains, users and aliases into records and hands them to the account
// operations of the base class. A handler checks its parameter count first, because the later
// reads index m_params directly, then checks the target name or address, then scans the option
// words. Edits keep the target and the new values in separate records, joined by a mask of the
// fields that were named. Alias changes read the user's whole list, alter it in memory and write
// it back. Helpers return false with the fault already set, so callers just pass the false on.
enum DomainWord { kLimitUsers, kDomainPassword, kNoUvs, kUvs, kNewDomain };
// The scan reports a word by its position here and the callback casts that position to DomainWord,
// so both lists must keep the same order. The flag tells whether a value follows the word.
// "newdomain" has to stay last, because creation leaves it out by shortening the span.
constexpr std::array<OptionWord, 5> kDomainWords{{
    {"limitusers", true},
    {"password", true},
    {"nouvs", false},
    {"uvs", false},
    {"newdomain", true},
}};

} // namespace

// The option words of CreateDomain (without "newdomain") and EditDomain
// into the change record and its mask.
bool CXmlRpc::ReadDomainOptions(DomainRecord& change, unsigned& mask, bool edit) {
    // Editing offers all 5 words, creation only the first 4, so "newdomain" is not a known word
    // when a domain is created.
    const size_t count = edit ? kDomainWords.size() : kDomainWords.size() - 1;
    // The scan starts at index 1 because parameter 0 is the domain itself.
    const OptionScan scan =
        ReadOptions(xmlrpc::OptionArgs(m_params), 1, std::span(kDomainWords.data(), count),
                    [&](size_t word, const std::string* value) {
                        std::string text;
                        switch (DomainWord(word)) {
                            case kLimitUsers:
                                change.maxusers = ReadDecimal(*value);
                                mask |= kChangeMaxUsers;
                                return true;
                            case kDomainPassword:
                                // The option value is wrapped as a string parameter so that it
                                // passes the same check as a positional one. When that check
                                // refuses it, false ends the scan and the fault set by CheckParam
                                // stands.
                                if (!CheckParam(XmlRpcParam{kRpcString, *value}, kParamPassword, text)) return false;
                                change.AuthPwd = text;
                                mask |= kChangePassword;
                                return true;
                            case kNoUvs:
                            case kUvs:
                                // Both words write one field and one mask bit. The bit is what
                                // lets an edit tell "uvs", which stores 0, from a call that names
                                // neither word. value is not touched here, since these words carry
                                // none.
                                change.nouvs = word == kNoUvs ? 1 : 0;
                                mask |= kChangeNoUvs;
                                return true;
                            case kNewDomain:
                                if (!CheckParam(XmlRpcParam{kRpcString, *value}, kParamDomain, text)) return false;
                                change.Name = text;
                                mask |= kChangeName;
                                return true;
                        }
                        return true;
                    });
    // Only a missing value is turned into the parameter count fault; other results besides Done
    // return false as they are.
    if (scan == OptionScan::MissingValue) return WrongParameterCount();
    return scan == OptionScan::Done;
}

bool CXmlRpc::RpcCreateDomain() {
    if (m_params.empty()) return WrongParameterCount();
    DomainRecord domain;
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    domain.Name = name;
    unsigned mask = 0;
    // The options go straight into the record that is created, so the mask is filled but not used.
    // The name set above cannot be replaced, because creation does not offer "newdomain".
    if (!ReadDomainOptions(domain, mask, false)) return false;
    return CXMLDataClass::CreateDomain(domain);
}

bool CXmlRpc::RpcEditDomain() {
    if (m_params.empty()) return WrongParameterCount();
    DomainRecord domain;
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    domain.Name = name;
    // domain says which domain is meant and change holds the new values. Fields of change without
    // a bit in mask were not given by the caller and carry no meaning.
    DomainRecord change;
    unsigned mask = 0;
    if (!ReadDomainOptions(change, mask, true)) return false;
    return CXMLDataClass::EditDomain(domain, change, mask);
}

bool CXmlRpc::RpcDeleteDomain() {
    if (m_params.size() != 1) return WrongParameterCount();
    DomainRecord domain;
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    domain.Name = name;
    return CXMLDataClass::DeleteDomain(domain);
}

bool CXmlRpc::RpcListDomains() {
    CSmtpDB* db = m_request.Database();
    std::vector<DomainRecord> domains;
    // The list is asked for with the caller's own user id, so the answer depends on who is
    // calling.
    if (!db || !GetDomainList(*db, m_request.User().userId, domains)) return ListFailed("GetDomainList");
    return WriteDomainArray(domains, "Returned domain list");
}

// Returns false so that a handler can report and leave in one statement. ListFailed("GetUserList")
// gives the text "Database call (GetUserList) failed".
bool CXmlRpc::ListFailed(const char* function) {
    m_errorText = std::string("Database call (") + function + ") failed";
    m_errorKind = 11;
    return false;
}

// The first parameter as a user's address, split.
bool CXmlRpc::AddressParam(size_t index, int kind, UserRecord& record, std::string* text) {
    // The index must already be covered by the caller's count check. The optional text is written
    // only on success, so a caller must not use it after false.
    std::string checked;
    if (!CheckParam(m_params[index], kind, checked)) return false;
    CStr address(checked);
    if (!SplitEmail(address, record)) return false;
    // Taken after SplitEmail, so text is the address as that call left it.
    if (text) *text = address;
    return true;
}

bool CXmlRpc::RpcCreateUser() {
    if (m_params.empty()) return WrongParameterCount();
    UserRecord user;
    if (!AddressParam(0, kParamEmail, user)) return false;
    unsigned mask = 0;
    // Create offers no address words, so the options cannot redirect the address taken from
    // parameter 0.
    if (!ReadAccountOptions(user, mask, xmlrpc::AccountWords::Create)) return false;
    return CXMLDataClass::CreateUser(user);
}

bool CXmlRpc::RpcEditUser() {
    if (m_params.empty()) return WrongParameterCount();
    UserRecord user;
    if (!AddressParam(0, kParamEmail, user)) return false;
    // As with domains, the target and the new values stay apart; mask names the fields of change
    // that count.
    UserRecord change;
    unsigned mask = 0;
    if (!ReadAccountOptions(change, mask, xmlrpc::AccountWords::EditUser)) return false;
    return CXMLDataClass::EditUser(user, change, mask);
}

bool CXmlRpc::RpcDeleteUser() {
    if (m_params.size() != 1) return WrongParameterCount();
    UserRecord user;
    if (!AddressParam(0, kParamEmail, user)) return false;
    return CXMLDataClass::DeleteUser(user);
}

bool CXmlRpc::RpcListUsers() {
    if (m_params.size() != 1) return WrongParameterCount();
    DomainRecord domain;
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    domain.Name = name;
    // Must come before GetUserList, which needs the domain.id that the name alone does not give.
    if (!CheckListDomain(domain)) return false;
    CSmtpDB* db = m_request.Database();
    std::vector<UserRecord> users;
    if (!GetUserList(*db, domain.id, users)) return ListFailed("GetUserList");
    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const UserRecord& user : users) {
        // Declared inside the loop so that each user starts with an empty list; ids left from an
        // earlier user would make IsDomainAdmin "1" for the next one. The two administrator
        // lookups run per user, so 100 users mean 200 further calls.
        std::vector<int64_t> administered;
        GetAdminDomainIds(*db, user.id, administered);
        // m_members is shared by the whole object. Without the clear, each struct would also
        // repeat the members of the users before it.
        m_members.clear();
        m_members.push_back({kRpcString, "Id", std::to_string(user.id)});
        m_members.push_back({kRpcString, "IsEnabled", user.isenabled ? "1" : "0"});
        m_members.push_back({kRpcString, "MailBox", user.Mailbox});
        m_members.push_back({kRpcString, "Domain", domain.Name});
        m_members.push_back({kRpcString, "RealName", user.RealName});
        m_members.push_back({kRpcString, "Comment", user.Comment});
        m_members.push_back({kRpcString, "IsGlobalAdmin", IsGlobalAdmin(*db, user.id) ? "1" : "0"});
        m_members.push_back({kRpcString, "IsDomainAdmin", administered.empty() ? "0" : "1"});
        WriteStructValue(doc);
    }
    LogLine("Returned user list");
    UseResponse(doc);
    return true;
}

// The aliases of the user an alias leads to, and the entry of that alias:
// the steps EditAlias and DeleteAlias share.
bool CXmlRpc::FindAliasEntry(UserRecord& owner, std::vector<std::string>& aliases, size_t& entry) {
    std::string address;
    if (!AddressParam(0, kParamAlias, owner, &address)) return false;
    // owner starts out holding only the split alias address; its id is used only after this check
    // has succeeded.
    if (!CheckAliasExists(owner)) return false;
    if (!GetUserAliases(*m_request.Database(), owner.id, aliases)) return ListFailed("GetUserAliases");
    const auto found = std::find_if(aliases.begin(), aliases.end(), [&](const std::string& alias) {
        return strcasecmp(alias.c_str(), address.c_str()) == 0;
    });
    if (found == aliases.end()) {
        m_errorText = "Alias Not Found";
        m_errorKind = 8;
        return false;
    }
    // Handed out as an index into aliases: the third alias gives 2. It is valid only until the
    // caller changes the vector.
    entry = size_t(found - aliases.begin());
    return true;
}

// aliases must be the complete list the user is to have, not just the changed entry, because it
// replaces what is stored.
bool CXmlRpc::WriteAliases(const UserRecord& owner, const std::vector<std::string>& aliases) {
    if (!ReplaceUserAliases(*m_request.Database(), owner.id, aliases, m_request.User().isGlobalAdmin))
        return ListFailed("ReplaceUserAliases");
    return true;
}

bool CXmlRpc::RpcCreateAlias() {
    if (m_params.size() != 2) return WrongParameterCount();
    UserRecord user;
    UserRecord alias;
    std::string address;
    if (!AddressParam(0, kParamEmail, user) || !AddressParam(1, kParamAlias, alias, &address)) return false;
    // Both checks run before the list is read: the user must exist and the alias must be
    // acceptable as a new one.
    if (!CheckUserExists(user) || !CheckNewAlias(alias)) return false;
    std::vector<std::string> aliases;
    if (!GetUserAliases(*m_request.Database(), user.id, aliases)) return ListFailed("GetUserAliases");
    aliases.push_back(address);
    return WriteAliases(user, aliases);
}

bool CXmlRpc::RpcEditAlias() {
    if (m_params.size() != 2) return WrongParameterCount();
    UserRecord owner;
    std::vector<std::string> aliases;
    size_t entry = 0;
    if (!FindAliasEntry(owner, aliases, entry)) return false;
    UserRecord alias;
    std::string address;
    // The new address is checked before anything is erased, and nothing is stored until
    // WriteAliases, so a refused address leaves the user's aliases as they were.
    if (!AddressParam(1, kParamAlias, alias, &address) || !CheckNewAlias(alias)) return false;
    // The edited alias moves to the end: a, b, c with a changed to d is written as b, c, d.
    aliases.erase(aliases.begin() + ptrdiff_t(entry));
    aliases.push_back(address);
    return WriteAliases(owner, aliases);
}

bool CXmlRpc::RpcDeleteAlias() {
    if (m_params.size() != 1) return WrongParameterCount();
    UserRecord owner;
    std::vector<std::string> aliases;
    size_t entry = 0;
    if (!FindAliasEntry(owner, aliases, entry)) return false;
    // FindAliasEntry has succeeded, so entry lies inside the vector. Deleting a user's last alias
    // passes on an empty list.
    aliases.erase(aliases.begin() + ptrdiff_t(entry));
    return WriteAliases(owner, aliases);
}

bool CXmlRpc::RpcListAliases() {
    if (m_params.size() != 1) return WrongParameterCount();
    UserRecord user;
    if (!AddressParam(0, kParamEmail, user) || !CheckUserExists(user)) return false;
    std::vector<std::string> aliases;
    if (!GetUserAliases(*m_request.Database(), user.id, aliases)) return ListFailed("GetUserAliases");
    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const std::string& alias : aliases) {
        m_members.clear();
        // This is the user's id, the same in each struct; only Address tells the entries apart. A
        // user without aliases gets an empty array.
        m_members.push_back({kRpcString, "Id", std::to_string(user.id)});
        m_members.push_back({kRpcString, "Address", alias});
        WriteStructValue(doc);
    }
    LogLine("Returned alias list");
    UseResponse(doc);
    return true;
}
