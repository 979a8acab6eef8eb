#pragma once
// The start-up check of virus scanning: when the Anti-Virus rule is on but no
// plug-in can scan (none loaded, or clamd down for want of signatures), every
// message is held back by that rule. The System log then says so in one line
// that names the switch letting mail through unscanned.
#include <string>

class CSmtpDB;

// The line the System log gets; empty when scanning works or the rule is off.
// `scanResult` is what the plug-in list answered for a clean probe file.
std::string VirusScanWarning(bool antiVirusRuleOn, int scanResult);

// Scans a clean probe through the loaded plug-ins and logs VirusScanWarning.
void LogWhenVirusScanningCannotWork(CSmtpDB& db);
