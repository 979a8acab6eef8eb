// Program entry of Quillmere.
#include "foundation/EngineServices.h"
#include "foundation/LogSettings.h"
#include "platform/ProcessPaths.h"

#include <cstdio>

int main() {
    // Everything else builds its paths on the installation root.
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    SetLogProgramBanner(ProgramBanner());
    std::printf("%s\n", ProgramBanner().c_str());
    return 0;
}
