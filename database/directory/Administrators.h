#pragma once
// Data functions of administrator rights (domainadmins) and external
// administrators (externaladmins). Database errors are reported and give false.
#include "database/connection/Records.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

bool IsGlobalAdmin(CSmtpDB& db, int64_t userId);
bool IsDomainAdmin(CSmtpDB& db, int64_t userId, int64_t domainId);
bool ReadAdminDomains(CSmtpDB& db, int64_t userId, std::vector<DomainRecord>& list);
bool GetAdminDomainIdList(CSmtpDB& db, std::string& ids, int64_t userId);
bool GetAdminDomainIds(CSmtpDB& db, int64_t userId, std::vector<int64_t>& ids);
void WriteUserAdminDomains(CSmtpDB& db, int64_t userId, const std::vector<int64_t>& domainIds);
bool WriteDomainAdminIDs(CSmtpDB& db, int64_t domainId, const std::vector<int64_t>& userIds);
bool WriteExternalAdminEmailAddr(CSmtpDB& db, int64_t userId, const std::string& email);
bool ReadExternalAdminEmail(CSmtpDB& db, int64_t userId, std::string& email);
bool FindAdmin(CSmtpDB& db, const std::string& address, AdministratorRecord& record);
bool ReadAdmin(CSmtpDB& db, AdministratorRecord& record, int64_t userId);
// domainId < 0: all administrators, external ones included.
bool ReadAdminsPage(CSmtpDB& db, std::vector<AdministratorRecord>& list, int64_t pageSize, int64_t skip, int64_t& total,
                    int64_t domainId);
// The administrators of the domains a domain administrator administers
// (external ones included), each once.
bool ReadAdminDomainsAdminsPage(CSmtpDB& db, std::vector<AdministratorRecord>& list, int64_t pageSize, int64_t skip,
                                int64_t& total, int64_t adminId);
// Selector: -2 administrators of some domain, -1 everyone with rights,
// 0 or more the administrators of that domain (0: global administrators).
bool GetAdminList(CSmtpDB& db, int64_t selector, std::vector<AdministratorRecord>& list);
// The valid accounts a domain administrator ranks above: each a user or an
// administrator of one of his domains at least, and of no other domain (no
// global right either). An account of several domains comes once a domain.
bool ReadAccountsWithinAdminDomains(CSmtpDB& db, int64_t adminId, std::vector<AdministratorRecord>& list);
// True when the address is in use. Database errors leave it as exceptions.
bool CheckExternalAdminEmail(CSmtpDB& db, const std::string& mailbox, int64_t domainId, const std::string& email);
// Whether an external administrator may log on with the address (already in
// its stored form): not when it is a valid account's own address or alias
// (in the domain or one of its aliases), nor another external
// administrator's than exceptUserId's. False after a reported database
// error too, which the callers take as a refusal.
bool ExternalAdminAddressIsFree(CSmtpDB& db, const std::string& address, int64_t exceptUserId);
// A posted external administrator's e-mail in the form it is checked,
// stored and logged on with: trimmed and lower-cased.
std::string ExternalAdminAddress(const std::string& posted);
