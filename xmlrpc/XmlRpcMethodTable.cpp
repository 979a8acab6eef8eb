/*
 * Holds the constant rows that tie each XML-RPC method name to its access flags, handler and
 * descriptive texts, and answers lookups on them. A published method is found in two steps: its
 * name is turned into a row number through a hash map, and that number then indexes the row or its
 * handler. The map is built from the rows on first use, under a once flag, and shared by all
 * threads from then on. The few maintenance names sit in a separate array that the map does not
 * cover, so they are reached by index alone.
 */
#include "xmlrpc/XmlRpcMethodTable.h"

#include "xmlrpc/XmlRpc.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace xmlrpc {
namespace {

// Spells the second column of the rows, needsLogon, so that it can be told apart from the bare
// true or false of the administrator column next to it. The rows that carry it are the three that
// describe the interface, plus Logon and Logout, which a caller must be able to reach without a
// session.
constexpr bool kAnyone = false;
// A row with this value and false in the next column asks for a log-on but not for a global
// administrator. Such rows include those working on one user or one domain, for example EditUser
// and EditDomain. A row with true in the next column must use this value too.
constexpr bool kLogon = true;

// name, needs log-on, needs global administrator, handler, signature, help,
// example. The list methods share one handler, which reads the name.
const XmlRpcMethodRow kRows[kMethodCount] = {
    {"ListMethods", kAnyone, false, &CXmlRpc::ListMethods, "array,none",
     "ListMethods - provides a list of method names supported by Quillmere", "Example: ListMethods"},
    {"MethodSignature", kAnyone, false, &CXmlRpc::MethodSignature, "string,string",
     "MethodSignature - expects method, provides the return type and the type of any parameters",
     "Example: MethodSignature CreateUser"},
    {"MethodHelp", kAnyone, false, &CXmlRpc::MethodHelp, "string,string",
     "MethodHelp - expects method, returns a short description of the method", "Example: MethodHelp CreateUser"},
    {"Logon", kAnyone, false, &CXmlRpc::Logon, "none,string,string",
     "Logon - expects a username and password to start a session", "Example: Logon admin@example.com secret"},
    {"Logout", kAnyone, false, &CXmlRpc::Logout, "none,none", "Logout - closes an established session",
     "Example: Logout"},
    {"CreateDomain", kLogon, true, &CXmlRpc::RpcCreateDomain, "none,string,[string string],[string string],[string]",
     "CreateDomain - expects the domain name, optional parameters are 'limitusers', 'password' and 'nouvs|uvs'",
     "Example: CreateDomain example.com limitusers 50 password secret nouvs"},
    {"EditDomain", kLogon, false, &CXmlRpc::RpcEditDomain,
     "none,string,[string string],[string string],[string string],[string]",
     "EditDomain - expects a domain name, optional parameters are 'newdomain', 'limitusers', 'password' and "
     "'nouvs|uvs'",
     "Example: EditDomain example.com newdomain example.org limitusers 100 password secret uvs"},
    {"DeleteDomain", kLogon, true, &CXmlRpc::RpcDeleteDomain, "none,string",
     "DeleteDomain - expects the domain name to be deleted", "Example: DeleteDomain example.com"},
    {"ListDomains", kLogon, false, &CXmlRpc::RpcListDomains, "array,none",
     "ListDomains - returns a list of the domains the caller may manage", "Example: ListDomains"},
    {"CreateUser", kLogon, false, &CXmlRpc::RpcCreateUser,
     "none,string,[string],[string string],[string string],[string string]",
     "CreateUser - expects an email address for a valid domain, optional parameters are 'enabled|disabled', "
     "'name', 'comment' and 'password'",
     "Example: CreateUser jane@example.com enabled name 'Jane Doe' comment 'Sales office' password secret"},
    {"EditUser", kLogon, false, &CXmlRpc::RpcEditUser,
     "none,string,[string],[string string],[string string],[string string],[string string]",
     "EditUser - expects an email address, optional parameters are 'enabled|disabled', 'newmailbox', 'name', "
     "'comment' and 'password'",
     "Example: EditUser jane@example.com disabled newmailbox jdoe@example.com name 'Jane Doe' comment 'Left' password "
     "secret"},
    {"DeleteUser", kLogon, false, &CXmlRpc::RpcDeleteUser, "none,string",
     "DeleteUser - expects the email to be deleted", "Example: DeleteUser jane@example.com"},
    {"ListUsers", kLogon, false, &CXmlRpc::RpcListUsers, "array,string",
     "ListUsers - expects a domain, returns a list of its users", "Example: ListUsers example.com"},
    {"CreateAlias", kLogon, false, &CXmlRpc::RpcCreateAlias, "none,string,string",
     "CreateAlias - expects the email of the user and the new alias address that will belong to the user",
     "Example: CreateAlias jane@example.com sales@example.com"},
    {"EditAlias", kLogon, false, &CXmlRpc::RpcEditAlias, "none,string,string",
     "EditAlias - expects the present alias address and the new alias address that will replace it",
     "Example: EditAlias sales@example.com orders@example.com"},
    {"DeleteAlias", kLogon, false, &CXmlRpc::RpcDeleteAlias, "none,string",
     "DeleteAlias - expects the alias address to be deleted", "Example: DeleteAlias sales@example.com"},
    {"ListAliases", kLogon, false, &CXmlRpc::RpcListAliases, "array,string",
     "ListAliases - expects a user's email, returns a list of its aliases", "Example: ListAliases jane@example.com"},
    {"CreateDMS", kLogon, true, &CXmlRpc::RpcCreateDMS,
     "none,string,string,[string],[string string],[string string string]",
     "CreateDMS - expects a name, 'host', 'port' and either 'noauth' or 'requiresmtpauth logon password'",
     "Example: CreateDMS 'Main Exchange' 192.168.1.10 port 25 default requiresmtpauth relay secret"},
    {"EditDMS", kLogon, true, &CXmlRpc::RpcEditDMS,
     "none,string,[string string],[string string],[string],[string string],[string | string string string]",
     "EditDMS - expects the DMS ID, optional parameters are 'name', 'host', 'port', 'default | notdefault' or "
     "'noauth | requiresmtpauth logon password'",
     "Example: EditDMS 12 name 'Main Exchange' host 192.168.1.11 notdefault port 2525 noauth"},
    {"DeleteDMS", kLogon, true, &CXmlRpc::RpcDeleteDMS, "none,string", "DeleteDMS - expects the DMS ID to be deleted",
     "Example: DeleteDMS 12"},
    {"ListDMS", kLogon, true, &CXmlRpc::RpcListDMS, "array,none", "ListDMS - returns a list of the domain mail servers",
     "Example: ListDMS"},
    {"ListDMSForDomain", kLogon, false, &CXmlRpc::RpcListDMSForDomain, "array,string",
     "ListDMSForDomain - expects a domain, returns a list of the mail servers linked to it",
     "Example: ListDMSForDomain example.com"},
    {"ListDomainsForDMS", kLogon, true, &CXmlRpc::RpcListDomainsForDMS, "array,string",
     "ListDomainsForDMS - expects the DMS ID, returns a list of the domains linked to it",
     "Example: ListDomainsForDMS 12"},
    {"AddDMSForDomain", kLogon, false, &CXmlRpc::RpcAddDMSForDomain, "none,string,string",
     "AddDMSForDomain - expects the DMS ID and the domain it is to be linked to",
     "Example: AddDMSForDomain 12 example.com"},
    {"DeleteDMSForDomain", kLogon, false, &CXmlRpc::RpcDeleteDMSForDomain, "none,string,string",
     "DeleteDMSForDomain - expects the DMS ID and the domain it is to be unlinked from",
     "Example: DeleteDMSForDomain 12 example.com"},
    {"CreateUVS", kLogon, true, &CXmlRpc::RpcCreateUVS,
     "none,string,string,string,string,[string],[string string string]",
     "CreateUVS - expects a name, host, port, authmethod (can be smtp, ad, vetto or ldap) and optional parameters "
     "are 'default' and 'requireauth logon password'",
     "Example: CreateUVS 'Directory' 192.168.1.20 389 LDAP default logon reader password secret"},
    {"EditUVS", kLogon, true, &CXmlRpc::RpcEditUVS,
     "none,string,[string string],[string string],[string string],[string string],[string],[string | string string "
     "string]",
     "EditUVS - expects the UVS ID, optional parameters are 'name', 'host', 'port', 'authmethod' (can be smtp, ad, "
     "vetto or ldap), 'default | notdefault' and 'noauth | requireauth logon password'",
     "Example: EditUVS 7 name 'Directory' host 192.168.1.21 port 636 method LDAP notdefault noauth"},
    {"DeleteUVS", kLogon, true, &CXmlRpc::RpcDeleteUVS, "none,string", "DeleteUVS - expects the UVS ID to be deleted",
     "Example: DeleteUVS 7"},
    {"ListUVS", kLogon, true, &CXmlRpc::RpcListUVS, "array,none",
     "ListUVS - returns a list of the user verification sources", "Example: ListUVS"},
    {"ListUVSForDomain", kLogon, false, &CXmlRpc::RpcListUVSForDomain, "array,string",
     "ListUVSForDomain - expects a domain, returns a list of the verification sources linked to it",
     "Example: ListUVSForDomain example.com"},
    {"ListDomainsForUVS", kLogon, true, &CXmlRpc::RpcListDomainsForUVS, "array,string",
     "ListDomainsForUVS - expects the UVS ID, returns a list of the domains linked to it",
     "Example: ListDomainsForUVS 7"},
    {"AddUVSForDomain", kLogon, false, &CXmlRpc::RpcAddUVSForDomain, "none,string,string",
     "AddUVSForDomain - expects the UVS ID and the domain it is to be linked to",
     "Example: AddUVSForDomain 7 example.com"},
    {"DeleteUVSForDomain", kLogon, false, &CXmlRpc::RpcDeleteUVSForDomain, "none,string,string",
     "DeleteUVSForDomain - expects the UVS ID and the domain it is to be unlinked from",
     "Example: DeleteUVSForDomain 7 example.com"},
    {"AddDomainAdmin", kLogon, true, &CXmlRpc::RpcAddDomainAdmin, "none,string,string",
     "AddDomainAdmin - expects the email of the user who will administer the domain and the domain",
     "Example: AddDomainAdmin jane@example.com example.com"},
    {"RemoveDomainAdmin", kLogon, true, &CXmlRpc::RpcRemoveDomainAdmin, "none,string,string",
     "RemoveDomainAdmin - expects the email of the administrator to be removed from the domain and the domain",
     "Example: RemoveDomainAdmin jane@example.com example.com"},
    {"ListDomainAdmins", kLogon, true, &CXmlRpc::RpcListDomainAdmins, "array,string,[string]",
     "ListDomainAdmins - expects a domain, optional parameter can be 'local' or 'external', returns a list of domain "
     "admins for the domain",
     "Example: ListDomainAdmins example.com local"},
    {"AddGlobalAdmin", kLogon, true, &CXmlRpc::RpcAddGlobalAdmin, "none,string",
     "AddGlobalAdmin - expects the email of the user who will be a global admin",
     "Example: AddGlobalAdmin jane@example.com"},
    {"RemoveGlobalAdmin", kLogon, true, &CXmlRpc::RpcRemoveGlobalAdmin, "none,string",
     "RemoveGlobalAdmin - expects the email of the global admin to be removed",
     "Example: RemoveGlobalAdmin jane@example.com"},
    {"ListGlobalAdmins", kLogon, true, &CXmlRpc::RpcListGlobalAdmins, "array,none,[string]",
     "ListGlobalAdmins - optional parameter can be 'local' or 'external',returns a list of global admins",
     "Example: ListGlobalAdmins external"},
    {"CreateExternalAdmin", kLogon, true, &CXmlRpc::RpcCreateExternalAdmin,
     "none,string,[string],[string string],[string string],[string string]",
     "CreateExternalAdmin - expects an email address for an external domain, optional parameters are "
     "'enabled|disabled', 'name', 'comment' and 'password'",
     "Example: CreateExternalAdmin helpdesk@partner.net enabled name 'Help Desk' comment 'Partner' password secret"},
    {"EditExternalAdmin", kLogon, true, &CXmlRpc::RpcEditExternalAdmin,
     "none,string,[string],[string string],[string string],[string string],[string string]",
     "EditExternalAdmin - expects an email address, optional parameters are 'enabled|disabled', 'newmailbox', "
     "'name', 'comment' and 'password'",
     "Example: EditExternalAdmin helpdesk@partner.net disabled newemail support@partner.net name 'Support' comment "
     "'Partner' password secret"},
    {"DeleteExternalAdmin", kLogon, true, &CXmlRpc::RpcDeleteExternalAdmin, "none,string",
     "DeleteExternalAdmin - expects the email of the external admin to be deleted",
     "Example: DeleteExternalAdmin helpdesk@partner.net"},
    {"ListFilterExt", kLogon, true, &CXmlRpc::ListFilterExt, "array,none",
     "ListFilterExt - returns a list of the document file extensions supported", "Example: ListFilterExt"},
    {"GetUserWhitelist", kLogon, false, &CXmlRpc::RpcListMethod, "array,string",
     "GetUserWhitelist - returns a whitelist composed of email addresses, expects the users email address",
     "Example: GetUserWhitelist jane@example.com"},
    {"GetDomainWhitelist", kLogon, false, &CXmlRpc::RpcListMethod, "array,string,[string]",
     "GetDomainWhitelist - returns a whitelist which can be email addresses, domains or ip addresses, expects a "
     "domain.  Optional type parameter can be EMAIL, HOST or IP",
     "Example: GetDomainWhitelist example.com HOST"},
    {"GetGlobalWhitelist", kLogon, true, &CXmlRpc::RpcListMethod, "array,[string]",
     "GetGlobalWhitelist - returns a whitelist which can be email addresses, domains or ip addresses.  Optional type "
     "parameter can be EMAIL, HOST or IP",
     "Example: GetGlobalWhitelist IP"},
    {"AddToUserWhitelist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string,string",
     "AddToUserWhitelist - expects the email address that will be added to the whitelist, a comment and the email of "
     "the user that owns the whitelist",
     "Example: AddToUserWhitelist friend@partner.net 'Old friend' jane@example.com"},
    {"AddToDomainWhitelist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string,string",
     "AddToDomainWhitelist - expects an email address, domain or ip address that will be added to the whitelist, a "
     "comment and the domain that owns the whitelist",
     "Example: AddToDomainWhitelist partner.net 'Trusted partner' example.com"},
    {"AddToGlobalWhitelist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string,string",
     "AddToGlobalWhitelist - expects an email address, domain or ip address that will be added to the global "
     "whitelist and a comment",
     "Example: AddToGlobalWhitelist 192.0.2.15 'Branch office'"},
    {"DeleteFromUserWhitelist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string",
     "DeleteFromUserWhitelist - expects an email address that will be deleted and the email of the user that owns "
     "the whitelist",
     "Example: DeleteFromUserWhitelist friend@partner.net jane@example.com"},
    {"DeleteFromDomainWhitelist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string",
     "DeleteFromDomainWhitelist - expects an email address, domain or ip address that will be deleted and the domain "
     "that owns the whitelist",
     "Example: DeleteFromDomainWhitelist partner.net example.com"},
    {"DeleteFromGlobalWhitelist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string",
     "DeleteFromGlobalWhitelist - expects an email address, domain or ip address that will be deleted from the "
     "global whitelist",
     "Example: DeleteFromGlobalWhitelist 192.0.2.15"},
    {"GetUserBlacklist", kLogon, false, &CXmlRpc::RpcListMethod, "array,string",
     "GetUserBlacklist - returns a blacklist composed of email addresses, expects the users email address",
     "Example: GetUserBlacklist jane@example.com"},
    {"GetDomainBlacklist", kLogon, false, &CXmlRpc::RpcListMethod, "array,string,[string]",
     "GetDomainBlacklist - returns a blacklist which can be email addresses, domains or ip addresses, expects a "
     "domain.  Optional type parameter can be EMAIL, HOST or IP",
     "Example: GetDomainBlacklist example.com EMAIL"},
    {"GetGlobalBlacklist", kLogon, true, &CXmlRpc::RpcListMethod, "array,[string]",
     "GetGlobalBlacklist - returns a blacklist which can be email addresses, domains or ip addresses.   Optional "
     "type parameter can be EMAIL, HOST or IP",
     "Example: GetGlobalBlacklist HOST"},
    {"AddToUserBlacklist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string,string",
     "AddToUserBlacklist - expects the email address that will be added to the blacklist, a comment and the email of "
     "the user that owns the blacklist",
     "Example: AddToUserBlacklist offers@spammer.test 'Daily offers' jane@example.com"},
    {"AddToDomainBlacklist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string,string",
     "AddToDomainBlacklist - expects an email address, domain or ip address that will be added to the blacklist, a "
     "comment and the domain that owns the blacklist",
     "Example: AddToDomainBlacklist spammer.test 'Known sender of spam' example.com"},
    {"AddToGlobalBlacklist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string,string",
     "AddToGlobalBlacklist - expects an email address, domain or ip address that will be added to the global "
     "blacklist and a comment",
     "Example: AddToGlobalBlacklist 198.51.100.7 'Open relay'"},
    {"DeleteFromUserBlacklist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string",
     "DeleteFromUserBlacklist - expects an email address that will be deleted and the email of the user that owns "
     "the blacklist",
     "Example: DeleteFromUserBlacklist offers@spammer.test jane@example.com"},
    {"DeleteFromDomainBlacklist", kLogon, false, &CXmlRpc::RpcListMethod, "none,string,string",
     "DeleteFromDomainBlacklist - expects an email address, domain or ip address that will be deleted and the domain "
     "that owns the blacklist",
     "Example: DeleteFromDomainBlacklist spammer.test example.com"},
    {"DeleteFromGlobalBlacklist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string",
     "DeleteFromGlobalBlacklist - expects an email address, domain or ip address that will be deleted from the "
     "global blacklist",
     "Example: DeleteFromGlobalBlacklist 198.51.100.7"},
    {"GetWhitelist", kLogon, true, &CXmlRpc::RpcListMethod, "array,[string]",
     "GetWhitelist - returns a whitelist which can be email addresses, domains or ip addresses, optional parameter "
     "can be an email or domain, global otherwise",
     "Example: GetWhitelist example.com"},
    {"AddToWhitelist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string,string,[string]",
     "AddToWhitelist - expects an email address, domain or ip address and a comment, optional parameter can be an "
     "email or domain",
     "Example: AddToWhitelist partner.net 'Trusted partner' example.com"},
    {"DeleteFromWhitelist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string,[string]",
     "DeleteFromWhitelist - expects an email address, domain or ip address, optional parameter can be an email or "
     "domain",
     "Example: DeleteFromWhitelist partner.net example.com"},
    {"GetBlacklist", kLogon, true, &CXmlRpc::RpcListMethod, "array,[string]",
     "GetBlacklist - returns a blacklist which can be email addresses, domains or ip addresses, optional parameter "
     "can be an email or domain, global otherwise",
     "Example: GetBlacklist jane@example.com"},
    {"AddToBlacklist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string,string,[string]",
     "AddToBlacklist - expects an email address, domain or ip address and a comment, optional parameter can be an "
     "email or domain",
     "Example: AddToBlacklist spammer.test 'Known sender of spam' jane@example.com"},
    {"DeleteFromBlacklist", kLogon, true, &CXmlRpc::RpcListMethod, "none,string,[string]",
     "DeleteFromBlacklist - expects an email address, domain or ip address, optional parameter can be an email or "
     "domain",
     "Example: DeleteFromBlacklist spammer.test jane@example.com"},
};

// These names are left out of the map, so FindMethod gives -1 for "ExecSQL" and neither
// ListMethods nor MethodHelp shows it. The row type has no access flags: whoever fetches a handler
// from here must check the caller first. To add a name, raise kHiddenCount as well; with too few
// entries the array would end in rows whose name and handler are null.
const XmlRpcHiddenRow kHidden[kHiddenCount] = {
    {"ExecSQL", &CXmlRpc::ExecSQL},
    {"FixUpDates", &CXmlRpc::FixUpDates},
    {"GetBATVKey", &CXmlRpc::GetBATVKey},
    {"BATVSign", &CXmlRpc::BATVSign},
};

// Filled once under the flag, read without a lock afterwards.
struct FilledTable {
    // Maps a method name to its row number plus one, so ListMethods in row 0 is stored as 1 and
    // DeleteFromBlacklist in row 66 as 67. Stored values thus start at 1, and 0, which operator[]
    // would insert for a missing name, stands for no row. Code that reads the map must take the
    // one off again, as FindMethod does.
    std::unordered_map<std::string, int> rowPlusOne;
};

// Guards the building of the map. Threads that arrive while another one is filling wait for it to
// finish, and a completed call makes the writes of the filling thread visible to them. That is
// what lets g_table be a plain pointer instead of an atomic one.
std::once_flag g_once;
// Null until the fill has completed. Read it through Table(), which makes sure of the fill first;
// a direct read could meet the null pointer or race with the thread that sets it.
FilledTable* g_table = nullptr;
// Counts completed fills for FillCount. It is atomic because FillCount does not pass through the
// once flag, so it may run while another thread is still filling.
std::atomic<int> g_fills{0};

// The way to the map for readers. It fills on demand, so a lookup works even when nobody called
// EnsureTableFilled beforehand. The reference is const because many threads may read the map at
// once without a lock, which holds only as long as nobody changes it.
const FilledTable& Table() {
    EnsureTableFilled();
    return *g_table;
}

} // namespace

