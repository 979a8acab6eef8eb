// The white and black list methods of the XML-RPC interface. Twenty-four
// rows of the method table share one handler: a row's operation, scope and
// colour come from its name. Changes mark the list for reload in the rule manager's cache.
#include "xmlrpc/XmlRpcLists.h"
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/screendata/Lists.h"
#include "screening/rules/RulesMgr.h"
#include "services/Services.h"
#include "xmlrpc/XmlRpc.h"

#include <arpa/inet.h>
#include <strings.h>

#include <optional>
#include <string_view>

namespace xmlrpc {

// Serves the white and black list calls with one handler. The method name is taken apart into
// operation, scope and colour, the owner is resolved with a check of the caller's rights or, for
// the general methods, by a plain lookup, and the kind of value then picks the list type to read
// or change. A successful add or delete marks that type and owner dirty in the rule manager.
// Faults come in three forms: the row's help text, a quiet one with empty text and kind 0, and
// those set by the checks themselves; which one is used depends on scope and colour.
ListValueKind ClassifyListValue(const std::string& value) {
    if (value.find('@') != std::string::npos) return ListValueKind::Address;
    // inet_addr takes the short and hex forms (10.1, 0x7f.1); its answer for
    // 255.255.255.255 is its failure value, so that one counts as a host.
    return inet_addr(value.c_str()) != INADDR_NONE ? ListValueKind::Ip : ListValueKind::Host;
}

// Maps scope to owner kind; whatever is neither User nor Domain counts as Global, so ByOwner must
// be replaced by the scope of the owner found before this is called.
ListType ListTypeOf(ListScope scope, ListValueKind kind, bool black) {
    const ListOwnerKind owner = scope == ListScope::User     ? ListOwnerKind::User
                                : scope == ListScope::Domain ? ListOwnerKind::Domain
                                                             : ListOwnerKind::Global;
    return ListTypeFor(owner, kind, black);
}

// Eats the name from the left: "AddToDomainBlacklist" loses "AddTo", then "Domain", and leaves
// "Blacklist". "GetWhitelist" has no scope word and becomes ByOwner.
std::optional<ListMethod> FindListMethod(std::string_view name) {
    // Captures name by reference, because a match must shorten it for the next test; a failed test
    // leaves it unchanged.
    auto take = [&name](std::string_view word) {
        if (!name.starts_with(word)) return false;
        name.remove_prefix(word.size());
        return true;
    };
    ListMethod method{};
    if (take("Get"))
        method.op = ListOp::Get;
    else if (take("AddTo"))
        method.op = ListOp::Add;
    else if (take("DeleteFrom"))
        method.op = ListOp::Delete;
    else
        return std::nullopt;
    if (take("User"))
        method.scope = ListScope::User;
    else if (take("Domain"))
        method.scope = ListScope::Domain;
    else if (take("Global"))
        method.scope = ListScope::Global;
    else
        method.scope = ListScope::ByOwner;
    // The rest must match exactly, so trailing text or different case makes the whole name
    // unknown.
    if (name != "Whitelist" && name != "Blacklist") return std::nullopt;
    method.black = name == "Blacklist";
    return method;
}

} // namespace xmlrpc

namespace {

using xmlrpc::ListOp;
using xmlrpc::ListOwner;
using xmlrpc::ListScope;
using xmlrpc::ListValueKind;

std::string ListWord(bool black) { return black ? "blacklist" : "whitelist"; }

// "... whitelist for user x", "... whitelist for domain x", "... global whitelist".
std::string OwnerPhrase(const ListOwner& owner, bool black) {
    // A global list has no owner name to print. Of the rest, whatever is not a user is worded as a
    // domain.
    if (owner.scope == ListScope::Global) return "global " + ListWord(black);
    return ListWord(black) + (owner.scope == ListScope::User ? " for user " : " for domain ") + owner.name;
}

} // namespace

// m_methodIndex must be the table row of the running method, as the fault text is that row's help.
bool CXmlRpc::ListHelpFault(int kind) {
    m_errorText = xmlrpc::MethodRow(size_t(m_methodIndex)).help;
    m_errorKind = kind;
    return false;
}

