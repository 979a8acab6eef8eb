#pragma once
// What the engine needs of systemd: its notification socket, the unit file
// of the service, and systemctl for the start verb. Nothing here depends on
// systemd's library; the notification protocol is one datagram per state.
#include <string>
#include <vector>

namespace qm {

// True when the process was started by the service manager ($NOTIFY_SOCKET).
bool StartedByServiceManager();
// Sends one state datagram ("READY=1", "STOPPING=1\nEXTEND_TIMEOUT_USEC=...")
// to $NOTIFY_SOCKET; false when there is none or the send failed.
bool NotifyServiceManager(const std::string& state);

// Runs systemctl with fixed arguments (no shell); its exit code, or -1 when
// it could not be run. QM_SYSTEMCTL names another program (tests).
int RunSystemctl(const std::vector<std::string>& arguments);
// True when systemd manages this machine (/run/systemd/system exists).
bool SystemdRuns();

// The owner of a path: user name and id; false when it cannot be read.
bool PathOwner(const std::string& path, std::string& userName, unsigned& userId);

// Sleeps on the calling thread (the /stop verb's poll, never the engine).
void SleepMilliseconds(unsigned milliseconds);

} // namespace qm

namespace qm {
// Starts the program without arguments in a session of its own and does not
// wait for it; false when it could not be started.
bool SpawnDetached(const std::string& program);
} // namespace qm
