#pragma once
// Data functions of the black and white lists (table lists), the loader of
// the rule manager's cached lists, and the conflict tests the list editors
// run before adding an entry whose opposite list may hold the same value.
// Database errors are reported (ReportDBException) and give the failure
// result each function names.
#include "database/connection/Records.h"
#include "database/screendata/RuleData.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

// "*@" and the part of the value behind its first "@" ("*@" and the whole
// value when it holds none): the row that matches a whole domain.
std::string DomainWildcard(const std::string& value);

// Reads. Rows in val, ip order.
bool ReadList(CSmtpDB& db, int64_t ownerId, ListType listType, std::vector<ListEntryRecord>& list);
// count receives the size of the whole list (0 on failure).
bool ReadListPage(CSmtpDB& db, ListType listType, int64_t first, int64_t skip, int64_t& count, int64_t ownerId,
                  std::vector<ListEntryRecord>& list);
// True unless the database fails; without a row the record's id reads 0 and
// its other fields stay. The owner is not read.
bool ReadListEntry(CSmtpDB& db, ListEntryRecord& record, int64_t id);
// Looks up the row of the record's type, ip, val and owner; its id (0 when
// none) goes into the record. True when a row exists.
bool FindListEntry(CSmtpDB& db, ListEntryRecord& record);

// Stores the entry under ownerId (the record's own owner field is not used).
// Id 0: a row of the same val, ip, type and owner is updated, else a new one
// inserted and its id stored in the record. A non-zero id changes only a row
// of that owner and list type; false when there is none.
bool WriteListEntry(CSmtpDB& db, ListEntryRecord& record, int64_t ownerId);
// Replaces a whole global list (owner 0) with the values, in their order.
bool WriteList(CSmtpDB& db, const std::vector<std::string>& values, ListType listType);
bool DeleteListEntry(CSmtpDB& db, int64_t id, int64_t ownerId, ListType listType);

// Fills a cache entry: clears its flag, replaces its values (ip for the IP
// lists, "val,ip" for the IP shield pairs, val otherwise) in database order.
// A database error gives false and leaves the entry as it was.
bool ReadListValues(CSmtpDB& db, ListType listType, int64_t ownerId, ListCacheEntry& entry);

// Conflict tests on the entry about to be added (its val and owner id). A
// value matches a row holding the value itself or its domain wildcard. With
// remove set they delete instead the rows holding exactly the value (a
// wildcard row stays).
//
// Test mode: false when a match exists, true when none; remove mode: true.
// A database error gives true.
//   IsListedInTypes:        lists 20, 10 and 0 of any owner.
//   IsListedForDomainUsers: list 10 of the domain (owner), then list 20 of
//                           every user of that domain.
//   IsListedAnyOwner:       list 1.
bool IsListedInTypes(CSmtpDB& db, const ListEntryRecord& entry, bool remove);
bool IsListedForDomainUsers(CSmtpDB& db, const ListEntryRecord& entry, bool remove);
bool IsListedAnyOwner(CSmtpDB& db, const ListEntryRecord& entry, bool remove);
// List 1, or list 11 of the domain (owner): false when a match exists, true
// when none; false on a database error.
bool IsListedGlobalOrOwner(CSmtpDB& db, const ListEntryRecord& entry);

// Answers of the two user-list tests.
enum ListedAnswer : int {
    kNotListed = 0,
    kListed = 1,
    kOwnAddress = 2, // the value is the address of the owning user
};
// List 20 of the user (owner). Remove mode: kNotListed. Database error: kListed.
int IsListedForOwner(CSmtpDB& db, const ListEntryRecord& entry, bool remove);
// List 1, list 11 of the domain, list 21 of the user (owner). Database
// error: kListed.
int IsListedGlobalOrOwners(CSmtpDB& db, const ListEntryRecord& entry, int64_t domainId);
