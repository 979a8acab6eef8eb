#pragma once
// Sender and recipient resolution and verification: the user cache, the
// domain's verification sources, the learning addresses, and the rows that
// verification creates. Verification reads users, domains and sources
// through the context's screening database.
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

class VerifyChecks : ScreeningCheck {
public:
    VerifyChecks(ScreeningContext& context, ScreeningState& state)
        : ScreeningCheck(context, state) {}

    bool ResolveSender();
    void ResolveRecipient();
    bool VerifySender();
    // keepSessionFlags (VRFY): the verified and local bits stay as they are.
    bool VerifyRecipient(bool keepSessionFlags);
    // verify "from", "to", "fromdomain", "todomain", "fail_from", "fail_to"
    // and "internal", each side verified on first demand.
    bool TestVerify(const SieveTest& test);

private:
    struct VerifiedAddress;
    bool VerifyAddress(VerifiedAddress& side, bool keepSessionFlags);
    enum { kNotLearning, kLearningRefused, kLearningAccepted };
    int CheckLearningAddress(VerifiedAddress& side);
    void LogVerifyText(int level, int textId, ...);
};
