// The system rules that a new database holds are the ones the generators
// build from the default settings.
#include "database/schema/DefaultSettings.h"
#include "database/schema/tests/DefaultRowsTestDb.h"
#include "screening/rules/SystemRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using dbtest::NewDatabase;

// The expected rules are built by the generators at run time, so a changed default moves both
// sides together. The count check finds surplus rows, which the look-up of each expected rule
// would pass over.
TEST(NewDatabaseRulesTest, HoldsEveryGlobalSystemRuleButMessageSigning) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    NewDatabase& ref = dbtest::ReferenceDatabase();

    SettingsSectionMap defaults;
    AddDefaultSettings(defaults);
    const std::vector<ScriptRecord> expected = BuildGlobalSystemRules(defaults);
    ASSERT_FALSE(expected.empty());

    // Scripts with editor 0 stay out of the count, since only rows with a positive editor are
    // compared with the generated list.
    EXPECT_EQ(ref.Int("select count(*) from filters where editor>0"), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(ref.Int("select count(*) from filters where editor=21"), 0);
    fb::Transaction tr(*ref.Db().Handle());
    tr.Start();
    fb::Statement st(*ref.Db().Handle(), tr);
    st.Prepare(
        "select name, enabled, event, ordinal, reason, script from filters where editor=? and scope=1 and ownerid=0");
    for (const ScriptRecord& rule : expected) {
        // The editor number alone picks the row, so the statement is prepared once and run again
        // with a new parameter for each rule. ASSERT stops before columns are read from a missing
        // row.
        st.Set(1, rule.editor);
        st.Execute();
        ASSERT_TRUE(st.Fetch()) << rule.name;
        EXPECT_EQ(st.GetString(1), rule.name);
        EXPECT_EQ(st.GetInt32(2), rule.enabled) << rule.name;
        EXPECT_EQ(st.GetInt16(3), rule.event) << rule.name;
        EXPECT_EQ(st.GetInt16(4), rule.ordinal) << rule.name;
        EXPECT_EQ(st.GetInt16(5), StoredNumber(rule.reason)) << rule.name;
        EXPECT_EQ(st.GetString(6), rule.script) << rule.name;
    }
}

} // namespace
