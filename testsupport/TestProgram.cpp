#include "testsupport/TestProgram.h"

#include "foundation/config/LanguageStrings.h"
#include "screening/rules/RulesMgr.h"
#include "services/MaintenanceClock.h"

namespace qmtest {

TestProgram::TestProgram() {
    services_.databases = [] { return CreateThreadDatabase(); };
    services_.texts = &CLanguageStrings::Instance();
    services_.ruleChanges = &GetRulesMgr();
    services_.rules = &GetRulesMgr();
    services_.sessions = &sessions_;
    services_.pages = &pages_;
    services_.clock = &SystemMaintenanceClock();
    services_.listImports = &listImports_;
}

std::vector<std::string> TestProgram::Filled() {
    return {"databases", "texts", "ruleChanges", "rules", "sessions", "pages", "clock", "listImports"};
}

} // namespace qmtest
