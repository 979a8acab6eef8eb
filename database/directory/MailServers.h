#pragma once
// Data functions of the domains' own mail servers and their ordered links;
// a link to domain 0 makes a server a default server. Database errors are
// reported and give false.
#include "database/connection/Records.h"

#include <cstdint>
#include <vector>

class CSmtpDB;

bool WriteMailServer(CSmtpDB& db, MailServerRecord& record, int64_t& id);
bool ReadMailServer(CSmtpDB& db, MailServerRecord& record, int64_t serverId);
bool IsGlobalMailServer(CSmtpDB& db, int64_t serverId);
bool GetMailServersByDomainID(CSmtpDB& db, int64_t domainId, std::vector<MailServerRecord>& list);
bool GetMailServerList(CSmtpDB& db, std::vector<MailServerRecord>& list);
// The servers no domain outside the administrator's own uses: linked to no
// domain or only to domains he administers. A default server's domain-0
// link is outside his domains, as that server serves the others.
bool ReadMailServersWithinAdminDomains(CSmtpDB& db, int64_t adminId, std::vector<MailServerRecord>& list);
bool IsMailServerWithinAdminDomains(CSmtpDB& db, int64_t serverId, int64_t adminId);
bool IsMailServerOfDomain(CSmtpDB& db, int64_t serverId, int64_t domainId);
// domainId -1: all servers.
bool ReadMailServersPage(CSmtpDB& db, int64_t& total, int64_t pageSize, int64_t skip, int64_t domainId,
                         std::vector<MailServerRecord>& list);
bool GetMailServerDomainList(CSmtpDB& db, int64_t serverId, std::vector<DomainRecord>& list);
bool WriteMailServerDomains(CSmtpDB& db, int64_t serverId, const std::vector<int64_t>& domainIds);
bool WriteDomainMailServers(CSmtpDB& db, int64_t domainId, const std::vector<int64_t>& serverIds);
bool AddDomainForMailServer(CSmtpDB& db, int64_t domainId, int64_t serverId);
bool DeleteDomainForMailServer(CSmtpDB& db, int64_t domainId, int64_t serverId);
bool RemoveMailServer(CSmtpDB& db, int64_t serverId);
