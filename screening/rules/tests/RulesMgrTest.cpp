// The rule manager's list cache and stage sets against the real server.
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/Lists.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveTree.h"

#include <algorithm>

namespace {

// AddScript returns the new id so that a test can delete its row at the end; this fixture does not
// keep track of rows.
class RulesMgrData : public dbtest::SharedDatabaseTest {
protected:
    void AddListRow(int64_t owner, ListType type, const std::string& val) {
        ListEntryRecord r;
        r.listtype = type;
        r.Value = val;
        ASSERT_TRUE(WriteListEntry(Db(), r, owner)) << Db().LastError();
    }
    int64_t AddScript(int16_t event, int16_t ordinal, const std::string& name, const std::string& script = "keep;") {
        ScriptRecord r;
        r.event = event;
        r.ordinal = ordinal;
        r.name = name;
        r.script = script;
        EXPECT_TRUE(WriteScript(Db(), r)) << Db().LastError();
        return r.id;
    }
    // Copies the names out, so the result can be compared later without depending on the set.
    static std::vector<std::string> Names(const StageRules& rules) {
        std::vector<std::string> names;
        for (const auto& entry : rules.scripts) names.push_back(entry->record.name);
        return names;
    }
};

// The first read fills the cache, and a row written behind the manager's back stays unseen. Marks
// go by list type and owner, so marking owner 4712 leaves the list of 4711 at one value; its own
// mark brings the second.
TEST_F(RulesMgrData, CachedListsReloadOnlyWhenMarked) {
    CRulesMgr mgr;
    const int64_t domain = 4711;
    AddListRow(domain, ListType::DomainBlackAddress, "first@example.org");
    EXPECT_EQ(mgr.GetListValues(Db(), ListType::DomainBlackAddress, domain),
              std::vector<std::string>{"first@example.org"});

    AddListRow(domain, ListType::DomainBlackAddress, "second@example.org");
    EXPECT_EQ(mgr.GetListValues(Db(), ListType::DomainBlackAddress, domain).size(), 1u);
    mgr.MarkEntryDirty(ListType::DomainBlackAddress, domain + 1); // another owner's entry
    EXPECT_EQ(mgr.GetListValues(Db(), ListType::DomainBlackAddress, domain).size(), 1u);
    mgr.MarkEntryDirty(ListType::DomainBlackAddress, domain);
    EXPECT_EQ(mgr.GetListValues(Db(), ListType::DomainBlackAddress, domain).size(), 2u);
}

// No mark is set between the two reads, yet the new row is found. The empty first result must not
// be kept.
TEST_F(RulesMgrData, UserListsAreReadOnEveryUse) {
    CRulesMgr mgr;
    const int64_t user = 4712;
    EXPECT_TRUE(mgr.GetListValues(Db(), ListType::UserWhite, user).empty());
    AddListRow(user, ListType::UserWhite, "friend@example.org");
    EXPECT_EQ(mgr.GetListValues(Db(), ListType::UserWhite, user), std::vector<std::string>{"friend@example.org"});
}

// Pointer equality shows whether a stage was compiled again: an unmarked stage returns the very
// same set, even though script b has been added since.
TEST_F(RulesMgrData, StageIsCompiledAgainOnlyAfterAMark) {
    CRulesMgr mgr;
    const int16_t stage = 3;
    const std::string a = Unique("auth-a");
    AddScript(stage, 1001, a);
    auto first = mgr.GetStageRules(Db(), stage);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(mgr.IsStageDirty(stage));
    const auto before = Names(*first);
    EXPECT_NE(std::find(before.begin(), before.end(), a), before.end());

    const std::string b = Unique("auth-b");
    const int64_t bId = AddScript(stage, 1002, b);
    EXPECT_EQ(mgr.GetStageRules(Db(), stage), first); // unmarked: the same set

    mgr.MarkStageDirty(stage);
    auto second = mgr.GetStageRules(Db(), stage);
    // The first set is still held here, so a new set cannot have the same address.
    ASSERT_NE(second, first);
    const auto after = Names(*second);
    EXPECT_NE(std::find(after.begin(), after.end(), b), after.end());
    EXPECT_EQ(Names(*first), before); // a holder of the old set keeps it

    // Stages run from 1 to 6, and a number on either side of that range gives null.
    EXPECT_EQ(mgr.GetStageRules(Db(), 0), nullptr);
    EXPECT_EQ(mgr.GetStageRules(Db(), 7), nullptr);
    Exec("delete from filters where id=" + std::to_string(bId));
}

// The header test is not allowed at stage 5, so that script is marked incomplete. Its entry stays
// in the set with the commands parsed so far, which means code that walks a set must check
// complete before running a block.
TEST_F(RulesMgrData, EveryScriptIsParsedAtItsStage) {
    CRulesMgr mgr;
    const int16_t stage = 5;
    const std::string good = Unique("rcpt-good");
    const std::string late = Unique("rcpt-header"); // header tests wait for DATA
    const int64_t goodId = AddScript(stage, 1001, good);
    const int64_t lateId = AddScript(stage, 1002, late, "discard; if header :is \"a\" \"b\" { keep; }");
    mgr.MarkStageDirty(stage);
    auto rules = mgr.GetStageRules(Db(), stage);
    ASSERT_NE(rules, nullptr);
    int seen = 0;
    for (const auto& entry : rules->scripts) {
        // Even a script with a fault has a block, so it can be read below without another check.
        ASSERT_TRUE(entry->block) << entry->record.name;
        if (entry->record.name == good) {
            ++seen;
            EXPECT_TRUE(entry->block->complete);
            ASSERT_EQ(entry->block->commands.size(), 1u);
        } else if (entry->record.name == late) {
            ++seen;
            EXPECT_FALSE(entry->block->complete);
            EXPECT_EQ(entry->block->commands.size(), 2u); // what was built before the fault
        }
    }
    // Both checks sit inside a search by name and would pass silently if neither script had been
    // loaded.
    EXPECT_EQ(seen, 2);
    Exec("delete from filters where id=" + std::to_string(goodId));
    Exec("delete from filters where id=" + std::to_string(lateId));
}

// A failed reload returns the set from before. The mark has to stay, since clearing it would hide
// the pending change from later calls.
TEST_F(RulesMgrData, FailedLoadKeepsTheOldSetAndTheMark) {
    CRulesMgr mgr;
    auto first = mgr.GetStageRules(Db(), 2);
    ASSERT_NE(first, nullptr);
    mgr.MarkStageDirty(2);
    CSmtpDB closed;
    EXPECT_EQ(mgr.GetStageRules(closed, 2), first);
    EXPECT_TRUE(mgr.IsStageDirty(2));
}

// DomainCopy reports whether a domain has its own copy of the rule with that editor, and passes
// its enabled state back separately. A disabled copy must still be found, because it is what
// suppresses the global rule for that domain.
TEST_F(RulesMgrData, DomainCopiesOfBuiltInRules) {
    ScriptRecord copy;
    copy.scope = ScriptScope::Domain;
    copy.ownerId = 4713;
    copy.editor = 22;
    copy.enabled = 0;
    copy.event = 5;
    copy.name = "Greylisting";
    ASSERT_TRUE(WriteScript(Db(), copy));
    CRulesMgr mgr;
    auto rules = mgr.GetStageRules(Db(), 5);
    ASSERT_NE(rules, nullptr);
    // Starts at -1, a value the copy does not have, so the 0 checked below can only come from
    // DomainCopy.
    int16_t enabled = -1;
    ASSERT_TRUE(rules->DomainCopy(22, 4713, enabled));
    EXPECT_EQ(enabled, 0);
    // The first look-up has the right editor but another owner, the second the right owner but
    // another editor. Both parts must match.
    EXPECT_FALSE(rules->DomainCopy(22, 4714, enabled));
    EXPECT_FALSE(rules->DomainCopy(36, 4713, enabled));
}

} // namespace
