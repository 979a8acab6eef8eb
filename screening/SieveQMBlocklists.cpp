// The session's DNS and URI blocklist checks: the work is the blocklist
// checks' (BlocklistChecks.h).
#include "screening/BlocklistChecks.h"
#include "screening/SieveQM.h"

void CSieveQM::CheckDnsBlocklists(bool clientAddress) {
    BlocklistCheck(Context(), state_).CheckDnsBlocklists(clientAddress);
}

void CSieveQM::CheckUriBlocklists() { BlocklistCheck(Context(), state_).CheckUriBlocklists(); }

bool CSieveQM::TestBlocklistLookup(const SieveTest& test) {
    return BlocklistCheck(Context(), state_).TestBlocklistLookup(test);
}
