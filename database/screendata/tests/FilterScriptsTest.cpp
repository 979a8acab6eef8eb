// Filter scripts against the real server: the stage loader's order, ordinals
// and reordering, the built-in rules' domain copies and the stage marks.
#include "database/connection/MessageCodes.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/RuleChanges.h"

#include <algorithm>

namespace {

class FilterScriptsData : public dbtest::SharedDatabaseTest {
protected:
    // Stores a script through WriteScript and returns its new id. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value; after a failed write the test
    // therefore goes on.
    int64_t Add(ScriptScope scope, int64_t owner, int16_t editor, int16_t event, int16_t ordinal, int16_t enabled = 1,
                const std::string& name = "") {
        ScriptRecord r;
        r.scope = scope;
        r.ownerId = owner;
        r.editor = editor;
        r.event = event;
        r.ordinal = ordinal;
        r.enabled = enabled;
        r.name = name.empty() ? Unique("script") : name;
        r.script = "keep;";
        EXPECT_TRUE(WriteScript(Db(), r)) << Db().LastError();
        return r.id;
    }
    int64_t Ordinal(int64_t id) { return Int("select ordinal from filters where id=?", id); }
    // Owner ids no domain or user of these tests shares.
    static int64_t FreeOwner() {
        // The counter outlives the single test: the first call gives 800010, the next 800020, and
        // so on through the run.
        static int64_t next = 800000;
        return next += 10;
    }
};

// A domain's copy of a built-in rule (editor 5 here) is sorted by ordinal among the global rules,
// giving 10, 80, 1000. The domain's own script follows them, and the user's script comes last
// although its ordinal 1000 is below the domain script's 2000.
TEST_F(FilterScriptsData, StageLoaderOrder) {
    const int16_t stage = 5;
    const int64_t domain = FreeOwner();
    const int64_t user = FreeOwner();
    // Inserted out of order on purpose.
    const int64_t userScript = Add(ScriptScope::User, user, 0, stage, 1000);
    const int64_t global1000 = Add(ScriptScope::Global, 0, 0, stage, 1000);
    const int64_t domainCopy = Add(ScriptScope::Domain, domain, 5, stage, 80);
    const int64_t global10 = Add(ScriptScope::Global, 0, 0, stage, 10);
    const int64_t domainScript = Add(ScriptScope::Domain, domain, 0, stage, 2000);
    // This row and the next two must not be loaded: one has enabled 2, one has enabled 0, and one
    // belongs to stage 6.
    const int64_t paused = Add(ScriptScope::Global, 0, 0, stage, 20, 2);
    const int64_t off = Add(ScriptScope::Global, 0, 0, stage, 30, 0);
    const int64_t otherStage = Add(ScriptScope::Global, 0, 0, stage + 1, 15);
    const std::vector<int64_t> mine = {userScript,   global1000, domainCopy, global10,
                                       domainScript, paused,     off,        otherStage};

    SieveScriptList list;
    ASSERT_TRUE(ReadEventScripts(Db(), list, stage));
    std::vector<int64_t> order;
    for (const auto& entry : list) {
        EXPECT_EQ(entry->record.event, stage);
        EXPECT_FALSE(entry->block); // parsed only when the stage is compiled
        // The stage can hold rows from elsewhere, so only the ids added here take part in the
        // comparison of the order.
        if (std::find(mine.begin(), mine.end(), entry->record.id) != mine.end()) order.push_back(entry->record.id);
    }
    EXPECT_EQ(order, (std::vector<int64_t>{global10, domainCopy, global1000, domainScript, userScript}));

    const auto copy = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->record.id == domainCopy; });
    ASSERT_NE(copy, list.end());
    EXPECT_EQ((*copy)->record.scope, ScriptScope::Domain);
    EXPECT_EQ((*copy)->record.ownerId, domain);
    EXPECT_EQ((*copy)->record.editor, 5);
    EXPECT_EQ((*copy)->record.script, "keep;");

    // The database is shared, and the global rows left behind would turn up in later reads of
    // these stages.
    for (int64_t id : mine) Exec("delete from filters where id=" + std::to_string(id));
}

