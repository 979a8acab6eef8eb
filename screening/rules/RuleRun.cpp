/*
 * Decides which compiled scripts of a stage take part in a transaction and runs them in up to two
 * passes, the sender's domain first and then the recipient's. RunRulePasses drives the work: for
 * DATA with a body reader it first gathers the body tests and hands them over, then filters the
 * scripts for each pass, and takes the chain back at the end. The chain holds plain pointers into
 * the shared rule set, so that set must outlive the run.
 */
#include "screening/rules/RuleRun.h"

#include "database/screendata/FilterScripts.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveInterpreter.h"

namespace {

constexpr int kDataStage = 6;

// The test, the tests below it through not, and the members of its lists,
// depth first. A body test nested anywhere in a condition is served.
void CollectTestTree(const SieveTest& test, BodyTestChain& chain) {
    // An explicit stack keeps deeply nested tests off the call stack.
    std::vector<const SieveTest*> pending{&test};
    while (!pending.empty()) {
        const SieveTest* t = pending.back();
        pending.pop_back();
        if (t->id == SieveTestBody) chain.push_back(t);
        // Pushed in reverse so the list members come out in written order,
        // after the not chain.
        if (t->list)
            for (auto it = t->list->rbegin(); it != t->list->rend(); ++it) pending.push_back(it->get());
        if (t->subTest) pending.push_back(t->subTest.get());
    }
}

// Wider than RunsInPass, since it ignores domain copies and their enabled state: the chain can
// hold tests of a script that no pass runs, but lacks none of a script that does run. An owner of
// 0 is refused because 0 also stands for no local domain and would match it.
bool AppliesToTransaction(const SieveScriptEntry& entry, int64_t senderDomainId, int64_t recipientDomainId) {
    const ScriptRecord& r = entry.record;
    if (r.scope == ScriptScope::Global) return true;
    if (r.scope != ScriptScope::Domain || r.ownerId == 0) return false;
    return r.ownerId == senderDomainId || r.ownerId == recipientDomainId;
}

BodyTestChain BuildBodyChain(const StageRules& rules, int64_t senderDomainId, int64_t recipientDomainId) {
    BodyTestChain chain;
    for (const auto& entry : rules.scripts) {
        if (!IsRunnableEntry(*entry) || !AppliesToTransaction(*entry, senderDomainId, recipientDomainId)) continue;
        CollectBodyTests(*entry->block, chain);
    }
    return chain;
}

} // namespace

void CollectBodyTests(const SieveBlock& block, BodyTestChain& chain) {
    // Block depth is bounded by the parser, so recursing per block is safe.
    for (const auto& command : block.commands) {
        if (command->id == SieveCmdIf || command->id == SieveCmdElsif) CollectTestTree(command->test, chain);
        if (command->id == SieveCmdIf || command->id == SieveCmdElsif || command->id == SieveCmdElse)
            CollectBodyTests(command->block, chain);
    }
}

bool IsRunnableEntry(const SieveScriptEntry& entry) { return entry.block && entry.block->complete; }

bool RunsInPass(const StageRules& rules, const SieveScriptEntry& entry, int64_t domainId) {
    const ScriptRecord& r = entry.record;
    const bool ownDomain = r.scope == ScriptScope::Domain && domainId != 0 && r.ownerId == domainId;
    if (r.editor <= 0) return r.scope == ScriptScope::Global || ownDomain;
    int16_t enabled = 0;
    if (!rules.DomainCopy(r.editor, domainId, enabled)) return r.scope == ScriptScope::Global;
    return enabled != 0 && ownDomain;
}

void RunRulePasses(const StageRules& rules, int stage, int64_t senderDomainId, int64_t recipientDomainId,
                   CSieveApp& app, CBodyChainReader* bodyReader) {
    BodyTestChain chain;
    const bool withChain = stage == kDataStage && bodyReader;
    if (withChain) {
        chain = BuildBodyChain(rules, senderDomainId, recipientDomainId);
        bodyReader->SetBodyTestChain(&chain);
    }
    std::vector<bool> chosen(rules.scripts.size(), false);
    const auto runPass = [&](int64_t domainId) {
        for (std::size_t i = 0; i < rules.scripts.size(); ++i) {
            const SieveScriptEntry& entry = *rules.scripts[i];
            if (chosen[i] || !IsRunnableEntry(entry) || !RunsInPass(rules, entry, domainId)) continue;
            chosen[i] = true; // also when BeginScript then skips it
            RunSieveScript(entry, app);
        }
    };
    if (senderDomainId != 0) {
        app.SetRecipientScope(true);
        runPass(senderDomainId);
    }
    // With sender domain 5 and recipient domain 9, a global built-in rule that 5 has replaced by a
    // copy is passed over in pass 1 and can still run here for 9. Without a local sender this pass
    // runs even for domain 0, so global scripts get their turn.
    if (recipientDomainId != 0 || senderDomainId == 0) {
        app.SetRecipientScope(false);
        runPass(recipientDomainId);
    }
    // The chain is a local of this function, so the reader must let go of it before the return.
    if (withChain) bodyReader->SetBodyTestChain(nullptr);
}
