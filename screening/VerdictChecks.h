#pragma once
// The slow verdicts: the spam daemon, the outbreak classification and the
// antivirus plug-ins. Each runs once per transaction, when a rule first asks,
// and keeps its result in the screening state.
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct MessageRecord;

class SpamDaemonCheck : ScreeningCheck {
public:
    SpamDaemonCheck(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    void Run();
    // spamtest: the verdict, "error", or the score against the key.
    bool Test(const SieveTest& test);

    // The message file as the daemon gets it: the gateway's own result
    // headers removed, a Return-Path and a Received line put in front.
    // Nothing when the file is missing or not below `sizeLimit` bytes;
    // `length` is the file's size, then the text's.
    static std::optional<std::string> PrepareMessage(const MessageRecord& record, const ScreeningState& state,
                                                     int64_t sizeLimit, size_t& length);
};

class OutbreakCheck : ScreeningCheck {
public:
    OutbreakCheck(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    void Run();
    // Asks the classifier; false when it could not classify the message.
    bool Classify();
    // OutbreakProtection: the words against the classification.
    bool Test(const SieveTest& test);
};

class VirusCheck : ScreeningCheck {
public:
    VirusCheck(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    void Run();
    // The plug-ins' result for the message file; a virus found names it.
    int Scan();
    // virustest: the verdict, "error", or the value against the key.
    bool Test(const SieveTest& test);
};