TEST_F(FilterScriptsData, SystemScriptEventFollowsEnabledRows) {
    const int16_t rule = 35; // no default row uses it
    const int64_t domain = FreeOwner();
    const int64_t global = Add(ScriptScope::Global, 0, rule, 4, 500, 0);
    // The answer is the event of the enabled row for this owner and rule, so 0 stands for no such
    // row and 4 for the global one once it is switched on.
    EXPECT_EQ(GetSystemScriptEvent(Db(), 0, rule), 0); // disabled
    ASSERT_TRUE(WriteScriptIsEnabled(Db(), global, true));
    EXPECT_EQ(GetSystemScriptEvent(Db(), 0, rule), 4);
    EXPECT_EQ(GetSystemScriptEvent(Db(), domain, rule), 0); // no copy of its own
    const int64_t copy = Add(ScriptScope::Domain, domain, rule, 6, 500, 2);
    EXPECT_EQ(GetSystemScriptEvent(Db(), domain, rule), 6); // enabled 2 counts here, not in the loader
    SieveScriptList list;
    ASSERT_TRUE(ReadEventScripts(Db(), list, 6));
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const auto& e) { return e->record.id == copy; }));

    BuiltInRuleTable table;
    // Entry 34, the last of the table, belongs to rule 35. The planted 9 differs from the copy's
    // stored 2, so the check can tell a kept value from a loaded one.
    table[rule - 1][domain] = 9; // an existing pair is not replaced
    ASSERT_TRUE(ReadDomainSystemScripts(Db(), table));
    EXPECT_EQ(table[rule - 1].at(domain), 9);
    BuiltInRuleTable fresh;
    ASSERT_TRUE(ReadDomainSystemScripts(Db(), fresh));
    // An empty table takes over the enabled value as stored, so a copy with 2 is listed although
    // the stage loader passes it over.
    EXPECT_EQ(fresh[rule - 1].at(domain), 2);

    // A rule number outside the table is skipped, not written past it.
    const int64_t stray = Add(ScriptScope::Domain, domain, 99, 6, 500);
    BuiltInRuleTable again;
    // Rule 99 would need index 98 in a table of 35 entries. One such row does not make the whole
    // read fail.
    EXPECT_TRUE(ReadDomainSystemScripts(Db(), again));
    for (int64_t id : {global, copy, stray}) Exec("delete from filters where id=" + std::to_string(id));
}

TEST_F(FilterScriptsData, ReadsAndWrites) {
    const int64_t user = FreeOwner();
    ScriptRecord r;
    r.scope = ScriptScope::User;
    r.ownerId = user;
    r.reason = MessageReason::ContentFilter;
    r.event = 6;
    r.ordinal = 1500;
    r.name = "Newsletters";
    // The double quotes and braces have to come back unchanged; the check below compares the full
    // text.
    r.script = "if header :contains \"subject\" \"news\" { fileinto \"spam\"; }";
    ASSERT_TRUE(WriteScript(Db(), r));
    ASSERT_NE(r.id, 0);
    r.name = "Newsletters 2";
    r.enabled = 0;
    // Kept aside to show that the second write, now with a non-zero id, changes the same row and
    // leaves the id as it is.
    const int64_t id = r.id;
    ASSERT_TRUE(WriteScript(Db(), r));
    EXPECT_EQ(r.id, id);

    ScriptRecord back;
    ASSERT_TRUE(ReadScript(Db(), back, id));
    EXPECT_EQ(back.name, "Newsletters 2");
    EXPECT_EQ(back.script, r.script);
    EXPECT_EQ(back.enabled, 0);
    EXPECT_EQ(back.reason, MessageReason::ContentFilter);
    EXPECT_EQ(back.ownerId, user);

    ScriptRecord untouched;
    untouched.name = "as it was";
    // A missing row is no failure for this read: it returns true and leaves the record alone, so
    // the result by itself does not tell a caller whether the script exists.
    EXPECT_TRUE(ReadScript(Db(), untouched, 999999999));
    EXPECT_EQ(untouched.name, "as it was");

    std::vector<ScriptRecord> all;
    ASSERT_TRUE(ReadAllScripts(Db(), all));
    // Sorted by event first and by ordinal within an event; rows equal in both may come in either
    // order.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const ScriptRecord& a, const ScriptRecord& b) {
        return a.event != b.event ? a.event < b.event : a.ordinal < b.ordinal;
    }));
    Exec("delete from filters where id=" + std::to_string(id));
}

