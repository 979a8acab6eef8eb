// The session's VBR check: the work is the signature checks'
// (SignatureChecks.h).
#include "screening/SieveQM.h"
#include "screening/SignatureChecks.h"

void CSieveQM::CheckVbr(const std::string& trustedCertifiers) {
    SignatureCheck(Context(), state_).CheckVbr(trustedCertifiers);
}

void CSieveQM::CheckVbrInfo(const std::string& trustedCertifiers, const std::string& headerValue) {
    SignatureCheck(Context(), state_).CheckVbrInfo(trustedCertifiers, headerValue);
}

bool CSieveQM::TestVbr(const SieveTest& test) { return SignatureCheck(Context(), state_).TestVbr(test); }
