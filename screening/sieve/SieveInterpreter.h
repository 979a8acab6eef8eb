#pragma once
// Runs a parsed script against an application. The interpreter knows only the
// control structure (if, elsif, else, stop, allof, anyof, not, true, false);
// every other test and command goes to the application. A run keeps its own
// stop flag and condition values, so any number of threads may run one tree.
#include "screening/sieve/SieveTree.h"

#include <cstddef>

struct SieveScriptEntry;

class CSieveApp {
public:
    virtual ~CSieveApp() = default;
    // False skips the script; EndScript is then not called.
    virtual bool BeginScript(const SieveScriptEntry& entry);
    virtual bool EndScript(const SieveScriptEntry& entry);
    virtual bool EvaluateTest(const SieveTest& test);
    virtual bool ExecuteCommand(const SieveCommand& command);
    virtual void SetRecipientScope(bool senderDomain);
};

// BeginScript, the script, EndScript. A script whose parse did not complete
// is never run: the application hears nothing of it.
void RunSieveScript(const SieveScriptEntry& entry, CSieveApp& app);
// The same for a bare root block (no BeginScript or EndScript).
void RunSieveBlock(const SieveBlock& root, CSieveApp& app);

// The one matching routine of the string-comparing tests. key is the string
// of the script, value (valueLength bytes) the text of the message or session.
bool SieveMatch(int matchType, std::size_t valueLength, int comparator, int relation, const char* key,
                const char* value);
bool SieveMatchString(const char* value, const char* key, int comparator, int matchType, int relation);

// A match of the pattern anywhere in the value. Sender-controlled values meet
// match limits (a runaway match is no match) and invalid UTF-8 does not
// disable the match. A pattern that does not compile matches only a value
// equal to it, byte for byte.
bool SieveRegexMatch(std::size_t valueLength, bool caseless, const char* pattern, const char* value);
// Whether the last SieveRegexMatch of this thread gave up at a match, depth
// or heap limit, so a caller can report the pattern.
bool SieveRegexLimitReached();
