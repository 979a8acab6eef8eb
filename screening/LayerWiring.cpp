/*
 * Registers hooks with the lower layers in four plain calls: the three rule generators are passed
 * as function pointers, not run here, and the rule manager by address.
 */
#include "screening/LayerWiring.h"

#include "database/connection/SmtpDB.h"
#include "database/schema/DefaultRows.h"
#include "database/screendata/RuleChanges.h"
#include "foundation/config/LanguageStrings.h"
#include "screening/rules/RulesMgr.h"
#include "screening/rules/SystemRules.h"

void WireLayersUpToScreening() {
    RegisterLanguageTextLoader();
    RegisterDatabaseForThreads();
    RegisterSchemaDefaults({&RegenerateSystemRules, &GenerateSpamAssassinRule, &GenerateMessageScoreRule});
    SetRuleChangeSink(&GetRulesMgr());
}
