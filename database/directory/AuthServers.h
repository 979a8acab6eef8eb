#pragma once
// Data functions of the verification sources (authservers), their ordered
// links to domains and their settings rows. A link to domain 0 puts a source
// into the global list; a link with source 0 marks a domain that does not
// fall back to it. Database errors are reported and give false.
#include "database/connection/Records.h"
#include "foundation/config/Settings.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

bool WriteAuthServer(CSmtpDB& db, AuthServerRecord& record, int64_t& id);
bool GetAuthServerList(CSmtpDB& db, std::vector<AuthServerRecord>& list);
// The sources no domain outside the administrator's own uses: linked to no
// domain or only to domains he administers. A global source's domain-0
// link is outside his domains, as that source serves the others.
bool ReadAuthServersWithinAdminDomains(CSmtpDB& db, int64_t adminId, std::vector<AuthServerRecord>& list);
bool IsAuthServerWithinAdminDomains(CSmtpDB& db, int64_t sourceId, int64_t adminId);
bool IsAuthServerOfDomain(CSmtpDB& db, int64_t sourceId, int64_t domainId);
// The sources asked for a domain, in preference order (emptied first).
bool GetAuthServersByDomainID(CSmtpDB& db, int64_t domainId, std::vector<AuthServerRecord>& list, bool fallBack);
// Returns the number of entries in the map afterwards.
int ReadAuthServerSettings(CSmtpDB& db, SettingValueMap& settings, int64_t sourceId);
void UpdateAuthServerSetting(CSmtpDB& db, int64_t rowId, const std::string& value);
void InsertAuthServerSetting(CSmtpDB& db, int64_t sourceId, const std::string& name, const std::string& value);

bool WriteAuthServerDomains(CSmtpDB& db, int64_t sourceId, const std::vector<int64_t>& domainIds);
bool WriteDomainAuthServers(CSmtpDB& db, int64_t domainId, const std::vector<int64_t>& sourceIds);
bool DeleteDomainForAuthServer(CSmtpDB& db, int64_t domainId, int64_t sourceId);
bool AddDomainForAuthServer(CSmtpDB& db, int64_t domainId, int64_t sourceId);
bool GetAuthServerDomainList(CSmtpDB& db, int64_t sourceId, std::vector<DomainRecord>& list);
// domainId -1: all sources.
bool ReadAuthServersPage(CSmtpDB& db, std::vector<AuthServerRecord>& list, int64_t first, int64_t skip, int64_t& total,
                         int64_t domainId);
bool IsGlobalAuthServer(CSmtpDB& db, int64_t sourceId);
bool ReadAuthServer(CSmtpDB& db, AuthServerRecord& record, int64_t sourceId);
