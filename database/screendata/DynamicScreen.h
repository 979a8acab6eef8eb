#pragma once
// Dynamic screening: per client address the start of its connection window,
// the moment it was last blocked (seconds since 1970 UTC each) and its
// connection count. Database errors are reported.
#include "database/connection/Records.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

bool ReadDynamicScreen(DynamicScreenRecord& record, CSmtpDB& db, const std::string& ip);
// Writes the address's counter under the engine mutex's dynamic-screening
// holder, so that sessions of every thread and process count exactly. A
// record with id 0 adds its count to the address's existing row (taking
// that row's id) or inserts one; either way the row takes the record's
// first and blocked times. Always true; a database error is only reported.
bool WriteDynamicScreen(DynamicScreenRecord& record, CSmtpDB& db);
// The rows blocked within the last window seconds, in address order.
bool ReadBlockedDynamicScreen(CSmtpDB& db, std::vector<DynamicScreenRecord>& list, int32_t windowSeconds);
// The rows blocked at or after `since` (seconds since 1970 UTC), in address order.
bool ReadDynamicScreenBlockedSince(CSmtpDB& db, std::vector<DynamicScreenRecord>& list, int32_t since);
// Deletes the rows whose window started more than connectionWindow seconds
// ago and whose last block lies more than screeningWindow seconds back.
bool ExpireDynamicScreen(CSmtpDB& db, int32_t screeningWindow, int32_t connectionWindow);

// Seconds since 1970-01-01 00:00 UTC, the unit of the time columns.
int32_t DynamicScreenSecondsNow();
