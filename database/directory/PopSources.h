#pragma once
// Data functions of the external POP3 accounts, the UIDLs already fetched
// from each account and the recipients already taken from collected mail.
// Database errors are reported; functions with a result then give false.
#include "database/connection/Records.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CSmtpDB;
class DbCall;

// Accounts. Passwords are stored scrambled; the header names are stored
// joined by commas.
bool ReadPopSource(CSmtpDB& db, PopSourceRecord& record, int64_t id);
// first 0: every row from skip on; domainId -1: every domain. Ordered by
// name without regard to case.
bool ReadPopSourcesPage(CSmtpDB& db, std::vector<PopSourceRecord>& list, int64_t first, int64_t skip, int64_t& count,
                        int64_t domainId);
// Every enabled account whose last check lies more than its interval back.
bool ReadDuePopSources(CSmtpDB& db, std::vector<PopSourceRecord>& list);
// id 0 inserts a new account, due at once (its last check is set to now
// less its interval; the new id is not read back); another id updates that
// row, including its last check, and becomes the record's id.
bool WritePopSource(CSmtpDB& db, PopSourceRecord& record, int64_t id);
bool WritPopSourceIsEnabled(CSmtpDB& db, int64_t id, bool enabled);

// UIDLs of an account.
bool FindSourceUIDL(PopUidlRecord& record, CSmtpDB& db, int64_t sourceId, const std::string& uidl);
// Stamps the record with the current UTC time and stores it.
bool InsertSourceUIDL(PopUidlRecord& record, CSmtpDB& db);
// Every stored UIDL of the account with its received time, in one query.
bool ReadSourceUIDLs(CSmtpDB& db, int64_t sourceId, std::map<std::string, fb::Timestamp>& uidls);
// Forgets the account's UIDLs that the server no longer lists: all of them
// in one commit, or none.
void PruneSourceUIDLs(CSmtpDB& db, const std::set<std::string>& listed, int64_t sourceId);

// Recipients taken from collected mail, by domain, message id and recipient id.
bool FindPopRcpt(const PopRcptRecord& record, CSmtpDB& db);
// Stamps the record with the current UTC time and stores it.
bool InsertPopRcpt(PopRcptRecord& record, CSmtpDB& db);
// The same two on the caller's call, with statements prepared once per
// connection: a group of fetched messages is recorded in one commit.
// Database errors are thrown to the caller's call.
bool FindPopRcpt(DbCall& call, const PopRcptRecord& record);
void InsertPopRcpt(DbCall& call, PopRcptRecord& record);
void InsertSourceUIDL(DbCall& call, PopUidlRecord& record);
// Deletes the rows older than Timeouts/ExternalMailRcpts hours (24 when missing).
void ExpirePopRcpts(CSmtpDB& db);
