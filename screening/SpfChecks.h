#pragma once
// The SPF and Sender ID evaluation: one evaluator for both, which reads a
// domain's policy record term by term and follows include and redirect into
// the target's record. The evaluation fills the context's current SPF state.
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

#include <cstddef>
#include <string>

class SpfCheck : ScreeningCheck {
public:
    SpfCheck(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    // Evaluates the policy of the state's SPF domain for the mode's state
    // (SPF, or Sender ID when senderIdMode is set).
    bool RunSpfOrSenderIdCheck();
    // Fills the current state with the result for `domain`; false only when
    // the client address is unknown (0.0.0.0).
    bool CheckHost(const std::string& domain, bool nested);
    // The result (1 to 7) of the record in the current state.
    int EvaluateSpfRecord();
    // Expands the SPF macros of `text` in place, keeping it within `limit`.
    std::string& ExpandSpfMacros(const std::string& currentDomain, std::string& text, size_t limit);
    // The Sender ID check of the message's responsible sender.
    bool RunSenderIdCheck();
    // senderid, and lookup "spf", each evaluated on first demand.
    bool TestSenderId(const SieveTest& test);
    bool TestLookup(const SieveTest& test);

private:
    enum class TermOutcome { NoMatch, Match, Stop };
    void EndSpfEvaluation(int result, const std::string& error);
    bool CountSpfDnsTerm();
    bool CountSpfVoidLookup();
    bool SpfLookupFailed();
    void QuerySpfAddresses(const std::string& name, int prefix);
    TermOutcome MatchSpfAddresses(const std::string& name, int prefix);
    TermOutcome MatchSpfExists(const std::string& name);
    TermOutcome MatchSpfMx(const std::string& domain, int prefix);
    TermOutcome MatchSpfPtr(const std::string& target);
    // Evaluates `domain`'s record into a fresh state and answers it; the
    // current state and domain are the caller's again afterwards.
    SpfCheckState EvaluateNestedSpf(const std::string& domain);
};
