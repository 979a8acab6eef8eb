#include "screening/SieveQM.h"

#include "screening/RulesMgr.h"

#include <array>
#include <mutex>

namespace {
std::mutex g_forcedLock;
std::array<StageOutcome, kSmtpStageCount> g_forced;
} // namespace

StageOutcome CSieveQM::RunStageRules(CSmtpDB& db, int stage) {
    if (!IsSmtpStage(stage)) return {};
    // The set is taken as the interpreter will take it, so that a stage
    // edited meanwhile is compiled here already.
    std::shared_ptr<const StageRules> rules = GetRulesMgr().GetStage(db, stage);
    (void)rules;
    std::lock_guard<std::mutex> guard(g_forcedLock);
    return g_forced[static_cast<size_t>(stage - 1)];
}

void CSieveQM::ForceStageOutcome(int stage, const StageOutcome& outcome) {
    if (!IsSmtpStage(stage)) return;
    std::lock_guard<std::mutex> guard(g_forcedLock);
    g_forced[static_cast<size_t>(stage - 1)] = outcome.rejected || outcome.disconnect ? outcome : StageOutcome{};
}

void CSieveQM::ResetScreening() {
    record_.Clear();
    record_.logid = 0;
    record_.ip.clear();
    recorder_.Reset();
}

void CSieveQM::ResetTransactionScreening() {
    record_.Clear();
    recorder_.Reset();
}
