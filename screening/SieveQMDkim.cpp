// The session's DomainKeys, DKIM and VBR checks: the work is the signature
// checks' (SignatureChecks.h).
#include "screening/SieveQM.h"
#include "screening/SignatureChecks.h"

// Each method builds a SignatureCheck for one call, so whatever a later test reads, such as the
// evaluated bits, has to be kept in state_.
void CSieveQM::RunDomainKeysCheck() { SignatureCheck(Context(), state_).RunDomainKeysCheck(); }

bool CSieveQM::VerifyDomainKeys(const std::string& senderDomain) {
    return SignatureCheck(Context(), state_).VerifyDomainKeys(senderDomain);
}

// The returned code is 0 for a good signature; the same call also fills the result text in state_.
int CSieveQM::VerifyDkWithLibrary() { return SignatureCheck(Context(), state_).VerifyDkWithLibrary(); }

void CSieveQM::RunDkimCheck() { SignatureCheck(Context(), state_).RunDkimCheck(); }

bool CSieveQM::TestDomainKeys(const SieveTest& test) { return SignatureCheck(Context(), state_).TestDomainKeys(test); }

bool CSieveQM::TestDkim(const SieveTest& test) { return SignatureCheck(Context(), state_).TestDkim(test); }
