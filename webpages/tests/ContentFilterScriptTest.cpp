// The content filter rule's script, byte for byte: the test of every field
// and comparison, the escaping of values and header names, the joining of
// values and conditions, every action. Every script of these tables parses
// at the DATA stage; those that use only standard Sieve also compile with
// Debian's sievec.
#include "webpages/ContentFilterScript.h"

#include "foundation/xml/XmlDocument.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveTree.h"
#include "testsupport/TestSupport.h"
#include "webpages/tests/RuleXmlBuilder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace contentfilterscripttest {
namespace {

using rulexml::Action;
using rulexml::Condition;
using rulexml::Rule;

const std::string kHead =
    "/* message content filter rule */\r\n"
    "require [\"quillmere\",\"reject\",\"fileinto\",\"envelope\",\"body\",\"regex\"];\r\n";

// Takes the rule through real XML, as a posted rule would come. An index of 0 means that the
// element was not found. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::string Script(const Rule& rule) {
    CXmlDocument doc;
    EXPECT_TRUE(doc.SetDocument(rulexml::ToXml(rule)));
    const int at = doc.FindElementAt(0, 0, "rule");
    EXPECT_NE(at, 0);
    return BuildContentFilterScript(doc, at, rule.logic);
}

// The script of a rule with one condition and the discard action, without its head lines.
std::string Body(const Rule& rule) {
    const std::string script = Script(rule);
    // Checked here once, so that each comparison through Body also covers the head and the
    // expected texts can leave it out.
    EXPECT_EQ(script.substr(0, kHead.size()), kHead);
    return script.substr(kHead.size());
}

// Leaves the action at its default, which the tests below see as discard; logic 0 gives anyof.
Rule OneCondition(const Condition& condition, int logic = 0) {
    Rule rule;
    rule.logic = logic;
    rule.conditions = {condition};
    return rule;
}

// ---- The named rules of every table: their scripts must parse --------------

Condition Prefixed(int comparator, int item) { return {item, comparator, "X-Tag", 0, {"v"}}; }
// The key of a prefix row: comparator 10 with item 2 gives "prefix c10 i2". kStandardRows spells
// the same form by hand, so the two must change together.
std::string PrefixRow(int comparator, int item) {
    return "prefix c" + std::to_string(comparator) + " i" + std::to_string(item);
}

// Fills all fields whatever the type, so the expected texts also show that an action uses only the
// fields that belong to it.
Action EveryActionField(int type) {
    Action action;
    action.type = type;
    action.rejectStr = "No \"thanks\" \\ here";
    action.to = "x@y.test";
    action.from = "f@y.test";
    action.subject = "Found \"it\"";
    // Covers the dot at the start of the text, alone on a line and doubled at a line start, and
    // has no line break at its end.
    action.body = ".start\nmid\n.\nend \\ \"q\"\n..two";
    action.points = "5.5";
    return action;
}

Rule WithAction(const Action& action) {
    Rule rule = OneCondition({5, 1, "", 0, {"x"}});
    rule.action = action;
    return rule;
}

// Takes the condition by value, so kSenderList itself keeps logic 0 and can serve for both the
// "any" and the "every" row.
Condition EveryValue(Condition condition) {
    condition.logic = 1;
    return condition;
}

const Condition kSenderList{2, 1, "", 0, {"a@x.test", "b@y.test"}};

// Returns a fresh rule, so a test can change its logic without touching the shared table.
Rule TwoConditions() {
    Rule two;
    two.logic = 1;
    two.conditions = {{5, 1, "", 0, {"offer"}}, {1, 3, "", 0, {"127.0.0.1"}}};
    return two;
}

