#pragma once
// The system's message for an error code, as the logs show it: "Connection
// timed out (10060)". Codes are errno values or the Winsock numbers the
// socket layer reports (platform/WinsockErrors.h).
#include <string>

namespace qm {

// The errno value behind a Winsock number; other codes unchanged.
int ErrnoFromWinsockError(int code);

// "<message> (<code>)"; empty when the system has no message for the code.
std::string FormatSystemError(int code);

} // namespace qm
