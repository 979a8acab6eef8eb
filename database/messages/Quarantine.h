#pragma once
// Release and deletion of quarantined messages (state 6) and the quarantine
// reports whose links let a user act on their own quarantine.
#include "database/connection/ListType.h"
#include "database/connection/MessageCodes.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;
struct MessageRecord;

// State 6 -> 2 (queued), quarant + 2. False when the row is not in state 6,
// or its body is no longer kept.
bool ReleaseFromQuarantine(CSmtpDB& db, std::int64_t messageId);
// State 6 -> 7, quarant + 4; the body and its files go too when
// Archiving/DeleteMsgAfterDelete is set. False when not in state 6.
bool DeleteFromQuarantine(CSmtpDB& db, std::int64_t messageId);

// The same actions reached through a report's link: they act only when the
// report key belongs to the user and the message lies in that user's own
// quarantine (not in the administrative one).
bool ReleaseFromQuarantine(CSmtpDB& db, std::int64_t messageId, std::int64_t userId, const std::string& reportKey);
bool DeleteFromQuarantine(CSmtpDB& db, std::int64_t messageId, std::int64_t userId, const std::string& reportKey);
// Deletes every message of the user's own quarantine that arrived before the
// report was made. False when the key is unknown or not the user's.
bool DeleteAllFromUserQuarantine(CSmtpDB& db, std::int64_t userId, const std::string& reportKey);

// A new report for the user; its key is 32 hexadecimal characters from the
// system's random generator (a link credential).
bool InsertQuarantineReport(CSmtpDB& db, std::string& reportKey, std::int64_t userId);
// True when the user has a report of that key.
bool ReadQuarantineReportTime(CSmtpDB& db, const std::string& reportKey, std::int64_t userId);
// Deletes reports older than the given days.
bool ExpireQuarantineReports(int ageDays, CSmtpDB& db);
// What a report lists: the user's own quarantine (state 6, quarant 1), its
// newest `limit` rows, newest first (ReadMessage's fields, with touserid and
// quarant), and the number of its rows. False on a database error.
bool ReadUserQuarantined(CSmtpDB& db, std::int64_t userId, int limit, std::vector<MessageRecord>& rows,
                         std::int64_t& total);

// Puts the message's sender (fromuser "@" fromdomain, returned in sender as
// soon as the message names one) on its recipient user's white list (type
// 20) or black list (type 21). False when the message has no recipient user
// and domain or no sender parts, for another list type, when white-listing a
// sender that a black list of the user's reach holds (or the user's own
// address), and when black-listing the user's own address; a sender on the
// user's white list moves to the black list.
bool AddMsgSenderToUserList(std::string& sender, CSmtpDB& db, std::int64_t messageId, ListType listType,
                            const std::string& comment);