// Every rule the tests below write, by name.
const std::map<std::string, Rule>& Rows() {
    // Built on first use and then shared by the tests. That also keeps it independent of the order
    // in which the constants of other source files are set up.
    static const std::map<std::string, Rule> rows = [] {
        std::map<std::string, Rule> all;
        for (int c = 1; c <= 13; ++c)
            for (int item = 1; item <= 6; ++item) all[PrefixRow(c, item)] = OneCondition(Prefixed(c, item));
        // The quotes in this header name would end its string early and leave "discard;" outside
        // if they were written without backslashes.
        all["header injection"] = OneCondition({4, 1, "X\"; discard; \"", 0, {"v"}});
        all["values escaped"] = OneCondition({5, 1, "", 0, {"a\\b", "say \"hi\"", "a*b?", ""}});
        all["sender list any"] = OneCondition(kSenderList);
        all["sender list every"] = OneCondition(EveryValue(kSenderList));
        all["exists without value"] = OneCondition({4, 12, "X-Spam", 0, {}});
        all["two conditions"] = TwoConditions();
        all["begins with star"] = OneCondition({5, 5, "", 0, {"50%*", ""}});
        all["quote in contains"] = OneCondition({5, 1, "", 0, {"a \"b\""}});
        for (int type = 1; type <= 8; ++type)
            all["action " + std::to_string(type)] = WithAction(EveryActionField(type));
        Action empty = EveryActionField(7);
        // With no body nothing but the closing dot follows the blank line after the alert's
        // headers.
        empty.body.clear();
        all["alert empty body"] = WithAction(empty);
        return all;
    }();
    return rows;
}

// at() throws for a name that is not in the table, so a misspelled row fails its test.
const Rule& Row(const std::string& name) { return Rows().at(name); }

// The rows that use only standard tests and actions (header names of
// letters and dashes): sievec must compile each of them.
const std::vector<std::string> kStandardRows = [] {
    std::vector<std::string> names;
    for (int c = 1; c <= 13; ++c) {
        // Item 1 is left out because its test, "ip", is not part of standard Sieve.
        for (int item : {2, 3, 4, 5, 6}) {
            // Comparators 10 and 11 turn the sender and recipient tests into "verify", which
            // standard Sieve does not have either.
            const bool verify = (item == 2 || item == 3) && (c == 10 || c == 11);
            // The prefix rows always carry the value "v", but "exists" takes only the list of
            // header names, so these rows would have one argument too many for sievec.
            const bool existsWithValue = (item == 4 || item == 5) && (c == 12 || c == 13);
            if (!verify && !existsWithValue)
                names.push_back("prefix c" + std::to_string(c) + " i" + std::to_string(item));
        }
    }
    // Actions 6 to 8 are missing on purpose: ":copy" needs an extension that the head does not
    // require, and the alert and spamscore actions are not standard.
    for (const char* name : {"sender list any", "sender list every", "begins with star", "quote in contains",
                             "action 1", "action 2", "action 3", "action 4", "action 5", "values escaped"})
        names.push_back(name);
    return names;
}();

// ---- BuildTestPrefix --------------------------------------------------------------

