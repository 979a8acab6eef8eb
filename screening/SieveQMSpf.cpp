// The session's SPF and Sender ID evaluation: the work is the SPF check's
// (SpfChecks.h).
#include "screening/SieveQM.h"
#include "screening/SpfChecks.h"

// The client address comes from the session's record; the :: reaches the free function of the same
// name.
bool CSieveQM::ClientInNetwork(uint32_t address, int prefix) const {
    return ::ClientInNetwork(record_.ip, address, prefix);
}

// The SpfCheck is gone once this statement ends, so the returned reference must lead to something
// that outlives it, such as the caller's text, and not to a member.
std::string& CSieveQM::ExpandSpfMacros(const std::string& currentDomain, std::string& text, size_t limit) {
    return SpfCheck(Context(), state_).ExpandSpfMacros(currentDomain, text, limit);
}

bool CSieveQM::RunSpfOrSenderIdCheck() { return SpfCheck(Context(), state_).RunSpfOrSenderIdCheck(); }

bool CSieveQM::CheckHost(const std::string& domain, bool nested) {
    return SpfCheck(Context(), state_).CheckHost(domain, nested);
}

int CSieveQM::EvaluateSpfRecord() { return SpfCheck(Context(), state_).EvaluateSpfRecord(); }

bool CSieveQM::RunSenderIdCheck() { return SpfCheck(Context(), state_).RunSenderIdCheck(); }

bool CSieveQM::TestSenderId(const SieveTest& test) { return SpfCheck(Context(), state_).TestSenderId(test); }
