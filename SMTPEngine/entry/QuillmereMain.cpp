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

#include <libxml/parser.h>
#include <malloc.h>

#include <string>
#include <vector>

// glibc gives a thread that finds the heap arenas busy a new one, up to
// eight per core. The engine's sixty-odd threads (sessions, routing, sending)
// then held about fifty arenas, each keeping the room of its own busiest
// moment: the resident size grew with a load's messages and from one load to
// the next. With eight it stayed flat under a 20,000-message load.
constexpr int kHeapArenas = 8;

int main(int argc, char** argv) {
    // Before any thread starts, so that no thread gets an arena beyond them.
    mallopt(M_ARENA_MAX, kHeapArenas);
    // libxml2 makes its process-wide state on first use; two threads that
    // parse first at once would both make it.
    xmlInitParser();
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
