// The session's body and attach tests: the work is the content checks'
// (ContentChecks.h).
#include "screening/ContentChecks.h"
#include "screening/SieveQM.h"

// Forwards the body, attachment and archive tests of the rules to the content checks. Each call
// builds a ContentChecks over the session's context and state_, passes its arguments on unchanged
// and drops the object on return. Whatever one test leaves for the next must therefore be kept in
// state_ or behind the context, not in the checker's own members.
bool CSieveQM::TestAttach(const SieveTest& test) { return ContentChecks(Context(), state_).TestAttach(test); }

bool CSieveQM::TestBody(const SieveTest& test) { return ContentChecks(Context(), state_).TestBody(test); }

bool CSieveQM::MatchBodyParts(const SieveTest& test, const SieveStringList& contentTypes) {
    return ContentChecks(Context(), state_).MatchBodyParts(test, contentTypes);
}

bool CSieveQM::MatchBodyText(const std::string& label, const std::string& text, const SieveTest& test) {
    return ContentChecks(Context(), state_).MatchBodyText(label, text, test);
}

bool CSieveQM::MatchAttachmentTexts(const SieveTest& test) {
    return ContentChecks(Context(), state_).MatchAttachmentTexts(test);
}

bool CSieveQM::EvaluateItemText(const SieveTest& test, bool pdf) {
    return ContentChecks(Context(), state_).EvaluateItemText(test, pdf);
}

void CSieveQM::ExpandZipArchive(const std::string* data, const SieveTest& test) {
    ContentChecks(Context(), state_).ExpandZipArchive(data, test);
}

void CSieveQM::ExpandRarArchive(const SieveTest& test) { ContentChecks(Context(), state_).ExpandRarArchive(test); }
