// The session's sender and recipient resolution and verification: the work
// is the verification checks' (VerifyChecks.h).
#include "screening/SieveQM.h"
#include "screening/VerifyChecks.h"

bool CSieveQM::ResolveSender() { return VerifyChecks(Context(), state_).ResolveSender(); }

void CSieveQM::ResolveRecipient() { VerifyChecks(Context(), state_).ResolveRecipient(); }

bool CSieveQM::VerifySender() { return VerifyChecks(Context(), state_).VerifySender(); }

bool CSieveQM::VerifyRecipient(bool keepSessionFlags) {
    return VerifyChecks(Context(), state_).VerifyRecipient(keepSessionFlags);
}

bool CSieveQM::TestVerify(const SieveTest& test) { return VerifyChecks(Context(), state_).TestVerify(test); }
