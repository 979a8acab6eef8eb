#pragma once
// Data functions of the domains, their aliases and the per-domain settings
// look-ups. Database errors are reported and give false (0 for ids and counts).
#include "database/connection/Records.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

bool WriteDomain(CSmtpDB& db, DomainRecord& record, int64_t domainId);
bool ReadDomain(CSmtpDB& db, DomainRecord& record, int64_t domainId);
// By name or domain alias; the record gets the domain's own name.
bool FindDomain(CSmtpDB& db, DomainRecord& record, const std::string& name);
int64_t FindDomainId(CSmtpDB& db, const std::string& name);
bool GetDomainName(CSmtpDB& db, int64_t domainId, std::string& name);
int32_t CountDomains(CSmtpDB& db);
// True when the domain has no user limit or room for one more valid user;
// false for an unknown domain and after an error.
bool CanAddDomainUser(CSmtpDB& db, int64_t domainId);
bool RemoveDomain(CSmtpDB& db, int64_t domainId);

void ReadDomainsWithUserCount(CSmtpDB& db, std::vector<DomainRecord>& list);
// The domains the user may see (all of them for a global administrator).
bool GetDomainList(CSmtpDB& db, int64_t sessionUserId, std::vector<DomainRecord>& list);
// Sort columns of the domain list: 1 id, 2 name, 3 maxusers, 4 nouvs, 5 users.
inline constexpr int kDomainSortColumns = 5;
// A page of the domains the session may see; total = all visible domains.
// A sort column outside 1..kDomainSortColumns is refused (total 0, false).
bool ReadDomainsSorted(CSmtpDB& db, int64_t& total, bool sessionGlobalAdmin, int64_t sessionUserId,
                       std::vector<DomainRecord>& list, int64_t pageSize, int64_t skip, int sortColumn, bool ascending);

bool ReadDomainAliases(CSmtpDB& db, int64_t domainId, std::vector<DomainAliasRecord>& list);
// An alias name as it is stored: trimmed and in lower case (empty: none).
std::string StoredDomainAliasName(const std::string& given);
// Replaces the aliases of a domain; names are kept as StoredDomainAliasName
// gives them, each once; names of another domain (or its aliases) are dropped.
bool WriteDomainAliases(CSmtpDB& db, int64_t domainId, const std::vector<std::string>& names);

bool HasDomainSettings(CSmtpDB& db, int64_t domainId, const std::string& section);
bool ReadDomainsWithSection(CSmtpDB& db, const std::string& section, std::vector<DomainRecord>& list);
bool DeleteSettingsSection(CSmtpDB& db, const std::string& section, int64_t domainId);
bool ReadSetting(CSmtpDB& db, int64_t domainId, const std::string& section, const std::string& name,
                 std::string& value);
