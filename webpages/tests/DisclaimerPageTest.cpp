// The disclaimer pages on the real database: the script of each direction
// combination, what a save writes (row, script, rule), a save without a
// direction, failed script writes undone, switching off, the list, and the
// rights on the stored, the posted and each listed disclaimer's domain.
#include "database/connection/DbUtilities.h"
#include "database/directory/Disclaimers.h"
#include "database/screendata/FilterScripts.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveTree.h"
#include "webpages/DisclaimerPage.h"
#include "webpages/DisclaimerScript.h"
#include "webpages/tests/RulePagesTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace disclaimerpagetest {
namespace {

// Delete requests carry this as QMToken in the query; without it the page answers 403.
constexpr const char* kToken = pagetest::kRulePageToken;
using pagetest::Answer;
using pagetest::Caller;

// Turns a text number into its English message, so the tests compare errors by number and can tell
// one refusal from another.
const auto Text = pagetest::EnglishText;

// Pins the exact script text for all eight direction combinations. The page tests compare stored
// scripts with BuildDisclaimerScript itself, so this is where a change to the wording or line ends
// shows up.
TEST(DisclaimerScriptTest, EachDirectionGivesItsTestLineAndParsesAtRcpt) {
    struct Case {
        bool in, out, internal;
        const char* test;
    };
    // Incoming tests \"to\" and outgoing tests \"from\"; leaving internal off adds a \"not\" for
    // the other side. So incoming with internal is just verify \"to\", and incoming alone also
    // demands not verify \"from\". Both the none and the all rows have an empty test, and are told
    // apart by the flag worked out below.
    const Case cases[] = {
        {true, false, true, "if verify \"to\""},
        {true, false, false, "if allof(verify \"to\", not verify \"from\")"},
        {false, true, true, "if verify \"from\""},
        {false, true, false, "if allof(verify \"from\", not verify \"to\")"},
        {false, false, true, "if verify \"internal\""},
        {true, true, false, "if allof(anyof(verify \"from\",verify \"to\"), not verify \"internal\")"},
        {false, false, false, ""},
        {true, true, true, ""},
    };
    const std::string head = "/* message disclaimer rule */\r\nrequire \"quillmere\";\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " " + std::to_string(c.in) + std::to_string(c.out) +
                     std::to_string(c.internal));
        // The id is longer than 32 bits can hold, so a builder that narrowed it would give a
        // different text.
        const std::string script = BuildDisclaimerScript(c.in, c.out, c.internal, "9000000000123");
        const bool all = c.in && c.out && c.internal;
        // With all three directions on, the action stands bare, with no test and no braces. With
        // none on, the braces remain but have no test before them, which is why that one script is
        // not handed to the parser.
        const std::string expected =
            head + c.test + (all ? "" : "\r\n{\r\n") + "disclaimer \"id: 9000000000123\";\r\n" + (all ? "" : "}\r\n");
        EXPECT_EQ(script, expected);
        if (c.test[0] != 0 || all) {
            SieveBlock root;
            CSieveParser parser;
            // The 5 is the stage a saved disclaimer's script carries as its event. Parse gives 0
            // on success.
            EXPECT_EQ(parser.Parse(5, script, root), 0) << parser.ErrorText().c_str();
        }
    }
}

