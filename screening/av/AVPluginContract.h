#pragma once
// The contract between the engine and an antivirus plug-in. A plug-in is a
// shared object "Plugins/<folder>/QMAV_*.so" exporting the eleven functions
// below with C linkage; the engine binds them with dlopen and dlsym.
//
// Threads: the engine calls QMAV_ScanFile from many threads at once, and
// QMAV_DoUpdate may run beside those scans. QMAV_Init and QMAV_Uninit run
// alone. A plug-in must be safe under that use.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called by the plug-in with one progress text of an update; the engine logs
// it as data.
typedef void (*QMAV_ProgressCallback)(const char* text);

enum { QMAV_TextSize = 260, QMAV_VirusNameSize = 1024, QMAV_PluginNameSize = 256 };
enum { QMAV_FlagAttemptClean = 1, QMAV_FlagAlways = 16 };

// Passed to QMAV_Init. Fixed layout: text at 0, flags at 260, callback at 264.
struct QMAV_InitBlock {
    char text[QMAV_TextSize];
    uint32_t flags;
    QMAV_ProgressCallback progress;
};

// Scan results: 0 clean, 1 infected (stop), 2 suspicious (name given, go on);
// 3 to 10 are the plug-in's failures, 8 among them "could not scan".
typedef int (*QMAV_ScanFileFn)(const char* path, char* virusName /* QMAV_VirusNameSize */);
typedef int (*QMAV_DoUpdateFn)(void);
typedef int (*QMAV_GetAttemptCleanFn)(void);
typedef int (*QMAV_SetAttemptCleanFn)(int attemptClean);
typedef int (*QMAV_GetSignatureCountFn)(void);
typedef int (*QMAV_ReloadFn)(void);
typedef int (*QMAV_GetTextFn)(char* buffer, int size);                            // name, version, info
typedef int (*QMAV_InitFn)(const char* pluginPath, struct QMAV_InitBlock* block); // 0 success
typedef int (*QMAV_UninitFn)(void);                                               // 0 when no longer initialised

#ifdef __cplusplus
}
static_assert(offsetof(QMAV_InitBlock, flags) == 260);
static_assert(offsetof(QMAV_InitBlock, progress) == 264);
static_assert(sizeof(QMAV_ProgressCallback) == 8);
#endif
