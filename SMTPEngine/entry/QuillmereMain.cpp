// Program entry of Quillmere, and the place where its layers are wired.
#include "SMTPEngine/service/ServiceHost.h"
#include "SMTPEngine/entry/ProgramRoot.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/LogSettings.h"
#include "platform/ProcessPaths.h"
#include "screening/LayerWiring.h"
#include "screening/rules/RulesMgr.h"
#include "screening/av/TScanner.h"
#include "webpages/PageTable.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Everything else builds its paths on the installation root.
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    SetLogProgramBanner(ProgramBanner());
    WireLayersUpToScreening();
    ProgramRoot root(&RegisterAllPages, &RenderThroughXslt);
    // The outbreak rules run only while the scanner can classify; a start or
    // stop makes every stage compile again.
    CRulesMgr& rules = *root.Get().rules;
    rules.SetScannerReadyCheck([] { return CTScanner::Instance().IsReady(); });
    CTScanner::Instance().SetReadinessHook([] { GetRulesMgr().MarkAllStagesDirty(); });
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return QuillmereMain(arguments, root.Get());
}

// The Firebird client library keeps process-wide caches (character-set
// converters, its big-number context) that it never frees: not our leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\n"; }
