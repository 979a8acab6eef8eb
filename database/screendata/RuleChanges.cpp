/*
 * Forwards change notices to one process-wide sink on the caller's thread; each call loads the
 * atomic pointer once, so test and use agree.
 */
#include "database/screendata/RuleChanges.h"

#include <atomic>

namespace {
std::atomic<CRuleChangeSink*> g_sink{nullptr};
}

void SetRuleChangeSink(CRuleChangeSink* sink) { g_sink = sink; }

void AnnounceStageChanged(int stage) {
    if (CRuleChangeSink* sink = g_sink.load()) sink->StageChanged(stage);
}

void AnnounceListChanged(ListType listType, int64_t ownerId) {
    if (CRuleChangeSink* sink = g_sink.load()) sink->ListChanged(listType, ownerId);
}
