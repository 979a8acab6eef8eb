// Program entry of QMDBTool, and the place where its layers are wired.
#include "dbtool/DbTool.h"
#include "dbtool/entry/DbToolRoot.h"
#include "foundation/config/EngineServices.h"
#include "platform/ProcessPaths.h"
#include "screening/LayerWiring.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    WireLayersUpToScreening();
    DbToolRoot root;
    return dbtool::RunDbTool(std::vector<std::string>(argv, argv + argc), root.Get());
}
