#pragma once
// Greylisting triplets (client address, sender, recipient) with the minute
// each was first seen. Senders and recipients are stored and looked up in
// lower case; the look-ups lower-case the caller's texts in place. Database
// errors are reported.
#include "database/connection/Records.h"

#include <string>

class CSmtpDB;

// Id and first-seen minute of the triplet's row into the record; false when
// there is none or on a database error. The texts are compared literally:
// '%' and '_' in them are no wildcards.
bool FindGreyList(std::string& recipient, CSmtpDB& db, const std::string& ip, std::string& sender,
                  GreyListRecord& record);
// The same without the client address.
bool FindGreyListBySender(std::string& recipient, CSmtpDB& db, std::string& sender, GreyListRecord& record);
// Lower-cases the record's sender and recipient and stores the triplet.
// Always true; a database error is only reported.
bool InsertGreyList(GreyListRecord& record, CSmtpDB& db);
// Sets the row's first-seen minute.
bool UpdateGreyListTime(const GreyListRecord& record, CSmtpDB& db);
// Deletes the triplets first seen more than GreyListing/PassInterval days ago
// (global setting, 10 when missing).
void ExpireGreyList(CSmtpDB& db);

// Minutes since 1970-01-01 00:00 UTC, the unit of the first-seen column.
int32_t GreyListMinutesNow();
