#pragma once
// Services the timer and the maintenance passes call whose own components
// have not landed yet. Each one is a no-op here under the name it will have;
// the component that brings it replaces its entry in this file.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CSmtpDB;
class CXmlDocument;

// Overview reports of the web pages.
void SendOverviewReports(CSmtpDB& db);

// Client addresses exempt from the EHLO delay after an SMTP log-on.
struct EhloDelayExemptionSet {
    std::mutex lock;
    std::set<uint32_t> addresses;
};
EhloDelayExemptionSet& EhloDelayExemptions();
