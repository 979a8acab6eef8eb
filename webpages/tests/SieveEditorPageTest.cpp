// The Sieve editor page on the real database: line ends stored as CR LF,
// scripts the parser refuses for their stage, stages and scopes outside
// the known ones, the ordinal of a new script, the parse tree of a stored
// one, and that only a global administrator uses it.
#include "database/connection/DbUtilities.h"
#include "database/screendata/FilterScripts.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveTree.h"
#include "webpages/SieveEditorPage.h"
#include "webpages/tests/RulePagesTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace sieveeditorpagetest {
namespace {

using pagetest::Answer;
using pagetest::Caller;

// Expected refusals are looked up by text number, so the tests hold no copy of the wording.
const auto Text = pagetest::EnglishText;

// Each input character is escaped once, so an ampersand written as part of an entity is not
// escaped again. A carriage return must go out as a character reference: XML parsers turn a
// literal CR LF or lone CR into LF, and the CR cases would then reach the page as plain LF. Quotes
// stay as they are, so the result fits element content but not attribute values.
std::string XmlText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

class SieveEditorPageTest : public pagetest::RulePageTest {
protected:
    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return CallAs<CSieveEditor>(caller, query, posted);
    }
    // The tests fill this by position, for example {name, script, 6, 2, owner}, so the order of
    // the members matters. What a test leaves out keeps its default; an id of 0 asks for a new
    // script.
    struct Post {
        std::string name;
        std::string script;
        int event = 5;
        int scope = 2;
        int64_t owner = 0;
        int ordinal = 0;
        int64_t id = 0;
    };
    // Without a caller the post is made as the global administrator. Scope 3 names its owner in
    // user_id and every other value in domain_id, including the unknown scopes 0 and 4 that one
    // test sends.
    Answer Save(const Post& p, const Caller* caller = nullptr) {
        const std::string owner = p.scope == 3 ? "user_id" : "domain_id";
        return Call(caller ? *caller : Global(), "view=sieve_editor&POSTXML=1",
                    "<root><script_id>" + std::to_string(p.id) + "</script_id><scope>" + std::to_string(p.scope) +
                        "</scope><" + owner + ">" + std::to_string(p.owner) + "</" + owner + "><event>" +
                        std::to_string(p.event) + "</event><ordinal>" + std::to_string(p.ordinal) +
                        "</ordinal><enabled>1</enabled><name>" + XmlText(p.name) + "</name><script>" +
                        XmlText(p.script) + "</script></root>");
    }
    // max(id) yields one row even when no filter has the name, with a null in it, hence the null
    // check as well as the fetch. The returned record then keeps id 0. Of several scripts with one
    // name the newest id is read, so callers pass a unique name.
    ScriptRecord Named(const std::string& name) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select max(id) from filters where name=?");
        st.Set(1, name);
        st.Execute();
        ScriptRecord record;
        record.id = 0;
        if (st.Fetch() && !st.IsNull(1)) ReadScript(Db(), record, st.GetInt64(1));
        return record;
    }
};

