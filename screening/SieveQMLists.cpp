// The session's white-list, black-list, IP and call-back tests (the work is
// the list checks', ListChecks.h) and the hooks around each script of a run.
#include "screening/ListChecks.h"
#include "screening/SieveQM.h"

// The flag picks the list: false asks the white list, true the black list, through the same
// routine.
bool CSieveQM::TestWhitelisted(const SieveTest& test) { return ListChecks(Context(), state_).RunListTest(test, false); }

bool CSieveQM::TestBlacklisted(const SieveTest& test) { return ListChecks(Context(), state_).RunListTest(test, true); }

bool CSieveQM::TestIp(const SieveTest& test) { return ListChecks(Context(), state_).TestIp(test); }

bool CSieveQM::TestCallback(const SieveTest& test) { return ListChecks(Context(), state_).TestCallback(test); }

std::string CSieveQM::FromAddress() const { return ListChecks::FromAddress(state_); }

// The leading :: calls the free function; without it this method would call itself.
bool CSieveQM::IsPublicAddress(uint32_t address) { return ::IsPublicAddress(address); }

bool CSieveQM::BeginScript(const SieveScriptEntry& entry) {
    // When the recorder refuses the rule, nothing is logged and no timing starts.
    if (!recorder_.BeginRule(entry)) return false;
    CStr text;
    text.FormatResource(1048, entry.record.name.c_str());
    Log(text.c_str(), CSessionLog::Note, 2);
    // EndScript measures from this point, so the two calls have to come in pairs.
    scriptStart_ = std::chrono::steady_clock::now();
    runningScript_ = entry.record.name;
    return true;
}

bool CSieveQM::EndScript(const SieveScriptEntry& entry) {
    recorder_.NoteDecidingRule(entry.record.id);
    // The steady clock is used because a change of system time must not distort the script's
    // duration.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - scriptStart_;
    CStr text;
    text.FormatResource(1046, entry.record.name.c_str(), elapsed.count());
    Log(text.c_str(), CSessionLog::Note, 1);
    return true;
}

void CSieveQM::SetRecipientScope(bool senderDomain) {
    // The old value is read before it is overwritten: switching the scope off is logged only if it
    // was on, and a repeated off stays silent.
    const bool before = senderScope_;
    senderScope_ = senderDomain;
    CStr text;
    if (senderDomain) {
        text.FormatResource(1078, state_.envelope.senderDomain.c_str());
    } else if (before) {
        text.FormatResource(1077);
    } else {
        return;
    }
    Log(text.c_str(), CSessionLog::Note, 2);
}
