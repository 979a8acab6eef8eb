#pragma once
// The tries of one client at one name that the log-on paths' tests replay
// for an account's name and for names that reach none: five wrong
// passwords checked, then the right one refused unchecked while the first
// wait lasts, a wrong one still held a millisecond before it ends and
// checked once it has, and the right one held by the doubled wait.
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

} // namespace logontest
