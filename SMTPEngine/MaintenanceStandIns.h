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

// Antivirus plug-ins: the signature update of every plug-in.
void UpdateAllAntivirus();
// Domain mail-server address list: due for a rebuild, and the rebuild.
bool MailServerListNeedsRefresh();
void RebuildMailServerList(CSmtpDB& db);
// BATV: new keys when the current ones are old enough.
void RotateBatvKeys(CSmtpDB& db);
// Overview reports of the web pages.
void SendOverviewReports(CSmtpDB& db);

// Client addresses exempt from the EHLO delay after an SMTP log-on.
struct EhloDelayExemptionSet {
    std::mutex lock;
    std::set<uint32_t> addresses;
};
EhloDelayExemptionSet& EhloDelayExemptions();
