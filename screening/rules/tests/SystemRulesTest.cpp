/*
 * Checks the rows that the system rule generators store in the filters table and the stage numbers
 * they hand back through a reference argument. The fixture empties the table first, so a test can
 * count rows knowing that it wrote them itself. Settings come from the section map of a new
 * database, which a test then varies, or from a bare settings object or a null pointer. Rows are
 * told apart by editor number, together with scope and owner where a domain has its own copy.
 */
#include "screening/rules/SystemRules.h"

#include <gtest/gtest.h>

#include "database/schema/tests/DbFixture.h"
#include "screening/rules/tests/SystemRulesTestData.h"

namespace {

class SystemRulesStoreTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        dbtest::FreshDatabaseTest::SetUp();
        // A skip raised in the base class SetUp only returns to this point, so without this check
        // the delete would run although the base set-up had given up.
        if (IsSkipped()) return;
        Exec("delete from filters");
    }
    int64_t Count(const std::string& where) { return Int("select count(*) from filters where " + where); }
};

TEST_F(SystemRulesStoreTest, RegenerateWritesEveryGlobalRuleButSigning) {
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    std::vector<ScriptRecord> expected = BuildGlobalSystemRules(sections);
    RegenerateSystemRules(sections, db_);
    EXPECT_EQ(Count("editor > 0"), static_cast<int64_t>(expected.size()));
    // The signing rule has editor number 21, as the last checks of GeneratorsReportTheirStage
    // show, and the global set leaves it out.
    EXPECT_EQ(Count("editor = 21"), 0);
    EXPECT_EQ(Count("scope <> 1 or ownerid <> 0"), 0);
    for (const ScriptRecord& rule : expected) {
        SCOPED_TRACE(rule.name);
        std::string where = "editor=" + std::to_string(rule.editor);
        EXPECT_EQ(Text("select script from filters where " + where), rule.script);
        EXPECT_EQ(Text("select name from filters where " + where), rule.name);
        EXPECT_EQ(Int("select event from filters where " + where), rule.event);
        EXPECT_EQ(Int("select enabled from filters where " + where), rule.enabled);
        EXPECT_EQ(Int("select ordinal from filters where " + where), rule.ordinal);
        EXPECT_EQ(Int("select reason from filters where " + where), StoredNumber(rule.reason));
    }

    // Regenerating keeps each row and an ordinal an administrator chose.
    Exec("update filters set ordinal=5 where editor=7");
    // Tarpit is switched off between the two runs so that the second has something to change:
    // enabled of editor 7 must drop to 0 while the ordinal stays 5.
    SetSectionValue(sections, "Tarpit", "Enable", "NO");
    RegenerateSystemRules(sections, db_);
    EXPECT_EQ(Count("editor > 0"), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(Int("select ordinal from filters where editor=7"), 5);
    EXPECT_EQ(Int("select enabled from filters where editor=7"), 0);
}

TEST_F(SystemRulesStoreTest, ADomainCopyReplacesNothingGlobal) {
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    RegenerateSystemRules(sections, db_);
    std::string globalScript = Text("select script from filters where editor=22 and scope=1");

    CSettings domainRows; // the domain's own rows only
    domainRows.SetString("EnableGreylisting", "YES");
    int16_t stage = 0;
    GenerateGreylistingRule(&domainRows, stage, db_, 5);
    EXPECT_EQ(stage, 5);
    // One global row plus one copy for owner 5 make two; a count of one would mean that the copy
    // had overwritten the global row.
    EXPECT_EQ(Count("editor=22"), 2);
    EXPECT_EQ(Int("select enabled from filters where editor=22 and scope=2 and ownerid=5"), 1);
    EXPECT_EQ(Text("select script from filters where editor=22 and scope=2 and ownerid=5"),
              std::string("require [\"quillmere\",\"reject\",\"fileinto\",\"envelope\"];\ngreylist;\n"));
    EXPECT_EQ(Text("select script from filters where editor=22 and scope=1"), globalScript);

    // Rules that exist only globally ignore the owner.
    GenerateInvalidSenderRule(&domainRows, stage, db_);
    EXPECT_EQ(Count("editor=13 and scope=2"), 0);
}

TEST_F(SystemRulesStoreTest, GeneratorsReportTheirStage) {
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    auto S = [&](const char* name) { return FindSettingsSection(sections, name); };
    int16_t stage = 0;
    SetSectionValue(sections, "IpShield", "ExcludeLocal", "YES");
    GenerateIPShieldRule(S("IpShield"), stage, db_);
    EXPECT_EQ(stage, 5);
    EXPECT_EQ(Int("select event from filters where editor=5"), 5);
    // Without a section the same editor 5 row is rewritten, not removed: it stays in the table
    // with enabled 0 and an empty script, and the stage goes from 5 to 4.
    GenerateIPShieldRule(nullptr, stage, db_);
    EXPECT_EQ(stage, 4);
    EXPECT_EQ(Int("select enabled from filters where editor=5"), 0);
    EXPECT_EQ(Text("select script from filters where editor=5"), "");

    GenerateBlacklistRule(nullptr, stage, db_, 0);
    EXPECT_EQ(stage, 5);
    EXPECT_EQ(Count("editor in (29, 34) and enabled=0"), 2);

    GenerateMessageSigningRule(nullptr, stage, db_, 0);
    EXPECT_EQ(stage, 6);
    EXPECT_EQ(Count("editor=21 and enabled=0"), 1);
}

TEST_F(SystemRulesStoreTest, AnUnknownCertifiedActionLeavesTheRow) {
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    CSettings* vbr = FindSettingsSection(sections, "VBR");
    int16_t stage = 0;
    vbr->SetString("OnCertifiedAction", "1");
    GenerateCertificationRule(vbr, stage, db_, 0);
    std::string before = Text("select script from filters where editor=26");
    // Stops the test if the first call stored no script, since two empty texts would compare equal
    // below and prove nothing.
    ASSERT_FALSE(before.empty());
    vbr->SetString("OnCertifiedAction", "2");
    GenerateCertificationRule(vbr, stage, db_, 0);
    EXPECT_EQ(stage, 6);
    EXPECT_EQ(Text("select script from filters where editor=26"), before);
}

TEST(SystemRulesClosedDbTest, StoringWithoutADatabaseThrows) {
    CSmtpDB closed;
    int16_t stage = 0;
    EXPECT_THROW(GenerateInvalidRecipientRule(stage, closed), fb::Exception);
    // The stage is set before the store is tried, so the caller has it even when the exception
    // leaves the function.
    EXPECT_EQ(stage, 5);
}

} // namespace