// The row number is not checked: it must be below kMethodCount, here 0 to 66. A result of
// FindMethod has to be tested for -1 before it is converted to size_t, since -1 would become a
// huge index. The reference points into a constant array, so it and the texts in it stay valid
// while the program runs.
const XmlRpcMethodRow& MethodRow(size_t row) { return kRows[row]; }

// The index must be below kHiddenCount and is not checked. The same index passed to HiddenHandler
// gives the handler that belongs to this name, so a caller can walk the names and keep the
// position that matched.
const char* HiddenName(size_t index) { return kHidden[index].name; }

// May be called any number of times: after the first completed fill a call costs little more than
// a look at the flag. If the filling throws, for example for lack of memory, call_once passes the
// exception on and leaves the flag unset, so the next call tries again.
void EnsureTableFilled() {
    std::call_once(g_once, [] {
        // Lives for the whole process: requests may run until the very end.
        auto* table = new FilledTable;
        // Every row needs a name, because the key is a string built from it and a null pointer
        // cannot be turned into one. Too many rows for kMethodCount fail to compile, but too few
        // would leave null names at the end, so the count and the rows must change together. Names
        // must also differ: emplace keeps the first entry, and a later row with the same name
        // could not be found by it.
        for (size_t i = 0; i < kMethodCount; ++i) table->rowPlusOne.emplace(kRows[i].name, int(i) + 1);
        // Set after the loop, so that the pointer is not published while the map is still
        // incomplete. If the loop throws, g_table stays null and the next attempt starts with a
        // new map.
        g_table = table;
        g_fills.fetch_add(1);
    });
}

