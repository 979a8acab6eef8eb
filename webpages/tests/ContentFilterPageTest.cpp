// The content filter pages on the real database: who may list, open, save,
// delete and switch which rule, what a save stores, which posts are refused
// with which text, and which stage each change marks for compiling again.
#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/RulesMgr.h"
#include "testsupport/ProjectTexts.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "webpages/ContentFilterPage.h"
#include "webpages/ContentFilterScript.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageTestWorld.h"
#include "webpages/tests/RuleXmlBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace contentfilterpagetest {
namespace {

// Call hands this to each page call and Delete repeats it as QMToken, so a delete with the token
// and one without it differ in nothing else.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

using pagetest::Answer;
using pagetest::Caller;
using rulexml::Rule;

// Expected errors are looked up by number, not spelled out, so they follow the language texts that
// SetUp loads; call this only after that.
std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }
// Puts the value in place of the first "%s" only, two characters long, and leaves a text without
// one unchanged.
std::string Filled(int id, const std::string& value) {
    std::string text = Text(id);
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The rule travels inside a RuleXML element, so a broken rule can be posted in the same wrapper as
// a good one.
std::string Posted(const std::string& ruleXml) { return "<root>" + rulexml::Element("RuleXML", ruleXml) + "</root>"; }

// Every field of a row, to see that a refused request left it alone.
auto Fields(const ScriptRecord& r) {
    // make_tuple copies the values, so a tuple taken before the requests still holds the old row
    // when it is compared with a fresh read.
    return std::make_tuple(r.id, r.ownerId, r.scope, r.editor, r.reason, r.enabled, r.event, r.ordinal, r.name,
                           r.script);
}

// Each test gets two domains, a global administrator, an administrator of a_ only and a plain
// user. Save, Delete, Enable and Form all go through Call to the page, while Stored, Count and
// NewestRule read the database directly, so a test checks the effect of a request apart from the
// answer.
class ContentFilterPageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        services_.sessions = &sessions_;
        // The page gets the same rules manager that the tests ask with IsStageDirty; with a
        // separate one the marks set by a request would not be seen.
        services_.rules = &rules_;
        a_.Name = Unique("cfa") + ".test";
        b_.Name = Unique("cfb") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), a_, 0));
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
        // The three users all belong to a_ and differ in the last argument: 0 for the global
        // administrator, the domain's id for its administrator, nothing for the plain user.
        global_ = pagetest::AddUser(Db(), "root", a_.id, {0});
        adminA_ = pagetest::AddUser(Db(), "dom", a_.id, {a_.id});
        plain_ = pagetest::AddUser(Db(), "ann", a_.id);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a skipped or failed SetUp, so this can run without
        // sessions or loaded texts.
        sessions_.RemoveAll();
        qmtest::ForgetProjectLanguageTexts();
    }

    // A filters row through the data functions.
    int64_t AddScript(int64_t owner, MessageReason reason = MessageReason::ContentFilter, int16_t editor = 0,
                      int16_t event = 6) {
        // The default reason, editor 0 and event 6 make a row that the pages take for a content
        // filter. Changing any one of the three gives a row that they refuse, which the refusal
        // test relies on. Owner 0 means a global row, any other owner a domain row.
        ScriptRecord record;
        record.ownerId = owner;
        record.scope = owner ? ScriptScope::Domain : ScriptScope::Global;
        record.reason = reason;
        record.editor = editor;
        record.event = event;
        record.ordinal = 1200;
        record.name = Unique("stored");
        record.script = "require \"fileinto\";\r\nfileinto \"spam\";";
        EXPECT_TRUE(WriteScript(Db(), record));
        return record.id;
    }
    ScriptRecord Stored(int64_t id) {
        ScriptRecord record;
        // ReadScript also succeeds when no row has this id, so the id is set to 0 first: a result
        // with id 0 means that the row is gone.
        record.id = 0;
        EXPECT_TRUE(ReadScript(Db(), record, id));
        return record;
    }
    // Counts the rows of all owners, so a row stored under a wrong owner shows up too.
    int64_t Count() { return Int("select count(*) from filters"); }

    // The two flags fall step by step: both set for the global administrator, only the first for a
    // domain administrator, none for the plain user.
    Caller Global() const { return {global_, true, true}; }
    Caller AdminA() const { return {adminA_, true, false}; }
    Caller Plain() const { return {plain_, false, false}; }

    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return pagetest::CallPage<CContentFilterGUI>(Db(), services_, caller, kToken, query, posted);
    }
    // Id 0 leaves the parameter out and asks for a new rule; id 7 appends "&id=7" and asks to
    // overwrite that row.
    Answer Save(const Caller& caller, const std::string& ruleXml, int64_t id = 0) {
        return Call(caller, "view=content_filter_rule&POSTXML=1" + (id ? "&id=" + std::to_string(id) : std::string()),
                    Posted(ruleXml));
    }
    // A delete has no posted body: row, action and token all stand in the query. With token false
    // the QMToken parameter is missing altogether, not empty.
    Answer Delete(const Caller& caller, int64_t id, bool token = true) {
        return Call(caller, "view=content_filter_list&List=1&Action=Delete&Selected=" + std::to_string(id) +
                                (token ? std::string("&QMToken=") + kToken : std::string()));
    }
    // The new state stands in the query; the posted document is an empty root.
    Answer Enable(const Caller& caller, int64_t id, int enabled) {
        return Call(
            caller,
            "view=content_filter_list&POSTXML=1&id=" + std::to_string(id) + "&enabled=" + std::to_string(enabled),
            "<root/>");
    }
    Answer Form(const Caller& caller, int64_t id) {
        return Call(caller, "view=content_filter_rule&id=" + std::to_string(id));
    }

    // A valid rule that the refusal cases spoil in one place each: item 5 with comparator 1 is
    // "subject contains", and action 1 is reject with rejectStr as its text.
    Rule RuleOf(int64_t domain, const std::string& name = "Test rule") {
        Rule rule;
        rule.domain = domain;
        rule.name = name;
        rule.conditions = {{5, 1, "", 0, {"[TEST-CF]"}}};
        rule.action.type = 1;
        rule.action.rejectStr = "No thanks";
        return rule;
    }
    // Uses the builder itself to get the expected text, so the page tests only show that the page
    // stores what the builder returns. The exact bytes are pinned in ContentFilterScriptTest.
    static std::string Script(const Rule& rule) {
        CXmlDocument doc;
        doc.SetDocument(rulexml::ToXml(rule));
        return BuildContentFilterScript(doc, doc.FindElementAt(0, 0, "rule"), rule.logic);
    }
    // The new row a save added, or 0.
    int64_t NewestRule(const std::string& name) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select max(id) from filters where name=?");
        st.Set(1, name);
        st.Execute();
        // max() over no rows still returns one row, holding NULL, so a successful Fetch alone does
        // not mean that the rule exists.
        return st.Fetch() && !st.IsNull(1) ? st.GetInt64(1) : 0;
    }
    // Compiles the stage, which clears its mark.
    void ClearMark(int stage) {
        rules_.GetStageRules(Db(), stage);
        // A failing ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_FALSE(rules_.IsStageDirty(stage));
    }

    Services services_;
    CSessionMap sessions_;
    CRulesMgr rules_;
    DomainRecord a_, b_;
    int64_t global_ = 0, adminA_ = 0, plain_ = 0;
};

