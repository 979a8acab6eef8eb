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
// Quarantine reports: mode 0 hourly, 1 nightly.
void SendQuarantineReports(CSmtpDB& db, int mode);
// System-generated messages: builds the message from the template and the
// document for the recipient and queues it; false when the template does
// not render. The subject built comes back in `subject`.
bool QueueSystemMessage(CSmtpDB& db, const std::string& recipient, const std::string& templateName,
                        const CXmlDocument& document, std::string& subject);
// The web interface's address for links in mails.
std::string GetServerURL(CSmtpDB& db);

// Client addresses exempt from the EHLO delay after an SMTP log-on.
struct EhloDelayExemptionSet {
    std::mutex lock;
    std::set<uint32_t> addresses;
};
EhloDelayExemptionSet& EhloDelayExemptions();
