// The rules list page on the real database: the list by event and ordinal,
// switching, deleting and reordering with the stages marked, the ordinals
// domain copies keep, a failed order, the token on every action, and the
// outbreak rules shown only while the classifier runs.
#include "database/connection/DbUtilities.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/RuleChanges.h"
#include "foundation/config/EngineServices.h"
#include "screening/av/TScanner.h"
#include "testsupport/TestSupport.h"
#include "webpages/RulesListPage.h"
#include "webpages/tests/RulePagesTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ruleslistpagetest {
namespace {

constexpr const char* kToken = pagetest::kRulePageToken;
using pagetest::Answer;
using pagetest::Caller;

// A pointer to the function, so a text is looked up when a test calls it and not while the
// program's statics are being set up.
const auto Text = pagetest::EnglishText;

class RulesListPageTest : public pagetest::RulePageTest {
protected:
    // The base class may skip or fail, and its early return does not end this method, hence the
    // second check before the sink is set.
    void SetUp() override {
        pagetest::RulePageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // From here on rule changes are reported to the fixture's own manager, whose stage marks
        // the tests read.
        SetRuleChangeSink(&rules_);
    }
    void TearDown() override {
        // The sink points at a member of this fixture, and each test has a fixture of its own, so
        // the pointer must be gone before the manager is destroyed.
        SetRuleChangeSink(nullptr);
        pagetest::RulePageTest::TearDown();
    }

    // The query is appended to the view as it stands, so it must be empty or begin with an
    // ampersand. The token sent is the same one CallAs hands to the page, so passing false is what
    // makes a request without a valid token.
    Answer Call(const std::string& query, bool token = true) {
        return CallAs<CRulesList>(Global(),
                                  "view=rules_list" + query + (token ? "&QMToken=" + std::string(kToken) : ""));
    }
    // The tests pass scope 1 with owner 0 for a global rule and scope 2 with a domain id for a
    // domain's copy. The enabled flag is not set here, so the record's default applies, and the
    // tests count on that being 1.
    int64_t Add(int16_t editor, int16_t scope, int64_t owner, int16_t event, int16_t ordinal, const std::string& name) {
        ScriptRecord record;
        record.editor = editor;
        record.scope = FromStoredNumber<ScriptScope>(scope);
        record.ownerId = owner;
        record.event = event;
        record.ordinal = ordinal;
        record.name = name;
        record.script = "keep;";
        EXPECT_TRUE(WriteScript(Db(), record));
        return record.id;
    }
    // Starting from id 0 lets a caller recognise a missing row: the id that comes back then
    // differs from the one asked for.
    ScriptRecord Stored(int64_t id) {
        ScriptRecord record;
        record.id = 0;
        ReadScript(Db(), record, id);
        return record;
    }
    // Covers the same six stages as AllMarked. Called after a test's rows are written, so a mark
    // found later comes from the request and not from the setup.
    void ClearMarks() {
        for (int stage = 1; stage <= 6; ++stage) rules_.GetStageRules(Db(), stage);
    }
    bool AllMarked() const {
        for (int stage = 1; stage <= 6; ++stage)
            if (!rules_.IsStageDirty(stage)) return false;
        return true;
    }
};

// The rows are added out of order on purpose. The one with event 1 and ordinal 900 must come
// before those with event 2, so the event outranks the ordinal, and within event 2 the domain's
// row with 10 comes before the global one with 20.
TEST_F(RulesListPageTest, ListIsByEventThenOrdinalAndOnlyForGlobalAdministrators) {
    const std::string stem = Unique("order");
    const int64_t late = Add(0, 1, 0, 2, 20, stem + "-late");
    const int64_t early = Add(0, 2, a_.id, 2, 10, stem + "-early");
    const int64_t before = Add(0, 1, 0, 1, 900, stem + "-stage1");
    const Answer list = Call("", false);
    ASSERT_EQ(list.error, "");
    const pagetest::PageXml xml(list.xml);
    std::vector<std::string> ids;
    // The database is shared, so the list can hold other rules. The unique stem picks out this
    // test's rows and keeps them in document order.
    for (const std::string& id : xml.All("/root/Scripts/Script[starts-with(Name,'" + stem + "')]/@id"))
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{std::to_string(before), std::to_string(early), std::to_string(late)}));
    EXPECT_EQ(xml.One("/root/Scripts/Script[@id='" + std::to_string(early) + "']/@domainid"), std::to_string(a_.id));
    // The domain administrator sends a valid token with the switch, so the refusal is about the
    // caller's rights. The row still being enabled shows that nothing was written first.
    const Caller admin = AdminA();
    EXPECT_EQ(CallAs<CRulesList>(admin, "view=rules_list").error, Text(1141));
    EXPECT_EQ(
        CallAs<CRulesList>(admin, "view=rules_list&Enable=0&Script=" + std::to_string(late) + "&QMToken=" + kToken)
            .error,
        Text(1141));
    EXPECT_EQ(Stored(late).enabled, 1);
}

