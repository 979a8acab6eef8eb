#include "SMTPEngine/service/VirusScanCheck.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "platform/UniqueFd.h"
#include "screening/av/AVPlugin.h"

#include <stdlib.h>
#include <unistd.h>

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

// What the plug-ins answer for a small clean text; the file is the
// gateway's own and gone at once.
int ProbeScan() {
    char path[] = "/tmp/qm-scancheck-XXXXXX";
    qm::UniqueFd fd(mkstemp(path));
    if (!fd) return -1;
    static const char kText[] = "Quillmere start-up scan check.\n";
    const bool written = write(fd.get(), kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    fd.reset(); // closed before the plug-ins open it
    int result = -1;
    if (written) {
        std::string virusName;
        CSessionLog probeLog;
        result = CAVPluginList::Instance().ScanFile(virusName, probeLog, path);
    }
    unlink(path);
    return result;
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
    const std::string warning = VirusScanWarning(ruleOn, ProbeScan());
    if (!warning.empty()) LogLine(warning, LogSystem);
}
