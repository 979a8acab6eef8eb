#pragma once
// The log-on check the controller runs for a caller without a session. The
// log-on page registers the real one; without one every log-on fails.
// On success it fills the request's user-session copy and answers 0.
class CISAPIData;

using LogonCheck = int (*)(CISAPIData& request);
void SetLogonCheck(LogonCheck check);
int RunLogonCheck(CISAPIData& request);