// Adds a second domain, b_, beside the base fixture's a_. AdminA administers a_ only, so b_ serves
// as the foreign domain in the rights test.
class DisclaimerPageTest : public pagetest::RulePageTest {
protected:
    void SetUp() override {
        pagetest::RulePageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        b_.Name = Unique("dsb") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
    }

    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return CallAs<CDisclaimerGUI>(caller, query, posted);
    }
    // The defaults make a save that is accepted: a global disclaimer, domain 0, for incoming mail
    // only. Tests change just the fields they are about.
    struct Form {
        int64_t domain = 0;
        std::string name;
        int in = 1, out = 0, internal = 0;
        int disabled = 0;
        std::string templ = "Sent through us.";
    };
    // The strings go into the XML as they stand, so names and templates used here must not contain
    // markup characters. The out field is posted as EnableExternal and comes back as the rule's
    // outbound.
    static std::string Posted(const Form& f) {
        return "<root><Domain>" + std::to_string(f.domain) + "</Domain><Name>" + f.name + "</Name><Disabled>" +
               std::to_string(f.disabled) + "</Disabled><Type>0</Type><EscapeHtml>1</EscapeHtml><Template>" + f.templ +
               "</Template><EnableIncoming>" + std::to_string(f.in) + "</EnableIncoming><EnableExternal>" +
               std::to_string(f.out) + "</EnableExternal><EnableInternal>" + std::to_string(f.internal) +
               "</EnableInternal></root>";
    }
    // An id of 0 leaves the id out of the query, which makes the page create a disclaimer instead
    // of changing one.
    Answer Save(const Caller& caller, const Form& f, int64_t id = 0) {
        return Call(caller, "view=disclaimer_edit&POSTXML=1" + (id ? "&id=" + std::to_string(id) : std::string()),
                    Posted(f));
    }
    int64_t Named(const std::string& name) {
        DbCall call(Db());
        auto& st = call.St();
        // max gives one row even when no name matches, and its value is then null; that is why
        // IsNull is asked as well as Fetch, and why an unknown name ends as 0.
        st.Prepare("select max(id) from disclaimers where name=?");
        st.Set(1, name);
        st.Execute();
        return st.Fetch() && !st.IsNull(1) ? st.GetInt64(1) : 0;
    }
    // The disclaimer's row, its rule and its script as text.
    std::string State(int64_t id) {
        // Two equal texts mean that none of these columns changed in between. The filterid is
        // among them, so a script replaced by another with the same content would show too.
        return pagetest::RowsText(Db(), "select domainid, enabled, name, template from disclaimers where id=?", id) +
               pagetest::RowsText(
                   Db(), "select inbound, outbound, internal, filterid from disclaimerrules where disclaimerid=?", id) +
               pagetest::RowsText(
                   Db(),
                   "select f.enabled, f.scope, f.ownerid, f.script from filters f join disclaimerrules r "
                   "on r.filterid = f.id where r.disclaimerid=?",
                   id);
    }
    int64_t Saved(const Caller& caller, const Form& f) {
        const Answer answer = Save(caller, f);
        // An EXPECT, because ASSERT can't be used in a function that returns a value. After a
        // failed save the caller gets whatever Named finds, 0 for a new name.
        EXPECT_EQ(answer.error, "");
        return Named(f.name);
    }

    DomainRecord b_;
};

TEST_F(DisclaimerPageTest, SaveWritesRowScriptAndRule) {
    // Read before the save, so that the dirty mark checked after it can be put down to the save.
    rules_.GetStageRules(Db(), 5);
    Form f;
    f.domain = a_.id;
    f.name = Unique("inbound");
    const int64_t id = Saved(AdminA(), f);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(rules_.IsStageDirty(5));
    DisclaimerRuleRecord rule;
    ASSERT_TRUE(ReadDisclaimerRules(rule, Db(), id));
    EXPECT_EQ(rule.inbound, 1);
    EXPECT_EQ(rule.outbound, 0);
    EXPECT_EQ(rule.internal, 0);
    ScriptRecord script;
    ASSERT_TRUE(ReadScript(Db(), script, rule.filterid));
    // The script is named after the disclaimer's id and not its name, which is why the rename
    // further down leaves it alone.
    EXPECT_EQ(script.name, std::to_string(id));
    EXPECT_EQ(script.reason, MessageReason::Disclaimer);
    EXPECT_EQ(script.event, 5);
    EXPECT_EQ(StoredNumber(script.scope), 2);
    // A domain's disclaimer gives its script that domain as owner, so the filter row and the
    // disclaimer row must agree on it.
    EXPECT_EQ(script.ownerId, a_.id);
    EXPECT_EQ(script.enabled, 1);
    EXPECT_GE(script.ordinal, 1000);
    EXPECT_EQ(script.script, BuildDisclaimerScript(true, false, false, std::to_string(id)));

    // Changed and renamed: the same rows, the script keeps its name.
    f.name = Unique("renamed");
    f.out = 1;
    ASSERT_EQ(Save(AdminA(), f, id).error, "");
    DisclaimerRuleRecord after;
    ASSERT_TRUE(ReadDisclaimerRules(after, Db(), id));
    // The same ids show that the rule and script were updated in place, not deleted and written
    // again.
    EXPECT_EQ(after.id, rule.id);
    EXPECT_EQ(after.filterid, rule.filterid);
    EXPECT_EQ(after.outbound, 1);
    ASSERT_TRUE(ReadScript(Db(), script, rule.filterid));
    EXPECT_EQ(script.name, std::to_string(id));
    // Incoming is still on from the first save, so adding outgoing moves the script to the form
    // with anyof and not verify \"internal\".
    EXPECT_EQ(script.script, BuildDisclaimerScript(true, true, false, std::to_string(id)));
}