// Clears both fields, so a text or kind left by an earlier check does not reach the answer.
bool CXmlRpc::ListQuietFault() {
    m_errorText.clear();
    m_errorKind = 0;
    return false;
}

bool CXmlRpc::RpcListMethod() {
    // Only the list rows name this handler, and every one of their names
    // spells its operation.
    const xmlrpc::ListMethod method = xmlrpc::FindListMethod(m_methodName.c_str()).value();
    // The value() above throws std::bad_optional_access for a name FindListMethod does not accept,
    // so a row that uses this handler needs a name built from an operation, an optional scope and
    // a colour.
    if (method.op == ListOp::Get) return ListGet(method);
    if (method.op == ListOp::Add) return ListAdd(method);
    return ListDelete(method);
}

// A parameter of at most 256 bytes. helpKind 0 keeps CheckParam's own text
// (kind 8); otherwise the row's help with that kind.
bool CXmlRpc::ListParam(size_t index, std::string& out, int helpKind) {
    // Used for list values, comments and owners alike, not just addresses. The index is not tested
    // here, so callers check the count first.
    if (CheckParam(m_params[index], kParamEmail, out)) return true;
    return helpKind == 0 ? false : ListHelpFault(helpKind);
}

// The user (through SplitEmail and CheckUserExists) or the domain (through
// CheckDomainOperation) named by text, with the caller's right to it.
bool CXmlRpc::ResolveListOwner(ListScope scope, const std::string& text, ListOwner& owner) {
    // The scope is set before any check, while id and name are filled only on success; after false
    // the owner must not be used.
    owner.scope = scope;
    if (scope == ListScope::User) {
        CStr address(text);
        UserRecord user;
        if (!SplitEmail(address, user) || !CheckUserExists(user)) return false;
        owner.id = user.id;
        owner.name = address;
        return true;
    }
    DomainRecord domain;
    domain.Name = text;
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    owner.id = domain.id;
    owner.name = text;
    return true;
}

// The owner parameter of the general methods: a user when it holds "@",
// else a domain; no right is checked (the rows need a global administrator).
namespace {
bool FindGeneralOwner(CSmtpDB* db, std::string text, ListOwner& owner) {
    CStr normal(text);
    normal.Trim();
    normal.MakeLower();
    owner.name = normal;
    if (!db) return false;
    if (normal.find('@') != std::string::npos) {
        UserRecord user;
        if (!FindUserByAddress(*db, normal, user)) return false;
        owner.scope = ListScope::User;
        owner.id = user.id;
        return true;
    }
    DomainRecord domain;
    if (!FindDomain(*db, domain, normal)) return false;
    // Scope and id change only on a hit. From here the owner's scope, not the ByOwner of the
    // method, decides the list type.
    owner.scope = ListScope::Domain;
    owner.id = domain.id;
    return true;
}
} // namespace

