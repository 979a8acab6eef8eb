#pragma once
// The DNS blocklist check of the client address and of the Received headers,
// the URI blocklist check of the hosts the message links to, and the lookup
// kinds that ask for them.
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

#include <cstdint>
#include <string>

struct DnsBlocklistRecord;

class BlocklistCheck : ScreeningCheck {
public:
    BlocklistCheck(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    // Asks the enabled DNS blocklists about the client (true) or the
    // addresses of the Received headers (false).
    void CheckDnsBlocklists(bool clientAddress);
    // Asks the enabled URI blocklists about the hosts the body texts link to.
    void CheckUriBlocklists();
    // lookup "rblip", "rblhdr" and "URIBL".
    bool TestBlocklistLookup(const SieveTest& test);

private:
    // One DNS blocklist query with its log lines: the BlocklistOutcome.
    int QueryDnsBlocklist(uint32_t address, const DnsBlocklistRecord& row);
    void LogBlocklistFailure(const std::string& queryName);
};