// Looks up the exact spelling, without a prefix: "Logon" gives 3, while "logon" or a name with its
// prefix still on gives -1. Callers such as RowOfParameter therefore cut the prefix first.
int FindMethod(const std::string& name) {
    const auto& map = Table().rowPlusOne;
    // Uses find and not operator[], which would insert an unknown name and so change a map that
    // other threads are reading.
    const auto found = map.find(name);
    // Takes off the one added during the fill: a stored 4 becomes row 3. The first row gives 0, a
    // valid answer, so callers must test for a negative result and not for zero.
    return found == map.end() ? -1 : found->second - 1;
}

// Returns a pointer to a member function, which has to be called on a CXmlRpc object. Several rows
// can share one: all the white and black list methods give RpcListMethod, so the handler alone
// does not tell which method was asked for. It makes no access check, and the row must be in
// range.
XmlRpcHandler RowHandler(size_t row) { return kRows[row].handler; }

// Takes a position in the hidden array, not a row number of the published table: 0 is ExecSQL here
// but ListMethods in RowHandler. The index must be below kHiddenCount.
XmlRpcHandler HiddenHandler(size_t index) { return kHidden[index].handler; }

// Reads the counter without starting a fill, so it gives 0 as long as nothing has needed the map.
// Later calls to EnsureTableFilled do not raise it, since the increment sits inside the guarded
// block.
int FillCount() { return g_fills.load(); }

} // namespace xmlrpc
