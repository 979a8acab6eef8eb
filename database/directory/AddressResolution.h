#pragma once
// The split of a session's sender or recipient address into mailbox and
// domain, with the look-up of the domain among the system's domains.
#include "database/connection/Records.h"

#include <cstdint>
#include <string>

class CSmtpDB;

// Splits the address at its last "@": the mailbox gets the text before it
// (when there is any), the domain name the text after it (when there is
// any); a non-empty domain name is looked up by name or alias into the
// record and `found` says whether it is one of the system's domains.
// An address without "@" is a mailbox of the given domain: it gets "@" and
// that domain's name appended and counts as found. Outputs not named above
// keep their values.
void ResolveAddressDomain(std::string& mailbox, std::string& address, CSmtpDB& db, int64_t domainId,
                          std::string& domainName, bool& found, DomainRecord& record);
