#pragma once
// Client addresses exempt from the EHLO delay after an SMTP log-on: the SMTP
// sessions add them, a maintenance pass empties the set.
#include <cstdint>
#include <mutex>
#include <set>

struct EhloDelayExemptionSet {
    std::mutex lock;
    std::set<uint32_t> addresses;
};
EhloDelayExemptionSet& EhloDelayExemptions();
