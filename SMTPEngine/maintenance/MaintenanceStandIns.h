#pragma once
// Services the maintenance passes and the SMTP sessions share.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CSmtpDB;
class CXmlDocument;

// Client addresses exempt from the EHLO delay after an SMTP log-on.
struct EhloDelayExemptionSet {
    std::mutex lock;
    std::set<uint32_t> addresses;
};
EhloDelayExemptionSet& EhloDelayExemptions();
