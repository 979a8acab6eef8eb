/*
 * Points services_ at the root's own session map and at the system clock; Absent() names the parts
 * left unset, and its list has to match what Services::Missing() reports for a new root.
 */
#include "dbtool/entry/DbToolRoot.h"

#include "services/MaintenanceClock.h"

DbToolRoot::DbToolRoot() {
    services_.sessions = &sessions_;
    services_.clock = &SystemMaintenanceClock();
}

std::vector<std::string> DbToolRoot::Absent() {
    return {"databases",       "texts",         "ruleChanges",     "rules",     "engine",        "webServer",
            "pages",           "xmlRpcPage",    "systemMessages",  "antivirus", "batv",          "quarantineReports",
            "welcomeMessages", "failureNotice", "overviewReports", "spamd",     "uriBlocklists", "outbreakScanner",
            "updates",         "pageTests",     "listImports",     "stopEvent", "systemMail"};
}
