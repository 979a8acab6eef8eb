// Exported C functions of the installer library.
#include "foundation/EngineServices.h"

extern "C" __attribute__((visibility("default"))) const char* QMSetupVersion() {
    return kProgramVersion;
}
