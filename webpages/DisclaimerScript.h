#pragma once
// The Sieve script of a disclaimer: it names the disclaimer with the
// command "disclaimer" for the mail directions its rule asks for.
#include <string>

// inbound, outbound, internal: the rule's flags; idText: the disclaimer's id.
std::string BuildDisclaimerScript(bool inbound, bool outbound, bool internal, const std::string& idText);
