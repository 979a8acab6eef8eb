#pragma once
// Data functions of the disclaimers, the rules that say when one applies and
// the record of which disclaimer was added to which message. Database errors
// are reported and give false.
#include "database/connection/Records.h"

#include <cstdint>
#include <vector>

class CSmtpDB;

bool ReadDisclaimer(DisclaimerRecord& record, CSmtpDB& db, int64_t id);
// first 0: every row from skip on; domainId -1: every domain. Ordered by
// name without regard to case.
bool ReadDisclaimersPage(CSmtpDB& db, int64_t& count, int64_t first, int64_t skip, std::vector<DisclaimerRecord>& list,
                         int64_t domainId);
// id 0 inserts and leaves the new id in the record; another id updates that row.
bool WriteDisclaimer(DisclaimerRecord& record, CSmtpDB& db, int64_t id);
bool WritDisclaimerIsEnabled(CSmtpDB& db, int64_t id, bool enabled);

// The disclaimer's first rule; false (record untouched) when it has none.
bool ReadDisclaimerRules(DisclaimerRuleRecord& record, CSmtpDB& db, int64_t disclaimerId);
// id 0 inserts and leaves the new id in the record; another id updates that row.
bool WriteDisclaimerRule(DisclaimerRuleRecord& record, CSmtpDB& db, int64_t id);

// Stores the (disclaimer, message) pair once: true only when it was new and
// is now stored.
bool RecordDisclaimerUsage(CSmtpDB& db, int64_t disclaimerId, int64_t messageId);
