#pragma once
// The installation's private run folder (mode 0700) and what lives in it:
// the lock files of named mutexes, the Active lock and the pid file.
//
// Its place: the setting RunDir of the configuration file when set, else
// "run/" under the installation root. Only its owner (and root) can enter it,
// so no other account can hold our locks or plant a pid for /stop to signal.
#include <optional>
#include <string>

namespace qm {

// RunDir of the configuration file, else installRoot + "run/"; ends in "/".
std::string RunFolderPath(const std::string& installRoot);

// Creates the folder (mode 0700) when missing. Refuses (false, *error set)
// a symbolic link, a non-folder, or a folder of another owner (unless we
// are root); takes group and other access away from our own folder.
bool PrepareRunFolder(const std::string& folder, int* error = nullptr);

// The lock file of a named object: characters other than letters, digits,
// '.', '-' and '_' become '_' ("Global\Quillmere Active" ->
// "Global_Quillmere_Active.lock").
std::string LockFilePath(const std::string& folder, const std::string& name);

// The pid file: "Quillmere.pid" with the running engine's process id.
bool WritePidFile(const std::string& folder, int* error = nullptr);
std::optional<int> ReadPidFile(const std::string& folder);
void RemovePidFile(const std::string& folder);

} // namespace qm