TEST_F(DisclaimerPageTest, WithoutADirectionNothingIsWritten) {
    const int64_t disclaimers = Int("select count(*) from disclaimers");
    const int64_t filters = Int("select count(*) from filters");
    Form f;
    f.name = Unique("nowhere");
    // Incoming is the only direction on by default, so clearing it leaves none.
    f.in = 0;
    EXPECT_EQ(Save(Global(), f).error, Text(3154));
    // Both tables are counted: a script left without its disclaimer would not be seen by looking
    // for the name alone.
    EXPECT_EQ(Int("select count(*) from disclaimers"), disclaimers);
    EXPECT_EQ(Int("select count(*) from filters"), filters);
    // Nor is an existing one changed to none.
    Form kept;
    kept.name = Unique("kept");
    const int64_t id = Saved(Global(), kept);
    const std::string before = State(id);
    kept.in = 0;
    EXPECT_EQ(Save(Global(), kept, id).error, Text(3154));
    EXPECT_EQ(State(id), before);
}

// A test-only trigger refuses the script's or the rule's write: a new
// disclaimer leaves nothing behind, an existing one keeps what it had.
TEST_F(DisclaimerPageTest, AFailedScriptOrRuleWriteIsUndone) {
    struct Case {
        const char* table;
        const char* when;
    };
    // The condition goes into the trigger body. On filters it refuses only rows with reason 41 and
    // lets other scripts through; on disclaimerrules every write is refused. The second case fails
    // later in the save, when a script may already have been written and has to be taken back.
    const Case cases[] = {{"filters", "new.reason = 41"}, {"disclaimerrules", "1 = 1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Form existing;
        existing.name = Unique("before");
        existing.domain = a_.id;
        // Saved before the trigger exists, so there is a complete disclaimer for the refused
        // change to fall back to.
        const int64_t id = Saved(Global(), existing);
        const std::string before = State(id);
        const int64_t disclaimers = Int("select count(*) from disclaimers");
        const int64_t filters = Int("select count(*) from filters");
        Exec("create exception qm_test_refused 'refused by the test'");
        // The trigger covers insert and update, so the same one stops the new disclaimer and the
        // change to the existing one. The exception has to be created before the trigger that
        // names it, and dropped after it.
        Exec(std::string("create trigger qm_test_refuse for ") + c.table + " before insert or update as begin if (" +
             c.when + ") then exception qm_test_refused; end");
        Form fresh;
        fresh.name = Unique("never");
        const Answer refusedNew = Save(Global(), fresh);
        // Name, template and a direction all change, so a part of the save that stayed behind in
        // the row, the rule or the script would alter State.
        Form changed = existing;
        changed.name = Unique("after");
        changed.templ = "Changed text";
        changed.out = 1;
        const Answer refusedOld = Save(Global(), changed, id);
        // Dropped before the results are looked at, and in each round, because the next case
        // creates both again under the same names.
        Exec("drop trigger qm_test_refuse");
        Exec("drop exception qm_test_refused");
        EXPECT_EQ(refusedNew.error, Text(1748));
        EXPECT_EQ(refusedOld.error, Text(1748));
        EXPECT_EQ(Named(fresh.name), 0);
        EXPECT_EQ(Int("select count(*) from disclaimers"), disclaimers);
        EXPECT_EQ(Int("select count(*) from filters"), filters);
        EXPECT_EQ(State(id), before);
    }
}

TEST_F(DisclaimerPageTest, SwitchingOffAndTheList) {
    Form f;
    f.name = Unique("switch");
    const int64_t id = Saved(Global(), f);
    ASSERT_EQ(
        Call(Global(), "view=disclaimer_list&POSTXML=1&Action=Enable&enabled=0&id=" + std::to_string(id), "<root/>")
            .error,
        "");
    DisclaimerRecord record;
    ASSERT_TRUE(ReadDisclaimer(record, Db(), id));
    EXPECT_EQ(record.enabled, 0);
    DisclaimerRuleRecord rule;
    ASSERT_TRUE(ReadDisclaimerRules(rule, Db(), id));
    ScriptRecord script;
    ASSERT_TRUE(ReadScript(Db(), script, rule.filterid));
    // Switching off has to reach the script as well as the disclaimer's row, as each has an
    // enabled flag of its own.
    EXPECT_EQ(script.enabled, 0);

    // A disclaimer without a rule lists 0 for its directions; the global ones "Global".
    DisclaimerRecord bare;
    bare.name = Unique("bare");
    // Written straight to the table and not through the page, which is how it comes to have no
    // rule.
    ASSERT_TRUE(WriteDisclaimer(bare, Db(), 0));
    // The large page size is there to keep both disclaimers on the one page that is read.
    const pagetest::PageXml list(Call(Global(), "view=disclaimer_list&List=1&ItemsPerPage=500").xml);
    const std::string at = "/root/Disclaimer[@id='" + std::to_string(bare.id) + "']";
    EXPECT_EQ(list.One(at + "/domainname"), "Global");
    // The three attributes are joined, so a single comparison with \"000\" checks them all.
    EXPECT_EQ(list.One(at + "/@inbound") + list.One(at + "/@outbound") + list.One(at + "/@internal"), "000");
    EXPECT_EQ(list.One("/root/Disclaimer[@id='" + std::to_string(id) + "']/@inbound"), "1");
    // Its form is "not found": it has no rule.
    EXPECT_NE(Call(Global(), "view=disclaimer_edit&id=" + std::to_string(bare.id)).error, "");

    // Deleted from the list (with the token): row and script gone.
    EXPECT_EQ(Call(Global(), "view=disclaimer_list&List=1&Action=Delete&Selected=" + std::to_string(id)).status, 403);
    ASSERT_EQ(Call(Global(), "view=disclaimer_list&List=1&Action=Delete&QMToken=" + std::string(kToken) +
                                 "&Selected=" + std::to_string(id))
                  .error,
              "");
    EXPECT_FALSE(ReadDisclaimer(record, Db(), id));
    // Uses the filterid read before the delete, since the rule that led to the script can't be
    // relied on afterwards.
    EXPECT_EQ(Int("select count(*) from filters where id=?", rule.filterid), 0);
}

TEST_F(DisclaimerPageTest, ADomainAdministratorIsRefusedOtherDomainsAndGlobalDisclaimers) {
    Form global;
    global.name = Unique("global");
    Form other;
    other.name = Unique("other");
    other.domain = b_.id;
    // Each with its refusal: global data, another domain's.
    const std::pair<int64_t, int> refused[] = {{Saved(Global(), global), 1141}, {Saved(Global(), other), 7650}};
    Form mine;
    mine.name = Unique("mine");
    mine.domain = a_.id;
    const int64_t own = Saved(AdminA(), mine);
    for (const auto& [id, refusal] : refused) {
        SCOPED_TRACE(id);
        const std::string before = State(id);
        const std::string sid = std::to_string(id);
        EXPECT_EQ(Call(AdminA(), "view=disclaimer_edit&id=" + sid).error, Text(refusal));
        // Posts the administrator's own domain over a foreign id. The posted domain alone would
        // pass, so the refusal has to come from the domain the disclaimer is stored under.
        Form taken = mine;
        taken.name = "taken";
        EXPECT_EQ(Save(AdminA(), taken, id).error, Text(refusal));
        EXPECT_EQ(Call(AdminA(), "view=disclaimer_list&POSTXML=1&Action=Enable&enabled=0&id=" + sid, "<root/>").error,
                  Text(refusal));
        // The token is sent, so the refusal is about rights and not the 403 for a missing token.
        EXPECT_EQ(Call(AdminA(),
                       "view=disclaimer_list&List=1&Action=Delete&QMToken=" + std::string(kToken) + "&Selected=" + sid)
                      .error,
                  Text(refusal));
        // Compared after opening, saving, switching off and deleting have all been tried, so one
        // check covers the four.
        EXPECT_EQ(State(id), before);
    }
    // His own moved to another domain by the post: refused, unchanged.
    const std::string before = State(own);
    Form moved = mine;
    // The reverse of the case above: the stored domain is his and the posted one is not, so both
    // have to be checked. Domain 0 would turn it into a global disclaimer and gets that refusal
    // instead.
    moved.domain = b_.id;
    EXPECT_EQ(Save(AdminA(), moved, own).error, Text(7650));
    moved.domain = 0;
    EXPECT_EQ(Save(AdminA(), moved, own).error, Text(1141));
    EXPECT_EQ(State(own), before);
    // The list follows the same rule when its domain is named in the query: b_ is refused as a
    // foreign domain and 0 as global data.
    EXPECT_EQ(Call(AdminA(), "view=disclaimer_list&List=1&domain=" + std::to_string(b_.id)).error, Text(7650));
    EXPECT_EQ(Call(AdminA(), "view=disclaimer_list&List=1&domain=0").error, Text(1141));
}

} // namespace
} // namespace disclaimerpagetest
