// Program entry of QMDBTool.
#include "database/DefaultRows.h"
#include "dbtool/DbTool.h"
#include "foundation/EngineServices.h"
#include "platform/ProcessPaths.h"
#include "screening/SystemRules.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    // The databases it creates get their system rules.
    RegisterSchemaDefaults({&RegenerateSystemRules, &GenerateSpamAssassinRule, &GenerateMessageScoreRule});
    return dbtool::RunDbTool(std::vector<std::string>(argv, argv + argc));
}