// Follows one rule from its first save to its deletion. The steps build on each other: each uses
// the row, the ordinal and the stage marks that the earlier ones left.
TEST_F(ContentFilterPageTest, DomainAdministratorSavesOpensSwitchesAndDeletesHisOwnRule) {
    const Rule rule = RuleOf(a_.id, Unique("own"));
    // Without this the stage could be marked already, and the check after the save would prove
    // nothing.
    ClearMark(6);
    Answer saved = Save(AdminA(), rulexml::ToXml(rule));
    ASSERT_EQ(saved.error, "");
    EXPECT_TRUE(rules_.IsStageDirty(6));
    const int64_t id = NewestRule(rule.name);
    ASSERT_NE(id, 0);
    ScriptRecord stored = Stored(id);
    EXPECT_EQ(stored.ownerId, a_.id);
    EXPECT_EQ(stored.scope, ScriptScope::Domain);
    EXPECT_EQ(stored.reason, MessageReason::ContentFilter);
    EXPECT_EQ(stored.editor, 0);
    EXPECT_EQ(stored.event, 6);
    EXPECT_EQ(stored.enabled, 1);
    // The domain is new and this is its first rule, which gets 1000; the second save below moves
    // it.
    EXPECT_EQ(stored.ordinal, 1000);
    EXPECT_EQ(stored.script, Script(rule));

    // His form: the row, its parse tree with the reject, the menu.
    const Answer form = Form(AdminA(), id);
    ASSERT_EQ(form.error, "");
    // The closing quote belongs to the search text, so that id 12 is not found in id 123.
    EXPECT_NE(form.xml.find("<Script id=\"" + std::to_string(id) + "\""), std::string::npos) << form.xml;
    EXPECT_NE(form.xml.find("<COMMAND Type=\"reject\""), std::string::npos) << form.xml;
    EXPECT_NE(form.xml.find("<ARG2>[TEST-CF]</ARG2>"), std::string::npos) << form.xml;
    EXPECT_NE(form.xml.find("<All>1</All>"), std::string::npos);

    // Saved again under its id: same row, new text, the highest ordinal of its owner.
    AddScript(a_.id); // ordinal 1200
    Rule changed = rule;
    changed.action.rejectStr = "Go away";
    ASSERT_EQ(Save(AdminA(), rulexml::ToXml(changed), id).error, "");
    stored = Stored(id);
    EXPECT_EQ(stored.script, Script(changed));
    // The rule moves from 1000 to 1200, the ordinal of the row just added, not to a number above
    // it.
    EXPECT_EQ(stored.ordinal, 1200);
    // A save that had inserted a second row of this name would give a higher id here.
    EXPECT_EQ(NewestRule(rule.name), id);

    // Switched off: only stage 6 is marked.
    for (int stage = 1; stage <= 6; ++stage) ClearMark(stage);
    ASSERT_EQ(Enable(AdminA(), id, 0).error, "");
    EXPECT_EQ(Stored(id).enabled, 0);
    for (int stage = 1; stage <= 5; ++stage) EXPECT_FALSE(rules_.IsStageDirty(stage)) << stage;
    EXPECT_TRUE(rules_.IsStageDirty(6));

    // A delete GET needs the token; with it the row goes and its stage is marked.
    EXPECT_EQ(Delete(AdminA(), id, false).status, 403);
    EXPECT_EQ(Stored(id).id, id);
    // Switching the rule off left stage 6 marked, so it is cleared again before the delete is
    // judged.
    ClearMark(6);
    ASSERT_EQ(Delete(AdminA(), id).error, "");
    EXPECT_EQ(Stored(id).id, 0);
    EXPECT_TRUE(rules_.IsStageDirty(6));
}