bool CXmlRpc::ListGet(const xmlrpc::ListMethod& method) {
    const bool general = method.scope == ListScope::ByOwner;
    ListOwner owner;
    std::string kindWord;
    std::string text;
    if (method.scope == ListScope::User) {
        if (m_params.size() != 1) return ListHelpFault(12);
        if (!ListParam(0, text, 12) || !ResolveListOwner(ListScope::User, text, owner)) return false;
    } else if (method.scope == ListScope::Domain) {
        if (m_params.empty()) return ListHelpFault(12);
        if (!ListParam(0, text, 12) || !ResolveListOwner(ListScope::Domain, text, owner)) return false;
        // A kind word that is too long is ignored: all three lists.
        if (m_params.size() >= 2 && m_params[1].text.size() <= 256) kindWord = m_params[1].text;
    } else if (method.scope == ListScope::Global) {
        // The global methods do not refuse a wrong count or an overlong word; the kind word is
        // then just left empty, which selects all three lists.
        if (m_params.size() == 1 && m_params[0].text.size() <= 256) kindWord = m_params[0].text;
    } else if (m_params.size() == 1) {
        // For the general methods the colour decides the fault: the black list keeps the check's
        // own text or stays quiet, the white list answers with its help. Without exactly one
        // parameter, owner stays as it was constructed.
        if (!ListParam(0, text, method.black ? 0 : 12)) return false;
        if (!FindGeneralOwner(m_request.Database(), text, owner))
            return method.black ? ListQuietFault() : ListHelpFault(12);
    }

    std::vector<ListType> types;
    if (owner.scope == ListScope::User) {
        // A user has only the address list, so one type is enough.
        types.push_back(xmlrpc::ListTypeOf(ListScope::User, ListValueKind::Address, method.black));
    } else if (!general && strcasecmp(kindWord.c_str(), "EMAIL") == 0) {
        types.push_back(xmlrpc::ListTypeOf(owner.scope, ListValueKind::Address, method.black));
    } else if (!general && strcasecmp(kindWord.c_str(), "IP") == 0) {
        types.push_back(xmlrpc::ListTypeOf(owner.scope, ListValueKind::Ip, method.black));
    } else {
        // No kind word, or one other than EMAIL and IP, reads three types, and the general methods
        // always do so for a domain. The order here is the order of the answer: addresses, hosts,
        // then IPs.
        for (ListValueKind kind : {ListValueKind::Address, ListValueKind::Host, ListValueKind::Ip})
            types.push_back(xmlrpc::ListTypeOf(owner.scope, kind, method.black));
    }

    std::vector<ListEntryRecord> entries;
    CSmtpDB* db = m_request.Database();
    for (ListType type : types) {
        // The same vector goes into each read, so a joined answer relies on ReadList adding to it
        // instead of clearing it. A null database counts as a failed read.
        const bool read = db && ReadList(*db, owner.id, type, entries);
        // Only a user's list reports a failed read.
        if (!read && owner.scope == ListScope::User)
            return method.black && general ? ListQuietFault() : ListHelpFault(12);
    }

    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const ListEntryRecord& entry : entries) {
        m_members.clear();
        AddListEntryStruct(entry);
        WriteStructValue(doc);
    }
    LogLine("Returned " + OwnerPhrase(owner, method.black));
    UseResponse(doc);
    return true;
}

bool CXmlRpc::ListAdd(const xmlrpc::ListMethod& method) {
    const bool general = method.scope == ListScope::ByOwner;
    const size_t count = method.scope == ListScope::Global ? 2 : 3;
    // Global needs exactly 2 parameters, User and Domain exactly 3. The general methods need at
    // least 2; a third names the owner and further ones are ignored.
    if (general ? m_params.size() < 2 : m_params.size() != count) return ListHelpFault(1);
    std::string value, comment, ownerText;
    // Kind 0 tells ListParam to keep the text of CheckParam, which only the general black list
    // method does; the others answer with their help.
    const int lengthKind = general && method.black ? 0 : 1;
    if (!ListParam(0, value, lengthKind) || !ListParam(1, comment, lengthKind)) return false;

    ListOwner owner;
    ListEntryRecord entry;
    ListValueKind kind = ListValueKind::Address;
    if (method.scope == ListScope::User) {
        if (!ListParam(2, ownerText, 1)) return false;
        // Normalizes value in place, so the trimmed, lower-case form is what gets stored and
        // logged. Only the presence of "@" is tested.
        auto checkValue = [&] {
            CStr address(value);
            address.Trim();
            address.MakeLower();
            value = address;
            if (value.find('@') != std::string::npos) return true;
            m_errorText = "Email address (" + value + ") is not valid";
            m_errorKind = 8;
            return false;
        };
        // The white list resolves the owner first, the black list tests the value first.
        if (method.black) {
            // The short circuit makes the order visible to the caller: with a bad value and an
            // unknown owner, the black list reports the value and the white list the owner.
            if (!checkValue() || !ResolveListOwner(ListScope::User, ownerText, owner)) return false;
        } else {
            if (!ResolveListOwner(ListScope::User, ownerText, owner) || !checkValue()) return false;
        }
    } else if (method.scope == ListScope::Domain) {
        if (!ListParam(2, ownerText, 1) || !ResolveListOwner(ListScope::Domain, ownerText, owner)) return false;
        kind = xmlrpc::ClassifyListValue(value);
    } else if (method.scope == ListScope::Global) {
        kind = xmlrpc::ClassifyListValue(value);
    } else {
        if (m_params.size() >= 3) {
            if (!ListParam(2, ownerText, 0)) return false;
            // Scope must come from the owner found before the value is classified below, since a
            // user's value keeps the Address kind whatever it looks like.
            if (!FindGeneralOwner(m_request.Database(), ownerText, owner)) return ListQuietFault();
        }
        // A user's list takes the value as it is, in val.
        if (owner.scope != ListScope::User) kind = xmlrpc::ClassifyListValue(value);
    }

    entry.ownerid = owner.id;
    entry.Comments = comment;
    // An IP goes into its own field and the other kinds into Value; ListDelete picks the field by
    // the same rule, so the two must stay in step.
    if (kind == ListValueKind::Ip)
        entry.IP = value;
    else
        entry.Value = value;
    const ListType type = xmlrpc::ListTypeOf(owner.scope, kind, method.black);
    CSmtpDB* db = m_request.Database();
    if (!db) return ListQuietFault();
    // Probes the list of the opposite colour first: a value on this owner's white list cannot be
    // added to the black list, nor the other way round. The same value already in the target list
    // is not looked for here.
    entry.listtype = xmlrpc::ListTypeOf(owner.scope, kind, !method.black);
    if (FindListEntry(*db, entry)) return ListQuietFault();
    // The probe used the same record, so its id is cleared and the wanted type put in before it is
    // written as a new entry.
    entry.id = 0;
    entry.listtype = type;
    if (!WriteListEntry(*db, entry, owner.id)) return ListQuietFault();
    // Reached only after a successful write. Without it the rule manager would not learn that its
    // copy of this list is out of date.
    m_request.ProgramServices()->rules->MarkEntryDirty(type, owner.id);
    LogLine("Added " + value + " to " + OwnerPhrase(owner, method.black));
    return true;
}