TEST(ContentFilterScript, TestPrefixForEveryComparatorAndItem) {
    // Rows: comparators 1 to 13; columns: items 1 to 6.
    const char* const kExpected[13][6] = {
        {"ip :contains", "envelope :contains \"from\"", "envelope :contains \"to\"", "header :contains \"X-Tag\"",
         "header :contains \"subject\"", "body :text :contains"},
        {"not ip :contains", "not envelope :contains \"from\"", "not envelope :contains \"to\"",
         "not header :contains \"X-Tag\"", "not header :contains \"subject\"", "not body :text :contains"},
        {"ip :is", "envelope :is \"from\"", "envelope :is \"to\"", "header :is \"X-Tag\"", "header :is \"subject\"",
         "body :text :is"},
        {"not ip :is", "not envelope :is \"from\"", "not envelope :is \"to\"", "not header :is \"X-Tag\"",
         "not header :is \"subject\"", "not body :text :is"},
        {"ip :matches", "envelope :matches \"from\"", "envelope :matches \"to\"", "header :matches \"X-Tag\"",
         "header :matches \"subject\"", "body :text :matches"},
        {"not ip :matches", "not envelope :matches \"from\"", "not envelope :matches \"to\"",
         "not header :matches \"X-Tag\"", "not header :matches \"subject\"", "not body :text :matches"},
        {"ip :matches", "envelope :matches \"from\"", "envelope :matches \"to\"", "header :matches \"X-Tag\"",
         "header :matches \"subject\"", "body :text :matches"},
        {"not ip :matches", "not envelope :matches \"from\"", "not envelope :matches \"to\"",
         "not header :matches \"X-Tag\"", "not header :matches \"subject\"", "not body :text :matches"},
        {"ip :regex", "envelope :regex \"from\"", "envelope :regex \"to\"", "header :regex \"X-Tag\"",
         "header :regex \"subject\"", "body :text :regex"},
        {"ip", "verify \"from\"", "verify \"to\"", "header \"X-Tag\"", "header \"subject\"", "body :text"},
        {"not ip", "not verify \"from\"", "not verify \"to\"", "not header \"X-Tag\"", "not header \"subject\"",
         "not body :text"},
        {"ip", "envelope \"from\"", "envelope \"to\"", "exists \"X-Tag\"", "exists \"subject\"", "body :text"},
        {"not ip", "not envelope \"from\"", "not envelope \"to\"", "not exists \"X-Tag\"", "not exists \"subject\"",
         "not body :text"},
    };
    // Both numbers count from 1 and the table from 0, so comparator 5 with item 6 is found at
    // [4][5].
    for (int c = 1; c <= 13; ++c) {
        for (int item = 1; item <= 6; ++item) {
            SCOPED_TRACE(PrefixRow(c, item));
            const std::string prefix = kExpected[c - 1][item - 1];
            // The header name is passed for each item, but only item 4 may use it; the other
            // columns must come out without "X-Tag".
            EXPECT_EQ(BuildTestPrefix(c, item, "X-Tag"), prefix);
            // In its rule a value follows the prefix after one blank.
            const char* value = c == 5 || c == 6 ? "\"v*\"" : c == 7 || c == 8 ? "\"*v\"" : "\"v\"";
            // Comparators 5 and 7 share the prefix ":matches", as do 6 and 8 with "not", so only
            // the value tells them apart: v becomes v* for 5 and 6, and *v for 7 and 8.
            EXPECT_EQ(Body(Row(PrefixRow(c, item))), "if anyof(" + prefix + " " + value + ")\r\n{\r\ndiscard;\r\n}");
        }
    }
    // Any other field or comparison: no test name, no match type.
    EXPECT_EQ(BuildTestPrefix(1, 7, "X-Tag"), " :contains");
    // The builder does not check ranges: an unknown comparator just drops the match type and adds
    // no "not". Refusing such numbers is the page's task, which the page test covers with 0 and
    // 14.
    EXPECT_EQ(BuildTestPrefix(14, 2, "X-Tag"), "envelope \"from\"");
}

TEST(ContentFilterScript, HeaderNameIsEscapedLikeAValue) {
    EXPECT_EQ(BuildTestPrefix(12, 4, "A\\B\"C"), "exists \"A\\\\B\\\"C\"");
    // A quote in the header name cannot end its string and add commands.
    const Rule& rule = Row("header injection");
    EXPECT_EQ(Body(rule), "if anyof(header :contains \"X\\\"; discard; \\\"\" \"v\")\r\n{\r\ndiscard;\r\n}");
    // Equal text alone would not show how the script is read, so it is parsed too, and the tree is
    // searched for commands that came out of the name.
    SieveBlock root;
    CSieveParser parser;
    ASSERT_EQ(parser.Parse(6, Script(rule), root), 0) << parser.ErrorText().c_str();
    // Only the require and the rule's "if" may stand at the top; a string that ended early would
    // change this.
    ASSERT_EQ(root.commands.size(), 2u);
    EXPECT_EQ(root.commands[0]->id, SieveCmdRequire);
    const SieveCommand& test = *root.commands[1];
    ASSERT_EQ(test.id, SieveCmdIf);
    ASSERT_TRUE(test.test.list);
    ASSERT_EQ(test.test.list->size(), 1u);
    const SieveTest& header = *test.test.list->front();
    EXPECT_EQ(header.id, SieveTestHeader);
    // The parser takes the backslashes off again, so the name comes back exactly as it was given,
    // quotes and semicolon included.
    EXPECT_EQ(header.arg1, (SieveStringList{"X\"; discard; \""}));
    EXPECT_EQ(header.arg2, (SieveStringList{"v"}));
    // The single discard is the rule's own action, not the one written in the header name.
    ASSERT_EQ(test.block.commands.size(), 1u);
    EXPECT_EQ(test.block.commands[0]->id, SieveCmdDiscard);
}

