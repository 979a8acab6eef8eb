#pragma once
// The program's command line and service host: the verbs /install, /remove,
// /start and /stop, and the run itself, as a systemd service (Type=notify)
// or as an ordinary process in the foreground.
#include <string>
#include <vector>

struct Services;

// The unit file's name and its folder (setting SystemdUnitDir of the
// configuration file, default /etc/systemd/system).
inline constexpr const char* kServiceUnitName = "quillmere.service";
std::string ServiceUnitPath();

// The text of the unit for the program at `programPath`, run as `user`;
// empty when the path cannot be written into a unit safely.
std::string ServiceUnitText(const std::string& programPath, const std::string& user, const std::string& configPath);

// Each answers whether it did its work; on failure it has written one line
// to stderr saying why.
bool InstallService();
bool RemoveService();
bool StartService();
bool StopService();

// RunAsService as the run uses it: missing or non-zero is 1. Written back.
int SettleRunAsService();

// The program: `arguments` without the program name; the engine runs over
// `services`. Answers the exit code.
int QuillmereMain(const std::vector<std::string>& arguments, Services& services);
