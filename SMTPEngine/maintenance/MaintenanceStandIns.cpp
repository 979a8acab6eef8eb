/*
 * Hands out one process-wide set, built on the first call; the set's lock is left to the callers.
 */
#include "SMTPEngine/maintenance/MaintenanceStandIns.h"

#include "foundation/log/Log.h"

EhloDelayExemptionSet& EhloDelayExemptions() {
    static EhloDelayExemptionSet set;
    return set;
}
