// The slow verdicts, as the session's tests ask for them: the work is the
// verdict checks' (VerdictChecks.h).
#include "screening/SieveQM.h"
#include "screening/VerdictChecks.h"

void CSieveQM::RunSpamCheck() { SpamDaemonCheck(Context(), state_).Run(); }

bool CSieveQM::TestSpam(const SieveTest& test) { return SpamDaemonCheck(Context(), state_).Test(test); }

bool CSieveQM::ClassifyForOutbreak() { return OutbreakCheck(Context(), state_).Classify(); }

void CSieveQM::RunOutbreakClassification() { OutbreakCheck(Context(), state_).Run(); }

bool CSieveQM::TestOutbreak(const SieveTest& test) { return OutbreakCheck(Context(), state_).Test(test); }

int CSieveQM::ScanMessageForViruses() { return VirusCheck(Context(), state_).Scan(); }

void CSieveQM::RunVirusScan() { VirusCheck(Context(), state_).Run(); }

bool CSieveQM::TestVirus(const SieveTest& test) { return VirusCheck(Context(), state_).Test(test); }