// ---- ReadTestStrings --------------------------------------------------------------

int FirstCondition(const CXmlDocument& doc) {
    // The inner call finds the rule, and its index is then the parent in which the condition is
    // looked up.
    return doc.FindElementAt(doc.FindElementAt(0, 0, "rule"), 0, "condition");
}

TEST(ContentFilterScript, TestStringsAreEscapedAndGetTheirWildcards) {
    struct Case {
        int comparator;
        std::string value;
        std::string expected;
    };
    // For comparators 5 to 8 a written star has to stay literal. "a*b?" with comparator 5 becomes
    // a\\*b\\?* in the script: the Sieve string turns each double backslash into one, which leaves
    // the pattern a\*b\?*, where only the last star is a wildcard. The expected texts have no
    // quotes around them, since those are added when the values are joined.
    const Case kCases[] = {
        {1, "a\\b", "a\\\\b"},
        {1, "say \"hi\"", "say \\\"hi\\\""},
        {3, "\"\\", "\\\"\\\\"}, // backslash first, then the quote
        {1, "a*b?", "a*b?"},     // contains keeps stars and question marks
        {3, "a*b?", "a*b?"},
        {9, "a.*\"", "a.*\\\""}, // so does regex
        {1, "", ""},
        {5, "a*b?", "a\\\\*b\\\\?*"}, // written ones literal, one wildcard added
        {6, "ab", "ab*"},
        {5, "", "*"},          // empty begins with: anything
        {5, "ab*", "ab\\\\*"}, // ends in the escaped star: nothing added
        {5, "x\\", "x\\\\*"},
        {7, "ab", "*ab"},
        {8, "a?", "*a\\\\?"},
        {7, "", "*"},
        {7, "*ab", "*\\\\*ab"}, // the escaped star does not stand first
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE("comparator " + std::to_string(c.comparator) + " value " + c.value);
        CXmlDocument doc;
        // The comparator goes into the document and is also passed to ReadTestStrings below, so
        // the two have to agree.
        ASSERT_TRUE(doc.SetDocument(rulexml::ToXml(OneCondition({5, c.comparator, "", 0, {c.value}}))));
        EXPECT_EQ(ReadTestStrings(doc, FirstCondition(doc), c.comparator), std::vector<std::string>{c.expected});
    }
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(rulexml::ToXml(Row("values escaped"))));
    // Several values keep their order, and an empty one keeps its place instead of being dropped.
    EXPECT_EQ(ReadTestStrings(doc, FirstCondition(doc), 1),
              (std::vector<std::string>{"a\\\\b", "say \\\"hi\\\"", "a*b?", ""}));
}

// ---- Joining values and conditions ------------------------------------------------

