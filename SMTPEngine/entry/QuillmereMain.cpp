// Program entry of Quillmere, and the place where its layers are wired.
#include "foundation/config/EngineServices.h"
#include "foundation/log/LogSettings.h"
#include "platform/ProcessPaths.h"
#include "screening/LayerWiring.h"

#include <cstdio>

int main() {
    // Everything else builds its paths on the installation root.
    SetInstallRoot(InstallRootOf(qm::ExecutablePath()));
    SetLogProgramBanner(ProgramBanner());
    WireLayersUpToScreening();
    std::printf("%s\n", ProgramBanner().c_str());
    return 0;
}