TEST_F(ContentFilterPageTest, DomainAdministratorIsRefusedEverythingOutsideHisRules) {
    // Five rows, each outside his rules for a different reason: owner 0, owner b_, editor 5,
    // another reason, event 5. The last two belong to his own domain, so ownership alone does not
    // admit a row. The system row has owner 0 like the global one but gets the text for "not a
    // content filter", so the kind of row decides before its owner does.
    const int64_t global = AddScript(0);
    const int64_t ofB = AddScript(b_.id);
    const int64_t system = AddScript(0, MessageReason::ContentFilter, 5);
    const int64_t sieve = AddScript(a_.id, MessageReason::SieveEditor);
    const int64_t otherStage = AddScript(a_.id, MessageReason::ContentFilter, 0, 5);
    const std::string denied = Text(1141);
    // Another domain's rules are refused as such; rows of other editors
    // are no content filters at all.
    const std::string otherDomain = Text(7650);
    const std::string notOne = Text(7702);
    // Taken after the test's own inserts and compared at the end, so no refused request may add or
    // remove a row.
    const int64_t rows = Count();

    // New rules for no domain or another one.
    for (const auto& [domain, refusal] : {std::pair{int64_t(0), denied}, std::pair{b_.id, otherDomain}}) {
        const Rule rule = RuleOf(domain, Unique("refused"));
        EXPECT_EQ(Save(AdminA(), rulexml::ToXml(rule)).error, refusal) << domain;
        EXPECT_EQ(NewestRule(rule.name), 0);
    }
    for (const auto& [id, refusal] : {std::pair{global, denied}, std::pair{ofB, otherDomain}, std::pair{system, notOne},
                                      std::pair{sieve, notOne}, std::pair{otherStage, notOne}}) {
        SCOPED_TRACE("row " + std::to_string(id));
        // Read once and compared after all four requests, so a change by any of them is noticed.
        const auto before = Fields(Stored(id));
        // The posted rule names his own domain and would be accepted as a new one; the refusal has
        // to come from the row that the id points to.
        EXPECT_EQ(Save(AdminA(), rulexml::ToXml(RuleOf(a_.id)), id).error, refusal);
        EXPECT_EQ(Delete(AdminA(), id).error, refusal);
        EXPECT_EQ(Enable(AdminA(), id, 0).error, refusal);
        const Answer form = Form(AdminA(), id);
        EXPECT_EQ(form.error, refusal);
        // A refused form must not carry the row's data beside its error.
        EXPECT_EQ(form.xml.find("<Script"), std::string::npos);
        EXPECT_EQ(Fields(Stored(id)), before);
    }
    // Nor the lists of others: the global list, B's list.
    EXPECT_EQ(Call(AdminA(), "view=content_filter_list&List=1&domain=0").error, denied);
    EXPECT_EQ(Call(AdminA(), "view=content_filter_list&List=1&domain=" + std::to_string(b_.id)).error, otherDomain);
    // A plain user gets no page at all.
    EXPECT_EQ(Call(Plain(), "view=content_filter_list&List=1").error, denied);
    EXPECT_EQ(Save(Plain(), rulexml::ToXml(RuleOf(0))).error, denied);
    // An unknown id is no rule at all.
    EXPECT_EQ(Form(AdminA(), global + 100000).error, Text(7701));
    EXPECT_EQ(Count(), rows);

    // The global administrator may open the global rule, but not a system rule or a Sieve script.
    EXPECT_EQ(Form(Global(), global).error, "");
    EXPECT_EQ(Form(Global(), system).error, notOne);
    EXPECT_EQ(Delete(Global(), sieve).error, notOne);
}

