#include "SMTPEngine/MaintenanceStandIns.h"

#include "foundation/log/Log.h"

void UpdateAllAntivirus() {}
bool MailServerListNeedsRefresh() { return false; }
void RebuildMailServerList(CSmtpDB&) {}
void RotateBatvKeys(CSmtpDB&) {}
void SendOverviewReports(CSmtpDB&) {}

EhloDelayExemptionSet& EhloDelayExemptions() {
    static EhloDelayExemptionSet set;
    return set;
}