// Switching and deleting at their edges: one request each, what the table
// holds after it.
TEST_F(RulesListPageTest, SwitchDeleteAndTheirMarks) {
    struct Case {
        const char* name;
        std::string query; // "%" stands for the script's id
        int enabledAfter;  // -1: the row is gone
    };
    // Only the value 1 switches a rule on, so 2 switches it off like 0. When one request asks for
    // both, the switch is carried out and the row stays.
    const std::vector<Case> cases = {
        {"no action", "", 1},
        {"enable 0 switches off", "&Enable=0&Script=%", 0},
        {"enable 1 switches on", "&Enable=1&Script=%", 1},
        {"enable 2 switches off", "&Enable=2&Script=%", 0},
        {"enable and delete only switch", "&Enable=0&Script=%&Delete=%", 0},
        {"delete", "&Delete=%", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = Add(0, 1, 0, 4, 1234, Unique("switch"));
        // A new rule is already enabled, so it is switched off first to make switching on a real
        // change. The case is found by its name, so the two texts must stay equal.
        if (std::string(c.name) == "enable 1 switches on") WriteScriptIsEnabled(Db(), id, false);
        std::string query = c.query;
        // Replaces each placeholder, as a query may hold two. The loop ends because the digits of
        // an id bring in no new percent sign.
        for (size_t at; (at = query.find('%')) != std::string::npos;) query.replace(at, 1, std::to_string(id));
        ClearMarks();
        const Answer answer = Call(query);
        ASSERT_EQ(answer.error, "");
        EXPECT_NE(answer.xml.find("<Scripts"), std::string::npos);
        const ScriptRecord stored = Stored(id);
        // A deleted row is turned into -1, the value the case table uses for it.
        EXPECT_EQ(stored.id == id ? stored.enabled : -1, c.enabledAfter);
        // Switching must mark all six stages, while for a deletion only the rule's own stage 4 is
        // checked. A plain view of the list must leave that stage unmarked.
        if (query.find("Enable") != std::string::npos) {
            EXPECT_TRUE(AllMarked());
        }
        if (query.empty()) {
            EXPECT_FALSE(rules_.IsStageDirty(4));
        }
        if (c.enabledAfter == -1) {
            EXPECT_TRUE(rules_.IsStageDirty(4));
        }
        // Without the token the action is refused before it runs.
        if (!query.empty() && c.enabledAfter != -1) {
            EXPECT_EQ(Call("&Delete=" + std::to_string(id), false).status, 403);
            EXPECT_EQ(Stored(id).id, id);
        }
    }
}

// In the first order the positions are plain 0, copy 1, signing 2 and global 3. The copy ignores
// its own place and takes 3 from its global rule, and the signing rule keeps 32767. Skipped
// entries still use up a position, which is why the global rule gets 3 and not 1.
TEST_F(RulesListPageTest, NewOrderKeepsDomainCopiesAndMovesGlobalRulesWithTheirCopies) {
    // A built-in rule number no other test uses, its global row and a copy.
    const int16_t editor = 31;
    // A row left with this number would be a second global rule or copy beside the two made here.
    Exec("delete from filters where editor = 31");
    const std::string stem = Unique("reorder");
    const int64_t global = Add(editor, 1, 0, 3, 500, stem + "-system");
    const int64_t copy = Add(editor, 2, a_.id, 3, 501, stem + "-copy");
    const int64_t plain = Add(0, 1, 0, 3, 502, stem + "-plain");
    const int64_t signing = Add(32, 1, 0, 6, 32767, stem + "-signing");
    ClearMarks();
    const std::string order = std::to_string(plain) + "," + std::to_string(copy) + "," + std::to_string(signing) + "," +
                              std::to_string(global);
    ASSERT_EQ(Call("&RuleOrder=" + order).error, "");
    EXPECT_EQ(Stored(plain).ordinal, 0);
    EXPECT_EQ(Stored(copy).ordinal, 3); // moved with its global rule
    EXPECT_EQ(Stored(signing).ordinal, 32767);
    EXPECT_EQ(Stored(global).ordinal, 3);
    EXPECT_TRUE(AllMarked());
    // The copy alone in an order keeps its ordinal.
    ASSERT_EQ(Call("&RuleOrder=" + std::to_string(copy) + "," + std::to_string(plain)).error, "");
    // No global rule is in this order, so the copy stays at 3, while the plain rule takes 1, its
    // place after the copy.
    EXPECT_EQ(Stored(copy).ordinal, 3);
    EXPECT_EQ(Stored(plain).ordinal, 1);
    Exec("delete from filters where editor in (31, 32) and name starting with '" + stem + "'");
}

TEST_F(RulesListPageTest, AFailedOrderIsReportedAndNoListIsWritten) {
    const int64_t id = Add(0, 1, 0, 3, 777, Unique("refused"));
    Exec("create exception qm_test_order_refused 'order refused'");
    // Makes the database refuse any update that changes an ordinal. The rule is alone in the order
    // and would go from 777 to 0, so its write fails.
    Exec(
        "create trigger qm_test_refuse_order for filters before update as begin "
        "if (new.ordinal <> old.ordinal) then exception qm_test_order_refused; end");
    ClearMarks();
    const Answer answer = Call("&RuleOrder=" + std::to_string(id));
    // The trigger uses the exception and has to be dropped first. Both go before the checks, as
    // they would break reordering for other tests on the shared database.
    Exec("drop trigger qm_test_refuse_order");
    Exec("drop exception qm_test_order_refused");
    EXPECT_EQ(answer.error, Text(1526));
    EXPECT_EQ(answer.xml.find("<Scripts"), std::string::npos) << answer.xml;
    EXPECT_EQ(Stored(id).ordinal, 777);
    // Nothing was changed, so the stage must not be marked for compiling again.
    EXPECT_FALSE(rules_.IsStageDirty(3));
}

// Editors 16 and 25 are the two outbreak rules. Both rows exist throughout, so the count going
// from 0 to 2 depends on the scanner's state alone.
TEST_F(RulesListPageTest, OutbreakRulesShowOnlyWhileTheClassifierRuns) {
    const std::string stem = Unique("outbreak");
    Add(16, 1, 0, 6, 600, stem + "-spam");
    Add(25, 1, 0, 6, 601, stem + "-virus");
    services_.outbreakScanner = &CTScanner::Instance();
    // The scanner is one object for the whole process, so the first count means something only if
    // no earlier test left it running.
    ASSERT_FALSE(CTScanner::Instance().IsReady());
    const std::string path = "/root/Scripts/Script[starts-with(Name,'" + stem + "')]";
    EXPECT_EQ(pagetest::PageXml(Call("", false).xml).Count(path), 0u);

    qmtest::TempDir root("qm-ruleslist-root");
    const std::string saved = InstallRoot();
    // The install root is moved to a temporary folder holding the fake classifier, so the relative
    // library path in the config leads to it.
    SetInstallRoot(root.Str());
    std::filesystem::create_directories(root.Path() / "App");
    std::filesystem::copy_file(QM_FAKE_CLASSIFIER, root.Path() / "App/classifier.so");
    CTScanConfig config;
    config.classifierLibrary = "App/classifier.so";
    ASSERT_TRUE(CTScanner::Instance().Init(config));
    // The count is taken while the scanner runs and checked only after the shutdown and the return
    // to the saved root, so a wrong count does not disturb later tests.
    const size_t shown = pagetest::PageXml(Call("", false).xml).Count(path);
    CTScanner::Instance().Shutdown();
    SetInstallRoot(saved);
    EXPECT_EQ(shown, 2u);
}

} // namespace
} // namespace ruleslistpagetest