TEST_F(ContentFilterPageTest, ListsShowTheRulesOfTheirOwnerOnly) {
    const int64_t global = AddScript(0);
    const int64_t ofA = AddScript(a_.id);
    const int64_t ofB = AddScript(b_.id);
    const auto has = [](const Answer& answer, int64_t id) {
        return answer.xml.find("<Script id=\"" + std::to_string(id) + "\"") != std::string::npos;
    };
    // Without "domain" the global administrator gets the global rules only, not those of all
    // domains.
    const Answer globalList = Call(Global(), "view=content_filter_list&List=1");
    ASSERT_EQ(globalList.error, "");
    EXPECT_TRUE(has(globalList, global));
    EXPECT_FALSE(has(globalList, ofA));
    EXPECT_FALSE(has(globalList, ofB));
    // The ajax view takes the same parameters, and here it has to keep owners apart in the same
    // way.
    const Answer listOfB = Call(Global(), "view=content_filter_list_ajax&List=1&domain=" + std::to_string(b_.id));
    EXPECT_TRUE(has(listOfB, ofB));
    EXPECT_FALSE(has(listOfB, global));
    // A domain administrator without "domain": his domain's list.
    const Answer listOfA = Call(AdminA(), "view=content_filter_list&List=1");
    ASSERT_EQ(listOfA.error, "");
    EXPECT_TRUE(has(listOfA, ofA));
    EXPECT_FALSE(has(listOfA, global));
    // His new-rule form carries his domain, for the editor to post back.
    const Answer form = Call(AdminA(), "view=content_filter_rule");
    // Id 0 stands for a rule not yet stored, matching Save, which leaves the id out for a new one.
    EXPECT_NE(form.xml.find("<Script id=\"0\" domainid=\"" + std::to_string(a_.id) + "\""), std::string::npos)
        << form.xml;
    EXPECT_NE(form.xml.find("<BLOCK"), std::string::npos);
    // The global administrator saves a global rule (scope 1) and one of B (scope 2).
    for (const int64_t domain : {int64_t(0), b_.id}) {
        const Rule rule = RuleOf(domain, Unique("by-global"));
        ASSERT_EQ(Save(Global(), rulexml::ToXml(rule)).error, "");
        const ScriptRecord stored = Stored(NewestRule(rule.name));
        EXPECT_EQ(stored.ownerId, domain);
        EXPECT_EQ(stored.scope, domain ? ScriptScope::Domain : ScriptScope::Global);
    }
}

