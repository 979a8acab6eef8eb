#pragma once
// Ending the installation's own running programs before their files are
// replaced. Only processes whose program file lies inside the installation
// folder are touched: a name alone never ends every process of that name on
// the machine.
#include "setup/SetupErrors.h"

#include <string>

namespace qmsetup {

// True when programPath (as /proc/<pid>/exe shows it) lies below root.
bool ProgramLiesUnder(const std::string& programPath, const std::string& root);

// Ends (SIGKILL) every process whose program file is named programName
// (compared without regard to case) and lies below the installation folder.
// 1 when every process was looked at; 0 when the process list cannot be read,
// the folder is not a usable installation folder, or a matching process may
// not be ended by this one (the processes after it are then left alone).
// Failures are reported.
int TerminateInstalledProcesses(const SetupErrors& errors, const std::string& programName,
                                const std::string& installDir);

} // namespace qmsetup
