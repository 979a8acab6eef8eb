/*
 * Fills a Services from process-wide parts (texts, rules, clock) and from tables, import gate and
 * mail worker owned by this object. Logs of the mail jobs gather in mailLog_ until
 * TakeSystemMailLog empties it.
 */
#include "testsupport/TestProgram.h"

#include "foundation/config/LanguageStrings.h"
#include "screening/rules/RulesMgr.h"
#include "services/MaintenanceClock.h"

namespace qmtest {

TestProgram::TestProgram()
    : systemMail_([this](CSessionLog& log, int) {
          const std::lock_guard<std::mutex> hold(mailLogLock_);
          log.CopyTo(mailLog_);
      }) {
    services_.databases = [] { return CreateThreadDatabase(); };
    services_.texts = &CLanguageStrings::Instance();
    services_.ruleChanges = &GetRulesMgr();
    services_.rules = &GetRulesMgr();
    services_.sessions = &sessions_;
    services_.pages = &pages_;
    services_.clock = &SystemMaintenanceClock();
    services_.listImports = &listImports_;
    services_.systemMail = &systemMail_;
}

std::string TestProgram::TakeSystemMailLog() {
    // Must come before the lock: a job still to finish needs mailLogLock_ to hand over its log,
    // and Drain would wait for it forever.
    systemMail_.Drain();
    const std::lock_guard<std::mutex> hold(mailLogLock_);
    std::string text = mailLog_.GetText();
    mailLog_.Clear();
    return text;
}

std::vector<std::string> TestProgram::Filled() {
    return {"databases", "texts", "ruleChanges", "rules", "sessions", "pages", "clock", "listImports", "systemMail"};
}

} // namespace qmtest
