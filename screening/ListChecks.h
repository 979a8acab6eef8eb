#pragma once
// Who the client and the sender are: the white and black lists, the kind of
// client address and call-back verification.
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

#include <string>

class ListChecks : ScreeningCheck {
public:
    ListChecks(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    // whitelisted/exempt (black false) and blacklisted/blocklist (true):
    // each list consulted at most once per transaction.
    bool RunListTest(const SieveTest& test, bool black);
    bool TestIp(const SieveTest& test);
    bool TestCallback(const SieveTest& test);

    // The bare address of the message's From (or Sender) header.
    static std::string FromAddress(const ScreeningState& state);
};
