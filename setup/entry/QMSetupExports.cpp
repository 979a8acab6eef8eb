// Exported C functions of the installer library.
#include "database/DefaultRows.h"
#include "foundation/EngineServices.h"
#include "screening/SystemRules.h"

// Runs when the installer loads the library: the databases it creates get
// their system rules.
__attribute__((constructor)) static void RegisterDatabaseDefaults() {
    RegisterSchemaDefaults({&RegenerateSystemRules, &GenerateSpamAssassinRule, &GenerateMessageScoreRule});
}

extern "C" __attribute__((visibility("default"))) const char* QMSetupVersion() {
    return kProgramVersion;
}
