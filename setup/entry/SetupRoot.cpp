/*
 * Supplies the one service this library's root sets, the clock that PostInstallSurvey reads, and
 * lists by name the services it goes without.
 */
#include "setup/entry/SetupRoot.h"

#include "services/MaintenanceClock.h"

SetupRoot::SetupRoot() { services_.clock = &SystemMaintenanceClock(); }

// A service that the constructor starts to set must leave this list, as "clock" is not in it.
std::vector<std::string> SetupRoot::Absent() {
    return {"databases",         "texts",           "ruleChanges",   "rules",           "engine",    "webServer",
            "sessions",          "pages",           "xmlRpcPage",    "systemMessages",  "antivirus", "batv",
            "quarantineReports", "welcomeMessages", "failureNotice", "overviewReports", "spamd",     "uriBlocklists",
            "outbreakScanner",   "updates",         "pageTests",     "listImports",     "stopEvent", "systemMail"};
}