// The record gets the owner's largest ordinal below the reserved range, but at least 1000. From
// 1200, 32700 and 32766 that is 1200; from 10 and 20 it is 20, raised to 1000. Without a usable
// row the record's own ordinal is the starting point, so 1500 stays and 5 becomes 1000.
TEST_F(FilterScriptsData, OrdinalForANewScript) {
    struct Case {
        const char* name;
        std::vector<int16_t> existing;
        int16_t start;
        int16_t expected;
    } cases[] = {
        {"only the fixed last rules", {32765, 32766, 32767}, 0, 1000},
        {"largest below the reserved ones", {1200, 32700, 32766}, 0, 1200},
        {"small ordinals are raised", {10, 20}, 0, 1000},
        {"no rows keeps the record's own", {}, 1500, 1500},
        {"no rows and a small one", {}, 5, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new owner for each case keeps the rows of one case out of the next one's maximum.
        const int64_t owner = FreeOwner();
        for (int16_t ordinal : c.existing) Add(ScriptScope::User, owner, 0, 6, ordinal);
        ScriptRecord r;
        r.scope = ScriptScope::User;
        r.ownerId = owner;
        r.event = 6;
        r.ordinal = c.start;
        ASSERT_TRUE(GetMaxScriptOrdinalBelow(Db(), r));
        EXPECT_EQ(r.ordinal, c.expected);
    }
}

// A script's position in the list, counted from 0, becomes its ordinal. Domain copies of a
// built-in rule follow their global rule without being listed, and rules with a reserved ordinal
// keep it.
TEST_F(FilterScriptsData, ReorderingLeavesReservedRulesAndMovesDomainCopies) {
    const int16_t rule = 30; // no other test uses it
    const int64_t globalRule = Add(ScriptScope::Global, 0, rule, 6, 300);
    const int64_t scoreRule = Add(ScriptScope::Global, 0, 24, 6, kOrdinalMessageScore);
    const int64_t copyA = Add(ScriptScope::Domain, FreeOwner(), rule, 6, 700);
    const int64_t copyB = Add(ScriptScope::Domain, FreeOwner(), rule, 6, 900);
    const int64_t user = Add(ScriptScope::User, FreeOwner(), 0, 6, 1000);
    const int64_t otherCopy = Add(ScriptScope::Domain, FreeOwner(), 17, 6, 555);

    // A missing id and a domain copy take a position but change nothing.
    ASSERT_TRUE(WriteScriptOrder(Db(), {globalRule, user, scoreRule, 999999999, otherCopy}));
    // Rule 30 stands first, so its global row and both copies go from 300, 700 and 900 to 0.
    EXPECT_EQ(Ordinal(globalRule), 0);
    EXPECT_EQ(Ordinal(copyA), 0);
    EXPECT_EQ(Ordinal(copyB), 0);
    EXPECT_EQ(Ordinal(user), 1);
    // It stands at position 2 but keeps its reserved ordinal, which holds it near the end of the
    // stage.
    EXPECT_EQ(Ordinal(scoreRule), 32766);
    // Listing a domain copy itself does not move it; it would move only with the global row of
    // rule 17, which is not in the list.
    EXPECT_EQ(Ordinal(otherCopy), 555);

    // With the two swapped, the global rule is at position 1 and its copy has to go there with it.
    ASSERT_TRUE(WriteScriptOrder(Db(), {user, globalRule}));
    EXPECT_EQ(Ordinal(user), 0);
    EXPECT_EQ(Ordinal(copyA), 1);

    for (int64_t id : {globalRule, scoreRule, copyA, copyB, user, otherCopy})
        Exec("delete from filters where id=" + std::to_string(id));
}

// Records the stages announced as changed.
class RecordingRuleSink : public CRuleChangeSink {
public:
    // The object is the process-wide sink for as long as it lives. The destructor must unregister
    // it, or a later announcement would call a destroyed object; it sets null and does not bring
    // back an earlier sink.
    RecordingRuleSink() { SetRuleChangeSink(this); }
    ~RecordingRuleSink() override { SetRuleChangeSink(nullptr); }
    void StageChanged(int stage) override { stages_.push_back(stage); }
    void ListChanged(ListType, int64_t) override {}
    // The stages announced since the last call.
    std::vector<int> Take() { return std::exchange(stages_, {}); }

private:
    std::vector<int> stages_;
};

TEST_F(FilterScriptsData, DeletingAnnouncesExactlyTheScriptsStage) {
    RecordingRuleSink sink;

    // The sink is already registered when this script is stored, so the empty result after the
    // failed delete also shows that storing a script announces nothing by itself.
    const int64_t script = Add(ScriptScope::Global, 0, 0, 4, 1100);
    EXPECT_FALSE(DeleteScript(Db(), 999999999));
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_TRUE(DeleteScript(Db(), script));
    // Comparing the whole vector demands exactly one announcement, so a second one or another
    // stage would fail here.
    EXPECT_EQ(sink.Take(), std::vector<int>{4});
    EXPECT_EQ(Int("select count(*) from filters where id=?", script), 0);
    EXPECT_FALSE(DeleteScript(Db(), script));
    EXPECT_TRUE(sink.Take().empty());

    const int64_t domain = FreeOwner();
    Add(ScriptScope::Domain, domain, 22, 5, 600);
    // Unlike DeleteScript, this call counts a missing copy as success, so true does not mean that
    // a row was removed.
    EXPECT_TRUE(DeleteEditorScript(Db(), domain, 21)); // no such copy: nothing announced
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_TRUE(DeleteEditorScript(Db(), domain, 22));
    // The caller names only the domain and the rule, so the 5 has to come from the deleted row.
    EXPECT_EQ(sink.Take(), std::vector<int>{5});
    EXPECT_EQ(Int("select count(*) from filters where scope=2 and ownerid=?", domain), 0);
}

} // namespace
