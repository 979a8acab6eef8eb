#pragma once
// CSieveQM: the screening application of one SMTP transaction. The SMTP
// session derives from it: the rules of every stage run against it, and it
// keeps what the screening learns (the message record, the recorder's
// decisions). Until the tests and commands land no script runs, so every
// stage accepts.
#include "database/messages/MessageRecord.h"
#include "foundation/net/EventSocket.h"
#include "screening/ActionRecorder.h"
#include "screening/sieve/SieveInterpreter.h"

#include <cstdint>
#include <string>

class CSmtpDB;

// What a stage's rules decided for the current record.
struct StageOutcome {
    bool rejected = false;
    bool disconnect = false;
    std::string errorText; // the whole reply line, CR LF included
    int64_t scriptId = 0;  // the deciding rule
    int16_t reason = 0;
};

class CSieveQM : public CSieveApp, public CEventSocket {
public:
    CSieveQM() = default;

    // Runs the rules of `stage` (SmtpStage 1 IP .. 6 DATA) from the rule
    // manager against this transaction and answers their decision.
    StageOutcome RunStageRules(CSmtpDB& db, int stage);

    // Until a rule can reject, a test makes a stage decide as it says; an
    // outcome that is not rejected clears the stage again.
    static void ForceStageOutcome(int stage, const StageOutcome& outcome);

protected:
    // A new connection: the screening data as constructed.
    void ResetScreening();
    // A new transaction: the envelope's and the message's results go.
    void ResetTransactionScreening();

    MessageRecord record_;
    CActionRecorder recorder_;
};
