#pragma once
// The traffic counters of the reports (table bandwidth) with their expiry,
// the shift of every report date towards now, and small queries of the
// pages and the engine. Database errors are reported and give false.
#include "database/connection/DbUtilities.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/Records.h"

#include <cstdint>
#include <vector>

class CSmtpDB;

namespace fb {
class Database;
class Timestamp;
} // namespace fb

// Adds the four byte counters to the row of the time slot (one row per
// slot), under the engine mutex's bandwidth holder so that writers of every
// thread and process add up exactly. Counts of this process's threads that
// arrive while a write runs are summed into one write; the call returns
// once a write holding its counts has finished.
void LogBandwidth(CSmtpDB& db, int64_t localin, int64_t internetin, int64_t internetout, int64_t localout,
                  const fb::Timestamp& slot);
// Deletes the rows of slots older than the given number of days.
bool ExpireBandwidth(int ageDays, CSmtpDB& db);
// Moves every message date forward by the distance of the newest message to
// now, and every bandwidth slot by the distance of the newest slot; an empty
// table stays as it is. Nothing is committed on an error.
bool FixUpDates(CSmtpDB& db);
// QMDBTool's form of it, on a database opened without the engine's
// connection: the messages and the bandwidth dates both move forward by the
// distance of the newest message to `now`, in one transaction. False, with
// nothing changed, when there is no message; database errors throw.
bool ShiftReportDates(fb::Database& db, const fb::Timestamp& now);
// True when any settings row, of any domain, holds SpamD/EnableSpamD = "YES" exactly.
bool IsSpamDEnabled(CSmtpDB& db);
// One page of the content-filter rules ordered by name without regard to
// case; a negative owner id pages the rules of every owner.
bool ReadScriptsByReasonPage(CSmtpDB& db, int64_t& total, int64_t pageSize, int64_t skip,
                             std::vector<ScriptRecord>& list, int64_t ownerId);
// The user's id, domain id, domain name, mailbox and real name.
bool ReadUserWithDomain(UserRecord& record, CSmtpDB& db, int64_t userId);
// Every valid and enabled user, once for each domain it belongs to, ordered
// by user and domain id; each entry filled as ReadUserWithDomain fills one.
// Appended to `users`.
bool ReadEnabledUsersWithDomains(CSmtpDB& db, std::vector<UserRecord>& users);
