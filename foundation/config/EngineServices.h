#pragma once
// Process-wide values and objects of the engine that the foundation and the
// other subsystems rely on: the installation root, the program banner, the
// names of the engine's named objects and its shutdown event.
#include "platform/Event.h"

#include <string>

inline constexpr const char* kProgramVersion = "1.0.0";

// Names of the engine's named objects; on Linux they name lock files in the
// run folder (the mutex and Active) or stand for signals (Shutdown: SIGTERM
// or SIGINT, ReInitialize: SIGHUP).
inline constexpr const char* kEngineMutexName = "Global\\Tarnwick Quillmere Mutex";
inline constexpr const char* kActiveEventName = "Global\\Quillmere Active";
inline constexpr const char* kShutdownEventName = "Global\\Quillmere Shutdown";
inline constexpr const char* kReInitializeEventName = "Global\\Quillmere ReInitialize";

// The folder above the one that holds the program file, ending in "/". Set by
// the program entry before anything else runs; empty until then.
std::string InstallRoot();
void SetInstallRoot(const std::string& root); // a missing final "/" is added
// The installation root of a program file path: "/opt/q/App/Quillmere" gives "/opt/q/".
std::string InstallRootOf(const std::string& programPath);

// "Quillmere v1.0.0".
std::string ProgramBanner();

// The engine's manual-reset shutdown and re-initialise events, created on
// first use and living as long as the process.
qm::Event& ShutdownEvent();
qm::Event& ReInitializeEvent();

// The private run folder of this installation (see platform/RunFolder.h).
std::string EngineRunFolder();