// Each post spoils one part of a rule that would otherwise be accepted, so the error text shows
// which check refused it.
TEST_F(ContentFilterPageTest, MalformedRulesAreRefusedWithTheirTextAndStoreNothing) {
    const auto withCondition = [&](int item, int comparator) {
        Rule rule = RuleOf(a_.id);
        rule.conditions[0].item = item;
        rule.conditions[0].comparator = comparator;
        return rulexml::ToXml(rule);
    };
    // The default address is well formed, so in the cases that change only the type nothing else
    // can cause the refusal.
    const auto withAction = [&](int type, const std::string& to = "x@y.test") {
        Rule rule = RuleOf(a_.id);
        rule.action.type = type;
        rule.action.to = to;
        return rulexml::ToXml(rule);
    };
    const std::string domain = std::to_string(a_.id);
    struct Case {
        std::string ruleXml;
        std::string error;
    };
    // The numeric cases stand just outside both ends of the accepted ranges: items 1 to 6,
    // comparators 1 to 13, actions 1 to 8. The last case is an alert whose address contains a line
    // with a lone dot. That line would end the alert's text, and the redirect after it would
    // become a command of its own, so line breaks are refused and the field "to" is named.
    const Case kCases[] = {
        {"", Text(kTextRuleNotWellFormed)},
        {"<rule><domain>" + domain + "</domain>", Text(kTextRuleNotWellFormed)},
        {"not xml at all", Text(kTextRuleNotWellFormed)},
        {"<other><rule/></other>", Text(kTextRuleMissing)},
        {"<rule><domain>" + domain +
             "</domain><name>n</name><condition><item>5</item><comparator>1</comparator>"
             "</condition></rule>",
         Text(kTextRuleNoAction)},
        {withCondition(0, 1), Filled(kTextRuleBadItem, "0")},
        {withCondition(7, 1), Filled(kTextRuleBadItem, "7")},
        {withCondition(5, 14), Filled(kTextRuleBadComparator, "14")},
        {withCondition(5, 0), Filled(kTextRuleBadComparator, "0")},
        {withAction(0), Filled(kTextRuleBadAction, "0")},
        {withAction(9), Filled(kTextRuleBadAction, "9")},
        {withAction(7, "a@b.test\n.\nredirect \"evil@x.test\";\nalert text:"), Filled(kTextRuleAlertLineBreak, "to")},
    };
    const int64_t rows = Count();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ruleXml);
        EXPECT_EQ(Save(AdminA(), c.ruleXml).error, c.error);
    }
    // A number that wraps in 32 bits is still out of range.
    std::string wrapped = withCondition(5, 1);
    // 4294967301 is 2 to the 32nd plus 5, so cut to 32 bits it would read as the valid item 5. The
    // 14 is the length of the replaced element.
    wrapped.replace(wrapped.find("<item>5</item>"), 14, "<item>4294967301</item>");
    EXPECT_EQ(Save(AdminA(), wrapped).error, Filled(kTextRuleBadItem, "4294967301"));
    // A rule without conditions does not parse: the parser's text.
    Rule none = RuleOf(a_.id);
    // The script then holds "if anyof()", and the parser stops at the closing bracket, which its
    // error text names.
    none.conditions.clear();
    const Answer empty = Save(AdminA(), rulexml::ToXml(none));
    EXPECT_NE(empty.error, "");
    EXPECT_NE(empty.error.find(")"), std::string::npos) << empty.error;
    // The parser's error names the rule, the line and the column.
    EXPECT_EQ(empty.field, none.name);
    EXPECT_EQ(empty.line, 3);
    EXPECT_EQ(empty.position, 10);
    // No RuleXML at all: the getter's error.
    EXPECT_NE(Call(AdminA(), "view=content_filter_rule&POSTXML=1", "<root/>").error, "");
    EXPECT_EQ(Count(), rows);
}

} // namespace
} // namespace contentfilterpagetest
