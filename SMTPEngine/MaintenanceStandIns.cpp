#include "SMTPEngine/MaintenanceStandIns.h"

#include "foundation/log/Log.h"

void UpdateAllAntivirus() {}
bool MailServerListNeedsRefresh() { return false; }
void RebuildMailServerList(CSmtpDB&) {}
void RotateBatvKeys(CSmtpDB&) {}
void SendOverviewReports(CSmtpDB&) {}
void SendQuarantineReports(CSmtpDB&, int) {}

bool QueueSystemMessage(CSmtpDB&, const std::string& recipient, const std::string& templateName, const CXmlDocument&,
                        std::string& subject) {
    // Nothing is queued until the messages can be built; the line shows who
    // would have been told what.
    LogLine("System message " + templateName + " for " + recipient + " not built: no message builder", LogSystem);
    subject = templateName;
    return true;
}

std::string GetServerURL(CSmtpDB&) { return {}; }

EhloDelayExemptionSet& EhloDelayExemptions() {
    static EhloDelayExemptionSet set;
    return set;
}
