/*
 * Keeps one process-wide exemption set, built on the first call.
 */
#include "SMTPEngine/MaintenanceStandIns.h"

#include "foundation/log/Log.h"

void SendOverviewReports(CSmtpDB&) {}

EhloDelayExemptionSet& EhloDelayExemptions() {
    static EhloDelayExemptionSet set;
    return set;
}
