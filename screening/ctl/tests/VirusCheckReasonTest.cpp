// The reason a refusal by a virus rule records: a virus found keeps the
// rule's reason, a scan that could not run (the rule's temporary 421) is
// named as such and stays so after a failed look-up earlier in the session,
// which names every other temporary refusal.
#include "foundation/log/SessionLog.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/sieve/SieveKeywords.h"
#include "screening/sieve/SieveTree.h"
#include "testsupport/ProjectTexts.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

class VirusCheckReasonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }

    // One rule of the DATA stage with the given reason running one command.
    void Rule(MessageReason reason, int command, Strings arg1, Strings arg2) {
        recorder_.SetPhase(6);
        ASSERT_TRUE(recorder_.BeginRule(7, 0, reason));
        SieveCommand run;
        run.id = command;
        run.arg1 = std::move(arg1);
        run.arg2 = std::move(arg2);
        recorder_.Execute(run, log_);
        recorder_.NoteDecidingRule(7);
    }

    CActionRecorder recorder_;
    CSessionLog log_;
};

TEST_F(VirusCheckReasonTest, TheRefusalsOfAVirusRuleAndOfOthers) {
    struct Case {
        const char* name;
        MessageReason rule;
        int command;
        Strings arg1, arg2;
        bool lookupFailed;
        MessageReason recorded;
    };
    const Case cases[] = {
        {"virus found", MessageReason::Virus, SieveCmdReject, {"Sorry, a virus"}, {}, false, MessageReason::Virus},
        {"virus found after a failed look-up",
         MessageReason::Virus,
         SieveCmdReject,
         {"Sorry, a virus"},
         {},
         true,
         MessageReason::Virus},
        {"scan could not run",
         MessageReason::Virus,
         SieveCmdError,
         {"421"},
         {"Please try again later"},
         false,
         MessageReason::VirusScanFailed},
        {"scan could not run after a failed look-up",
         MessageReason::Virus,
         SieveCmdError,
         {"421"},
         {"Please try again later"},
         true,
         MessageReason::VirusScanFailed},
        {"another check's 421 after a failed look-up",
         MessageReason::Spf,
         SieveCmdError,
         {"421"},
         {"Please try again later"},
         true,
         MessageReason::LookupFailed},
        {"another check's 421",
         MessageReason::Spf,
         SieveCmdError,
         {"421"},
         {"Please try again later"},
         false,
         MessageReason::Spf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.Reset();
        Rule(c.rule, c.command, c.arg1, c.arg2);
        if (c.lookupFailed) recorder_.MarkLookupFailure();
        EXPECT_TRUE(recorder_.GetReject());
        EXPECT_EQ(recorder_.GetReason(), c.recorded);
    }
}

} // namespace
