// Program entry of QMDBTool.
#include "foundation/EngineServices.h"
#include "platform/ProcessPaths.h"

#include <cstdio>

int main() {
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    std::printf("QMDBTool v%s\n", kProgramVersion);
    return 0;
}
