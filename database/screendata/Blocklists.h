#pragma once
// Data functions of the DNS blocklists (table dnsblhosts) and the URI
// blocklists (table uriblocklists). Database errors are reported
// (ReportDBException) and give false.
#include "database/connection/Records.h"

#include <cstdint>
#include <vector>

class CSmtpDB;

// DNS blocklists, in id order. The score column is neither read nor written.
bool ReadDNSBlacklists(CSmtpDB& db, std::vector<DnsBlocklistRecord>& list);
// False when there is no such row (the record is then left as it was).
bool ReadDNSBlacklist(CSmtpDB& db, DnsBlocklistRecord& record, int64_t id);
// Id 0 inserts (the new id is not returned), otherwise updates.
bool WriteDNSBlacklist(CSmtpDB& db, DnsBlocklistRecord record);
// True also when another connection updated the row at the same moment.
bool WriteDNSBlacklistIsEnabled(CSmtpDB& db, int64_t id, bool enabled);
bool DeleteDNSBlacklist(CSmtpDB& db, int64_t id);

// URI blocklists, in id order.
bool ReadURIBlacklists(CSmtpDB& db, std::vector<UriBlocklistRecord>& list);
bool ReadURIBlacklist(CSmtpDB& db, UriBlocklistRecord& record, int64_t id);
bool WriteURIBlacklist(CSmtpDB& db, UriBlocklistRecord record);
bool WriteURIBlacklistIsEnabled(CSmtpDB& db, int64_t id, bool enabled);
bool DeleteURIBlacklist(CSmtpDB& db, int64_t id);
