// The session's DNS answers and its PTR, HELO and MAIL lookups: the work is
// the DNS checks' (DnsChecks.h).
#include "screening/DnsChecks.h"
#include "screening/SieveQM.h"
#include "screening/SpfChecks.h"

#include <strings.h>

void CSieveQM::OnDnsResult(DnsCompletion& completion) { DnsAnswers(Context(), state_).Take(completion); }

bool CSieveQM::LookupPtr() { return DnsLookups(Context(), state_).LookupPtr(); }

bool CSieveQM::LookupHelo() { return DnsLookups(Context(), state_).LookupHelo(); }

bool CSieveQM::LookupMail() { return DnsLookups(Context(), state_).LookupMail(); }

bool CSieveQM::TestLookup(const SieveTest& test) {
    if (test.arg1.empty()) return false;
    if (DnsLookups::IsLookupKind(test.arg1)) return DnsLookups(Context(), state_).Test(test);
    if (::strcasecmp(test.arg1.front().c_str(), "spf") == 0) return SpfCheck(Context(), state_).TestLookup(test);
    // "rblip", "rblhdr" and "URIBL"; any other kind is false.
    return TestBlocklistLookup(test);
}
