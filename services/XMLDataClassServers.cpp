// The domains' mail servers: create, edit by change mask, link to and
// unlink from domains. Creating and editing need a global administrator,
// linking an administrator of the domain, and unless he is a global one a
// server no domain outside his own uses.
#include "database/connection/Records.h"
#include "database/directory/MailServers.h"
#include "screening/dns/DesIPList.h"
#include "services/XMLDataClass.h"

#include <vector>

// Called after each write of a server in CreateMailServer and EditMailServer, so that the list
// follows the stored rows. With no database, or when the servers can't be read, Rebuild isn't
// called and the list keeps its earlier content.
void CXMLDataClass::RebuildMailServerAddresses() {
    CSmtpDB* db = m_request.Database();
    std::vector<MailServerRecord> servers;
    // Whether every name resolved is the list's own business (it logs).
    if (db && GetMailServerList(*db, servers)) CDesIPList::Instance().Rebuild(servers);
}

bool CXMLDataClass::CreateMailServer(MailServerRecord& server) {
    if (server.Name.empty() || server.Server.empty()) return Fail(8, "Invalid Domain Mail Server");
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = 0;
    if (!WriteMailServer(*db, server, id)) return FailDatabaseCall("WriteMailServer");
    RebuildMailServerAddresses();
    return true;
}

// Merges into the record the caller passes in: a field whose bit is not in mask keeps its value,
// so server should hold the stored row beforehand. The merge comes before the checks, so a refused
// edit still leaves server altered in memory.
bool CXMLDataClass::EditMailServer(MailServerRecord& server, const MailServerRecord& change, unsigned mask) {
    // One bit carries all three fields: an empty logon or password in change overwrites the stored
    // one.
    if (mask & kServerAuth) {
        server.requireauth = change.requireauth;
        server.AuthLogon = change.AuthLogon;
        server.AuthPassword = change.AuthPassword;
    }
    if (mask & kServerPort) server.smtpport = change.smtpport;
    if (mask & kServerName) server.Name = change.Name;
    if (mask & kServerHost) server.Server = change.Server;
    if (mask & kServerDefault) server.Default = change.Default;
    // Tested on the merged record, so a change that blanks the name is refused even though the old
    // row had one.
    if (server.Name.empty() || server.Server.empty()) return Fail(8, "Invalid Domain Mail Server");
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = server.id;
    if (!WriteMailServer(*db, server, id)) return FailDatabaseCall("WriteMailServer");
    RebuildMailServerAddresses();
    return true;
}

// For anyone but a global administrator, a server already linked to this domain passes at once;
// otherwise the test over all his domains decides. Without a database the answer is no.
bool CXMLDataClass::MayLinkMailServer(int64_t serverId, int64_t domainId) {
    const UserSession& caller = m_request.User();
    if (caller.isGlobalAdmin) return true;
    CSmtpDB* db = m_request.Database();
    return db && (IsMailServerOfDomain(*db, serverId, domainId) ||
                  IsMailServerWithinAdminDomains(*db, serverId, caller.userId));
}

bool CXMLDataClass::AddMailServerForDomain(MailServerRecord& server, DomainRecord& domain) {
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    // Copied first because ReadMailServer fills the very record that holds the key.
    const int64_t id = server.id;
    // A read that succeeds but leaves id 0 counts as not found, the same as a failed read.
    if (!ReadMailServer(*db, server, id) || server.id == 0) return Fail(8, "Mail Server Does Not Exist");
    if (!MayLinkMailServer(server.id, domain.id)) return FailOtherDomain();
    if (!AddDomainForMailServer(*db, domain.id, server.id)) return FailDatabaseCall("AddDomainForMailServer");
    return true;
}

// Unlinking skips MayLinkMailServer: the right over the domain is enough.
bool CXMLDataClass::DeleteMailServerForDomain(MailServerRecord& server, DomainRecord& domain) {
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    const int64_t id = server.id;
    if (!ReadMailServer(*db, server, id) || server.id == 0) return Fail(8, "Mail Server Does Not Exist");
    if (!DeleteDomainForMailServer(*db, domain.id, server.id)) return FailDatabaseCall("DeleteDomainForMailServer");
    return true;
}
