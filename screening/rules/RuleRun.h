#pragma once
// One run of a stage's compiled rules for a transaction: which entries run in
// the sender's and the recipient's pass, and the DATA stage's chain of body
// tests. Everything here belongs to the run; the shared set is only read.
#include "database/screendata/RuleData.h"

#include <cstdint>
#include <vector>

class CSieveApp;
struct SieveBlock;
struct SieveTest;
struct StageRules;

// The body tests of the scripts taking part in a DATA run, in the order the
// body test extracts the message text for them.
using BodyTestChain = std::vector<const SieveTest*>;

// Implemented by an application whose body test reads the chain: it gets the
// run's chain before the first script and null after the last.
class CBodyChainReader {
public:
    virtual ~CBodyChainReader() = default;
    virtual void SetBodyTestChain(const BodyTestChain* chain) = 0;
};

// Appends the body tests of a tree: per if and elsif, its condition with the
// tests below it, then the commands of the if, elsif and else blocks.
void CollectBodyTests(const SieveBlock& block, BodyTestChain& chain);

// A script whose parse failed runs in no pass and serves no body test.
bool IsRunnableEntry(const SieveScriptEntry& entry);

// Whether an entry runs in the pass of a domain (0: no local domain): an
// administrator's script when global or the domain's own; a built-in rule
// from the global row unless the domain has its own copy, which then runs
// in its place when enabled (neither runs when disabled).
bool RunsInPass(const StageRules& rules, const SieveScriptEntry& entry, int64_t domainId);

// Pass 1 for a local sender (recipient scope true), pass 2 for a local
// recipient or when there is no local sender; an entry chosen in pass 1 is
// not chosen again. DATA (stage 6) builds the body-test chain first.
void RunRulePasses(const StageRules& rules, int stage, int64_t senderDomainId, int64_t recipientDomainId,
                   CSieveApp& app, CBodyChainReader* bodyReader);
