#pragma once
// The ordered links of mail servers and verification sources to domains
// (domainmailservers, domainauthservers) share their rules: a new link goes
// after the domain's last one, a re-saved link keeps its place, and domain 0
// holds the default-server / global-source links.
#include "database/fb/FbStatement.h"

#include <cstdint>
#include <string>
#include <vector>

struct LinkTable {
    const char* table;  // domainmailservers or domainauthservers
    const char* column; // mailserverid or authid
};
inline constexpr LinkTable kMailServerLinks{"domainmailservers", "mailserverid"};
inline constexpr LinkTable kAuthServerLinks{"domainauthservers", "authid"};

// The preference after the domain's last link (10 when it has none).
int16_t NextLinkPreference(fb::Statement& st, const LinkTable& t, int64_t domainId);
// Creates or removes the item's domain-0 link after the flag, without a second link.
void WriteDefaultLink(fb::Statement& st, const LinkTable& t, int64_t itemId, bool isDefault, bool linked);
// Replaces the item's domain links (not its domain-0 link), keeping old places.
void WriteItemDomains(fb::Statement& st, const LinkTable& t, int64_t itemId, const std::vector<int64_t>& domainIds);
// Replaces all links of a domain: position i gets preference 10 * i; ids <= 0 skipped.
void WriteDomainItems(fb::Statement& st, const LinkTable& t, int64_t domainId, const std::vector<int64_t>& ids);
// Adds one link at the end of the domain's order unless it exists; false when it existed.
bool AddLink(fb::Statement& st, const LinkTable& t, int64_t domainId, int64_t itemId);

class CSmtpDB;

// The link writes above on a call of their own, committed; a database error
// is reported on the connection and answers false.
bool WriteItemDomainsCommitted(CSmtpDB& db, const LinkTable& t, int64_t itemId, const std::vector<int64_t>& domainIds);
bool WriteDomainItemsCommitted(CSmtpDB& db, const LinkTable& t, int64_t domainId, const std::vector<int64_t>& ids);
// True also when the link existed already (nothing to commit then).
bool AddLinkCommitted(CSmtpDB& db, const LinkTable& t, int64_t domainId, int64_t itemId);
bool DeleteLinkCommitted(CSmtpDB& db, const LinkTable& t, int64_t domainId, int64_t itemId);
