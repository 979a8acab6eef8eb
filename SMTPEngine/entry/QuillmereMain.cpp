// Program entry of Quillmere.
#include "database/DefaultRows.h"
#include "database/SmtpDB.h"
#include "foundation/EngineServices.h"
#include "foundation/LogSettings.h"
#include "platform/ProcessPaths.h"
#include "screening/SystemRules.h"

#include <cstdio>

int main() {
    // Everything else builds its paths on the installation root.
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    SetLogProgramBanner(ProgramBanner());
    // New databases get their system rules; the upgrade regenerates them.
    RegisterSchemaDefaults({&RegenerateSystemRules, &GenerateSpamAssassinRule, &GenerateMessageScoreRule});
    // Every worker thread opens its own database connection.
    RegisterDatabaseForThreads();
    std::printf("%s\n", ProgramBanner().c_str());
    return 0;
}
