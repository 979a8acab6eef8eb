#include "SMTPEngine/service/VirusScanCheck.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "foundation/log/Log.h"
#include "screening/av/AVPlugin.h"

#include <string>

namespace {

constexpr int kAntiVirusEditor = 19;
// The plug-in list's answers for a clean file: clean, and clean for the
// first plug-in with a name copied from another.
constexpr int kScanClean = 0;
constexpr int kScanCleanNamed = 2;
constexpr int kNoPluginLoaded = 4;

// The switch that lets mail through unscanned: the rule row that the Rules
// page and the settings of VirusScanning write (README.md, "Trying it").
constexpr const char* kRuleSwitch = "update filters set enabled=0 where editor=19";

bool AntiVirusRuleOn(CSmtpDB& db) {
    try {
        fb::Transaction tr(*db.Handle(), fb::Transaction::Access::ReadOnly);
        tr.Start();
        fb::Statement st(*db.Handle(), tr);
        st.Prepare("select count(*) from filters where editor=? and enabled<>0");
        st.Set(1, static_cast<int16_t>(kAntiVirusEditor));
        st.Execute();
        return st.Fetch() && st.GetInt64(1) > 0;
    } catch (const fb::Exception&) {
        // Unknown: the scan result alone decides.
        return true;
    }
}

} // namespace

std::string VirusScanWarning(bool antiVirusRuleOn, int scanResult) {
    if (!antiVirusRuleOn || scanResult == kScanClean || scanResult == kScanCleanNamed) return {};
    const std::string reason = scanResult == kNoPluginLoaded
                                   ? "no antivirus plug-in is loaded"
                                   : "the antivirus plug-in cannot scan (clamd not running, or without signatures)";
    return "Virus scanning does not work: " + reason +
           ". The Anti-Virus rule holds back every message until it does; to let mail through unscanned, switch "
           "that rule off on the Rules page (Security in the menu), or with \"" +
           kRuleSwitch + "\" and a hang-up (SIGHUP).";
}

void LogWhenVirusScanningCannotWork(CSmtpDB& db) {
    const bool ruleOn = AntiVirusRuleOn(db);
    if (!ruleOn) return;
    const std::string warning = VirusScanWarning(ruleOn, CAVPluginList::Instance().ProbeScan());
    if (!warning.empty()) LogLine(warning, LogSystem);
}
