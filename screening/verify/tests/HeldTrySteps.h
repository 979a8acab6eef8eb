#pragma once
// The tries of one client at one name that the log-on paths' tests replay
// for an account's name and for names that reach none: five wrong
// passwords checked, then the right one refused unchecked while the first
// wait lasts, a wrong one still held a millisecond before it ends and
// checked once it has, and the right one held by the doubled wait. Also
// the failures that hold a target for every client, and the holds that
// addresses taking turns at it meet.
#include "screening/verify/LogonBackoff.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace logontest {

struct HeldTryStep {
    int64_t advanceMs; // the clock moves on this far before the try
    std::string password;
    bool unchecked; // refused while held, without a check
};

inline std::vector<HeldTryStep> HeldTrySteps(const std::string& rightPassword) {
    std::vector<HeldTryStep> steps(5, {0, "guess", false});
    steps.push_back({0, rightPassword, true});
    steps.push_back({999, "guess", true});
    steps.push_back({1, "guess", false});
    steps.push_back({1999, rightPassword, true});
    return steps;
}

// Five wrong passwords from each of three clients use up the target's free
// failures for every client: `fail(c)` tries one from the c-th (0, 1, 2).
template <typename Fail>
void ThreeClientsFail(const Fail& fail) {
    for (int client = 0; client < 3; ++client)
        for (int i = 0; i < 5; ++i) fail(client);
}

// The target held for every client, one new address after another tries
// at the end of each hold, doubling it: the holds they wait out in turn,
// from the first wait up to the longest, and on at it.
inline std::vector<int64_t> TakingTurnsHolds(int rounds = 12) {
    const CLogonBackoff::Policy policy;
    std::vector<int64_t> holds;
    for (int64_t hold = policy.firstWaitMs; int(holds.size()) < rounds; hold = std::min(hold * 2, policy.longestWaitMs))
        holds.push_back(hold);
    return holds;
}

} // namespace logontest
