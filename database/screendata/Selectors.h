#pragma once
// Data functions of the key pairs of table selectors: the DKIM selectors of
// the domains and, under domain 0, the BATV keys. Pages show a private key
// only as kHiddenSecret (WriteDkimSelectorXml). Database errors are reported
// (ReportDBException) and give false.
#include "database/connection/Records.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

// A domain's selectors by name, from A to Z or, with ascending false, Z to A.
bool GetSelectorsForDomin(CSmtpDB& db, std::vector<DkimSelectorRecord>& list, int64_t domainId, bool ascending);
// The selector of that name of the domain of that name; false when none.
bool ReadSelectorByName(CSmtpDB& db, DkimSelectorRecord& record, const std::string& selector,
                        const std::string& domainName);
// True when the domain has a selector of that name.
bool FindSelectorId(CSmtpDB& db, const std::string& selector, int64_t domainId);
// Id 0 inserts (the new id is not stored in the record), otherwise updates.
// A private key equal to kHiddenSecret (a form posting the placeholder
// back) keeps the stored key.
bool WriteSelector(CSmtpDB& db, const DkimSelectorRecord& record);
bool DeleteSelectorByName(CSmtpDB& db, const std::string& selector, int64_t domainId);
// Deletes a BATV key (a domain-0 row) only; true also when nothing matched.
bool DeleteSelector(CSmtpDB& db, int64_t id);