TEST(ContentFilterScript, ValuesAndConditionsJoinAsWritten) {
    // With value logic 0 all values go into one test as a list, which is true when any of them
    // matches. The values are separated by a comma and a bare line feed, unlike the CRLF ends of
    // the surrounding lines.
    EXPECT_EQ(Body(Row("sender list any")),
              "if anyof(envelope :contains \"from\" [\"a@x.test\",\n\"b@y.test\"])\r\n{\r\ndiscard;\r\n}");
    // A list cannot say "all of them", so value logic 1 repeats the whole test for each value
    // inside an allof of its own, nested in the rule's anyof.
    EXPECT_EQ(Body(Row("sender list every")),
              "if anyof(allof(envelope :contains \"from\" \"a@x.test\",\nenvelope :contains \"from\" "
              "\"b@y.test\"))\r\n{\r\ndiscard;\r\n}");
    // One value: the same text whatever the value logic.
    const Condition single{5, 3, "", 0, {"Hi"}};
    // With a single value neither the list brackets nor the inner allof are written.
    EXPECT_EQ(Body(OneCondition(EveryValue(single))), Body(OneCondition(single)));
    EXPECT_EQ(Body(OneCondition(single)), "if anyof(header :is \"subject\" \"Hi\")\r\n{\r\ndiscard;\r\n}");
    // No values: the test alone.
    EXPECT_EQ(Body(Row("exists without value")), "if anyof(exists \"X-Spam\")\r\n{\r\ndiscard;\r\n}");
    // Conditions: a single comma between them, no line break; rule logic 1 is allof.
    Rule two = TwoConditions();
    // The value logic and the rule logic are separate: here only the rule's logic is 1, and it
    // changes just the outer word.
    EXPECT_EQ(Body(two), "if allof(header :contains \"subject\" \"offer\",ip :is \"127.0.0.1\")\r\n{\r\ndiscard;\r\n}");
    two.logic = 7; // anything but 1 is anyof
    EXPECT_EQ(Body(two).substr(0, 9), "if anyof(");
    // No conditions: the list closes at once.
    Rule none;
    // The builder writes the empty list without complaint; it is the parser that refuses it, as
    // EveryRowParsesAtTheDataStage shows.
    none.logic = 1;
    EXPECT_EQ(Body(none), "if allof()\r\n{\r\ndiscard;\r\n}");
    none.logic = 0;
    EXPECT_EQ(Body(none), "if anyof()\r\n{\r\ndiscard;\r\n}");
    // A begins-with value ending in a star gets no further wildcard; a
    // quote in a contains value gets its backslash; no wildcard for 1 to 4 and 9.
    EXPECT_EQ(Body(Row("begins with star")),
              "if anyof(header :matches \"subject\" [\"50%\\\\*\",\n\"*\"])\r\n{\r\ndiscard;\r\n}");
    EXPECT_EQ(Body(Row("quote in contains")),
              "if anyof(header :contains \"subject\" \"a \\\"b\\\"\")\r\n{\r\ndiscard;\r\n}");
    // A star here would turn a plain comparison into one for a literal star, or change the user's
    // regular expression.
    for (int c : {1, 2, 3, 4, 9}) EXPECT_EQ(Body(OneCondition({6, c, "", 0, {"x"}})).find('*'), std::string::npos) << c;
}

// ---- BuildAction ------------------------------------------------------------------

TEST(ContentFilterScript, EveryActionAsWritten) {
    // In a "text:" block a line with a lone dot ends the text, so each body line that starts with
    // a dot gets one more: ".start" becomes "..start", "." becomes ".." and "..two" becomes
    // "...two". The body has no final line break, so one is added before the closing dot.
    const std::string kAlert =
        "alert text:\r\nTo: x@y.test\r\nFrom: f@y.test\r\nSubject: Found \\\"it\\\"\r\nX-Attach-Msg: Yes\r\n\r\n"
        "..start\nmid\n..\nend \\\\ \\\"q\\\"\n...two\n.\n;";
    // Types 0 and 9 lie just outside the known actions and give an empty command; the page refuses
    // both before a script is stored.
    const std::map<int, std::string> kExpected = {
        {0, ";"},
        {1, "reject \"No \\\"thanks\\\" \\\\ here\";"},
        {2, "discard;"},
        {3, "fileinto \"spam\";"},
        {4, "fileinto \"admin\";"},
        {5, "redirect \"x@y.test\";"},
        {6, "redirect :copy \"x@y.test\";"},
        {7, kAlert},
        {8, "spamscore \"5.5\";"},
        {9, ";"},
    };
    for (const auto& [type, expected] : kExpected) {
        SCOPED_TRACE("action " + std::to_string(type));
        // Built here rather than taken from Rows, which holds only types 1 to 8 and would throw
        // for 0 and 9.
        const Rule rule = WithAction(EveryActionField(type));
        CXmlDocument doc;
        ASSERT_TRUE(doc.SetDocument(rulexml::ToXml(rule)));
        EXPECT_EQ(BuildAction(doc, doc.FindElementAt(doc.FindElementAt(0, 0, "rule"), 0, "action")), expected);
        // The same text must also stand unchanged between the braces of the whole rule, on lines
        // of its own.
        EXPECT_EQ(Body(rule), "if anyof(header :contains \"subject\" \"x\")\r\n{\r\n" + expected + "\r\n}");
    }
    // The alert ends with a line holding only the dot, whatever the body's end.
    EXPECT_NE(Body(Row("alert empty body")).find("Yes\r\n\r\n\n.\n;\r\n}"), std::string::npos);
}

