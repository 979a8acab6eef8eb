#include "SMTPEngine/MaintenanceStandIns.h"

#include "foundation/log/Log.h"
#include "screening/SpamDConfig.h"

std::vector<std::string> ExpireWebSessions() { return {}; }
void UpdateAllAntivirus() {}
bool MailServerListNeedsRefresh() { return false; }
void RebuildMailServerList(CSmtpDB&) {}
void RotateBatvKeys(CSmtpDB&) {}
void SignalSpamDaemonUpdate() { CSpamDConfig::Instance().UpdateNowEvent().Set(); }
void SignalSpamDaemonLearning() { CSpamDConfig::Instance().LearnNowEvent().Set(); }
void SendOverviewReports(CSmtpDB&) {}

EhloDelayExemptionSet& EhloDelayExemptions() {
    static EhloDelayExemptionSet set;
    return set;
}
