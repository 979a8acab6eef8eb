// Program entry of Quillmere, and the place where its layers are wired.
#include "SMTPEngine/ServiceHost.h"
#include "SMTPEngine/SystemMessage.h"
#include "SMTPEngine/WebServerHook.h"
#include "database/backup/BurpDatabase.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/LogSettings.h"
#include "platform/ProcessPaths.h"
#include "screening/LayerWiring.h"
#include "screening/RulesMgr.h"
#include "screening/TScanner.h"
#include "web/SessionMap.h"
#include "web/WebServer.h"
#include "web/XSLTranslator.h"
#include "webpages/PageTable.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Everything else builds its paths on the installation root.
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    SetLogProgramBanner(ProgramBanner());
    WireLayersUpToScreening();
    SetPageTableFiller(&RegisterAllPages);
    SetWebServer(std::make_unique<CWebServer>());
    // The outbreak rules run only while the scanner can classify; a start or
    // stop makes every stage compile again.
    GetRulesMgr().SetScannerReadyCheck([] { return CTScanner::Instance().IsReady(); });
    CTScanner::Instance().SetReadinessHook([] { GetRulesMgr().MarkAllStagesDirty(); });
    // A restored database knows none of the log-ons: the sessions go, the
    // copy the web server's stop left for its next start included.
    SetWebSessionsRemover([] {
        CSessionMap::Instance().RemoveAll();
        ::unlink(CSessionMap::DefaultPath().c_str());
    });
    SetTemplateRenderer([](const std::string& path, const std::string& language, const std::string& xml,
                           std::string& out) { CXSLTranslator().Transform(path, language, xml, out); });
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return QuillmereMain(arguments);
}

// The Firebird client library keeps process-wide caches (character-set
// converters, its big-number context) that it never frees: not our leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\n"; }