TEST(ContentFilterScript, EveryRowParsesAtTheDataStage) {
    // 78 prefix rows, 8 named ones, 8 actions and the alert with an empty body make 95. The bound
    // keeps the loop from passing on a table that has lost most of its rows.
    ASSERT_GT(Rows().size(), 90u);
    for (const auto& [name, rule] : Rows()) {
        // A new tree and parser for each row, so that no commands or error text carry over from
        // the row before.
        SieveBlock root;
        CSieveParser parser;
        parser.InitKeywords();
        EXPECT_EQ(parser.Parse(6, Script(rule), root), 0) << name << ": " << parser.ErrorText().c_str();
    }
    // A rule without conditions is the one the parser refuses (an empty list).
    Rule none;
    SieveBlock root;
    CSieveParser parser;
    // This is the refusal the page passes on when a rule without conditions is saved; the argument
    // is the bracket it found in place of a test.
    EXPECT_EQ(parser.Parse(6, Script(none), root), -1);
    EXPECT_EQ(parser.ErrorNumber(), SieveTextUnexpected);
    EXPECT_EQ(parser.ErrorArgument(), ")");
}

TEST(ContentFilterScript, StandardRowsCompileWithSievec) {
    // The compiler is an outside program, so the test is skipped where it is not installed instead
    // of failing.
    if (access("/usr/bin/sievec", X_OK) != 0) GTEST_SKIP() << "sievec missing: run scripts/setup.sh";
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qm-cf-sievec-" + std::to_string(getpid()));
    // The process id in the folder's name keeps test runs going on at the same time from writing
    // over each other's files.
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const std::string& name : kStandardRows) {
        const auto row = Rows().find(name);
        // The names in kStandardRows are written apart from the table, so a renamed row has to be
        // caught here before it is used.
        ASSERT_NE(row, Rows().end()) << "listed row missing from the tables: " << name;
        std::string script = Script(row->second);
        const std::string quillmere = "\"quillmere\",";
        ASSERT_NE(script.find(quillmere), std::string::npos);
        // sievec does not know this extension and would refuse the require line. The comma goes
        // with the name, so that the list starts with "reject" and stays well formed.
        script.erase(script.find(quillmere), quillmere.size());
        const std::string file = (folder / ("r" + std::to_string(n++) + ".sieve")).string();
        // Binary mode keeps the line ends as they were built. The stream is a temporary, closed at
        // the end of this statement, so the file is complete before sievec reads it.
        std::ofstream(file, std::ios::binary) << script;
        std::string output;
        // EXPECT lets the remaining rows compile after a failure, and the compiler's error output
        // is caught with the rest, to be printed beside the script.
        EXPECT_EQ(qmtest::RunShell("/usr/bin/sievec '" + file + "' '" + file + ".svbin' 2>&1", &output), 0)
            << name << ":\n"
            << script << "\n"
            << output;
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace contentfilterscripttest