bool CXmlRpc::ListDelete(const xmlrpc::ListMethod& method) {
    const bool general = method.scope == ListScope::ByOwner;
    const size_t count = method.scope == ListScope::Global ? 1 : 2;
    // Global takes just the value, User and Domain the value and the owner. The general methods
    // need at least the value and take an owner as optional second parameter.
    if (general ? m_params.empty() : m_params.size() != count) return ListHelpFault(1);
    std::string value, ownerText;
    if (!ListParam(0, value, general && method.black ? 0 : 1)) return false;

    ListOwner owner;
    if (method.scope == ListScope::User || method.scope == ListScope::Domain) {
        if (!ListParam(1, ownerText, 1) || !ResolveListOwner(method.scope, ownerText, owner)) return false;
        // A user's list is searched by address, so a value without "@" is refused before the
        // database is read.
        if (method.scope == ListScope::User && value.find('@') == std::string::npos) return ListQuietFault();
    } else if (general && m_params.size() >= 2) {
        if (!ListParam(1, ownerText, 0)) return false;
        if (!FindGeneralOwner(m_request.Database(), ownerText, owner)) return ListQuietFault();
    }

    // The User methods always compare val; the others choose by the value.
    const ListValueKind kind =
        method.scope == ListScope::User ? ListValueKind::Address : xmlrpc::ClassifyListValue(value);
    const ListType type = xmlrpc::ListTypeOf(owner.scope, kind, method.black);
    CSmtpDB* db = m_request.Database();
    std::vector<ListEntryRecord> entries;
    if (!db || !ReadList(*db, owner.id, type, entries)) return ListQuietFault();
    const ListEntryRecord* found = nullptr;
    for (const ListEntryRecord& entry : entries) {
        // The comparison is exact, and the search stops at the first equal entry, so one call
        // deletes at most one entry.
        if ((kind == ListValueKind::Ip ? entry.IP : entry.Value) == value) {
            found = &entry;
            break;
        }
    }
    // A value that is not in the list is a quiet fault, and nothing is marked for reload.
    if (!found) return ListQuietFault();
    // found points into entries, so that vector must stay unchanged until the id has been read
    // here.
    DeleteListEntry(*db, found->id, owner.id, type);
    m_request.ProgramServices()->rules->MarkEntryDirty(type, owner.id);
    LogLine("Deleted " + value + " from " + OwnerPhrase(owner, method.black));
    return true;
}
