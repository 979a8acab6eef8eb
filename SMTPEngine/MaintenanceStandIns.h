#pragma once
// Services the maintenance passes and the SMTP sessions share.
// SendOverviewReports is a no-op under the name it will have until the
// overview reports land; EhloDelayExemptions is the real set.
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