TEST_F(SieveEditorPageTest, LineEndsAreStoredAsCrLf) {
    struct Case {
        const char* name;
        std::string posted;
    };
    // Exactly one CR LF per line: the extra CR of "\r\r\n" has to vanish, not become an empty
    // line.
    const std::string expected = "require \"fileinto\";\r\nfileinto \"spam\";\r\n";
    const Case cases[] = {
        {"LF", "require \"fileinto\";\nfileinto \"spam\";\n"},
        {"CR LF", "require \"fileinto\";\r\nfileinto \"spam\";\r\n"},
        {"CR CR LF", "require \"fileinto\";\r\r\nfileinto \"spam\";\r\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CSieveEditor::NormaliseLineEnds(c.posted), expected);
        const std::string name = Unique("ends");
        const Answer saved = Save({name, c.posted, 6, 2, a_.id});
        ASSERT_EQ(saved.error, "");
        const ScriptRecord stored = Named(name);
        EXPECT_EQ(stored.script, expected);
        EXPECT_EQ(stored.reason, MessageReason::SieveEditor);
        EXPECT_EQ(stored.editor, 0);
        EXPECT_EQ(stored.ownerId, a_.id);
        // The answer is the stored script's form.
        EXPECT_EQ(pagetest::PageXml(saved.xml).One("/root/Script/@id"), std::to_string(stored.id)) << saved.xml;
    }
}

TEST_F(SieveEditorPageTest, RefusedScriptsStagesAndScopesStoreNothing) {
    // Every save below has to be refused, so one comparison of this count at the end covers them
    // all.
    const int64_t before = Int("select count(*) from filters");
    // A header test cannot run before the message's data.
    const std::string script =
        "require \"fileinto\";\r\nif header :contains \"subject\" \"x\" {\r\n  discard;\r\n}\r\n";
    SieveBlock root;
    CSieveParser parser;
    // The same script is parsed here directly for stage 5, and the page's text, line and column
    // are compared with this parser's own, not with fixed values.
    ASSERT_NE(parser.Parse(5, script, root), 0);
    const Answer refused = Save({"wrong stage", script, 5, 2, a_.id});
    EXPECT_EQ(refused.error, parser.ErrorText().c_str());
    EXPECT_EQ(refused.field, "wrong stage");
    EXPECT_EQ(refused.line, parser.Line());
    EXPECT_EQ(refused.position, parser.Column());
    EXPECT_GT(refused.line, 1);
    // Events and scopes outside the known ones, before the parser.
    for (const int event : {0, 7, -1}) EXPECT_EQ(Save({"bad event", "discard;", event, 1, 0}).error, Text(3151));
    // Event 6 is accepted in the line end test, which leaves the scope as the only thing wrong
    // here.
    for (const int scope : {0, 4}) EXPECT_EQ(Save({"bad scope", "discard;", 6, scope, 0}).error, Text(3152));
    // Only a global administrator.
    const Caller admin = AdminA();
    // The line end test saves the same event, scope and owner as global administrator, so only the
    // caller makes the difference.
    EXPECT_EQ(Save({"not his", "discard;", 6, 2, a_.id}, &admin).error, Text(1141));
    EXPECT_EQ(Call(admin, "view=sieve_editor&script_id=0").error, Text(1141));
    EXPECT_EQ(Int("select count(*) from filters"), before);
}

TEST_F(SieveEditorPageTest, OrdinalOfANewScriptAndItsStageMarked) {
    // A domain of its own: no other filters of its event, scope and owner.
    DomainRecord own;
    own.Name = Unique("ord") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), own, 0));
    // Reading the stage's rules leaves it unmarked, which the next line makes sure of; otherwise
    // the mark checked after the save could be an old one.
    rules_.GetStageRules(Db(), 3);
    ASSERT_FALSE(rules_.IsStageDirty(3));
    const std::string first = Unique("first");
    ASSERT_EQ(Save({first, "keep;", 3, 2, own.id, 0}).error, "");
    EXPECT_EQ(Named(first).ordinal, 1000);
    EXPECT_TRUE(rules_.IsStageDirty(3));
    // Others exist: the highest of theirs below the reserved ones.
    ScriptRecord high;
    // Written past the page, because the page chooses the ordinal of a new script itself.
    high.ownerId = own.id;
    high.scope = ScriptScope::Domain;
    high.event = 3;
    high.ordinal = 1500;
    high.name = Unique("high");
    high.script = "keep;";
    ASSERT_TRUE(WriteScript(Db(), high));
    // Back to 0 so that the record is written as a second row beside the one with ordinal 1500.
    high.id = 0;
    high.ordinal = 32700;
    ASSERT_TRUE(WriteScript(Db(), high));
    const std::string second = Unique("second");
    ASSERT_EQ(Save({second, "keep;", 3, 2, own.id, 5}).error, "");
    // The domain now holds 1000, 1500 and 32700. The last is passed over as reserved, the posted 5
    // is ignored, and the new script shares 1500 instead of taking a number above it.
    EXPECT_EQ(Named(second).ordinal, 1500);
}

TEST_F(SieveEditorPageTest, FormAndParseTreeOfStoredScripts) {
    const std::string name = Unique("tree");
    ASSERT_EQ(Save({name,
                    "require [\"envelope\",\"reject\"];\r\nif envelope :is \"from\" \"a@b.test\" {\r\n  reject "
                    "\"no\";\r\n}\r\n",
                    5, 1, 0})
                  .error,
              "");
    const ScriptRecord stored = Named(name);
    const Answer form = Call(Global(), "view=sieve_editor&script_id=" + std::to_string(stored.id));
    const pagetest::PageXml xml(form.xml);
    EXPECT_EQ(xml.One("/root/Script/Name"), name) << form.xml;
    EXPECT_EQ(xml.One("/root/Script/@reason"), "39");
    EXPECT_EQ(xml.One("/root/Script/@event"), "5");
    EXPECT_EQ(xml.One("/root/Script/@scope"), "1");
    const Answer tree = Call(Global(), "view=sieve_editor&script_xml=" + std::to_string(stored.id));
    // The searched text ends before the tag does, so further attributes of the command do not
    // disturb it.
    EXPECT_NE(tree.xml.find("<COMMAND Type=\"reject\""), std::string::npos) << tree.xml;
    // An unknown id writes nothing; nor does "script_xml" of 0.
    for (const char* query : {"view=sieve_editor&script_xml=999999999", "view=sieve_editor&script_xml=0"}) {
        const Answer none = Call(Global(), query);
        EXPECT_EQ(none.error, "");
        EXPECT_EQ(none.xml.find("<BLOCK"), std::string::npos) << none.xml;
        EXPECT_EQ(none.xml.find("<Script"), std::string::npos) << none.xml;
    }
}

} // namespace
} // namespace sieveeditorpagetest
