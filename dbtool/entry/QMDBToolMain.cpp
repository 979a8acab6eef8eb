// Program entry of QMDBTool.
#include "dbtool/DbTool.h"
#include "foundation/EngineServices.h"
#include "platform/ProcessPaths.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    return dbtool::RunDbTool(std::vector<std::string>(argv, argv + argc));
}
