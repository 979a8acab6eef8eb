#pragma once
// How the data functions tell the rule manager that a stage's scripts or a
// list changed, without depending on it: the screening layer registers its
// rule manager as the sink at start-up; with none registered a change is
// simply not announced.
#include "database/connection/ListType.h"

#include <cstdint>

class CRuleChangeSink {
public:
    virtual ~CRuleChangeSink() = default;
    // The stage's rules must be compiled again before their next use.
    virtual void StageChanged(int stage) = 0;
    // The cached list (list type, owner id) must be read again.
    virtual void ListChanged(ListType listType, int64_t ownerId) = 0;
};

// Registers (or, with null, removes) the process-wide sink.
void SetRuleChangeSink(CRuleChangeSink* sink);

void AnnounceStageChanged(int stage);
void AnnounceListChanged(ListType listType, int64_t ownerId);
