// The parser: what a script parses to at a stage, every fault's text number
// and item, the stored strings, the limits that keep any script from
// exhausting the stack, and the editor's XML form.
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveStrings.h"
#include "screening/sieve/SieveXml.h"

#include "foundation/xml/XmlDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of a script table. ExpectCase hands script and stage to ParseAt and then branches on
// number: any negative value demands a clean parse and leaves item uncompared, while zero and
// above demand a failure whose number and item both match exactly.
struct ParseCase {
    const char* script;
    int stage;
    int number;       // -1: parses; else the fault's text number (0: plain text)
    const char* item; // the fault's item
};

// The outcome of one parse, copied out of the parser because the parser is a local of ParseAt and
// is gone when the caller looks. An rc of 0 goes with success and -1 with failure; number, item
// and text are meaningful to the checks only after a failure.
struct ParseResult {
    int rc = 0;
    int number = 0;
    std::string item;
    std::string text;
};

// Every call builds its own parser, so a capability named by "require" or a fault left by one
// script cannot leak into the next. InitKeywords runs before Parse. The caller owns root, which
// lets a test examine the tree after this function returns, even when the parse failed part way.
ParseResult ParseAt(int stage, const std::string& script, SieveBlock& root) {
    CSieveParser parser;
    parser.InitKeywords();
    ParseResult r;
    r.rc = parser.Parse(stage, script, root);
    r.number = parser.ErrorNumber();
    r.item = parser.ErrorArgument();
    r.text = parser.ErrorText();
    return r;
}

// Uses EXPECT rather than ASSERT throughout, so one bad row is reported and the table loops still
// reach the rows after it. Each message carries the script, since the line number alone would be
// the same for every row.
void ExpectCase(const ParseCase& c) {
    SieveBlock root;
    const ParseResult r = ParseAt(c.stage, c.script, root);
    // A successful row returns here, so its item is never compared and the empty strings in such
    // rows are mere filler.
    if (c.number < 0) {
        EXPECT_EQ(r.rc, 0) << c.script << " at " << c.stage << ": " << r.number << " " << r.item;
        EXPECT_TRUE(root.complete) << c.script;
        return;
    }
    // A failure must show in three places at once: the return code, the complete flag left false,
    // and a non-empty text. The text is demanded for every fault, including those whose number is
    // 0.
    EXPECT_EQ(r.rc, -1) << c.script << " at " << c.stage;
    EXPECT_FALSE(root.complete) << c.script;
    EXPECT_EQ(r.number, c.number) << c.script << " at " << c.stage << ": " << r.text;
    EXPECT_EQ(r.item, c.item) << c.script << " at " << c.stage;
    EXPECT_FALSE(r.text.empty()) << c.script;
}

// Repeats open depth times, adds inner once, then repeats close depth times. With "allof(", 2,
// "true" and ")" it yields "allof(allof(true))". An empty close leaves every level open, which the
// runaway case relies on, and a depth of 0 yields inner alone.
std::string Nested(const char* open, int depth, const char* inner, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// The ")" directly before the closing quote ends the raw string and is not script text: the row
// written R"(if allof(true)" parses "if allof(true". Its item "0 1 2 1" therefore counts no string
// list, one open test list, two tests (allof and true) and one command. Some scripts recur at
// several stages to fix the boundary: auth fails at 1 and 2 and parses from 3 to 6. An unquoted
// number needs a blank after it, so "throttle 10;" faults at ";" while "throttle 10 ;" parses.
const ParseCase kEdgeCases[] = {
    // Stages and capabilities of tests.
    {R"(if header :is "Subject" "x" { keep; })", 6, -1, ""},
    {R"(if header :is "Subject" "x" { keep; })", 5, 1455, "header"},
    {R"(if auth "x" { keep; })", 6, 1472, "Quillmere"},
    {R"(require "quillmere"; if auth "x" { keep; })", 3, -1, ""},
    {R"(require "quillmere"; if auth "x" { keep; })", 4, -1, ""},
    {R"(require "quillmere"; if auth "x" { keep; })", 5, -1, ""},
    {R"(require "quillmere"; if auth "x" { keep; })", 6, -1, ""},
    {R"(require "quillmere"; if auth "x" { keep; })", 1, 1455, "auth"},
    {R"(require "quillmere"; if auth "x" { keep; })", 2, 1455, "auth"},
    {R"(if envelope :is "from" "a" { keep; })", 3, 1455, "envelope"},
    {R"(if envelope :is "from" "a" { keep; })", 4, 1472, "envelope"},
    {R"(require "envelope"; if envelope :is "from" "a" { keep; })", 4, -1, ""},
    {R"(require "quillmere"; if verify "x" { keep; })", 3, 1455, "verify"},
    {R"(require "quillmere"; if cbv "x" { keep; })", 4, -1, ""},
    {R"(require "quillmere"; if ip :cidr "10.0.0.0/8" { keep; })", 1, -1, ""},
    {R"(if ip :cidr "10.0.0.0/8" { keep; })", 1, 1472, "Quillmere"},
    {R"(if dkim "pass" { keep; })", 6, 1472, "Quillmere"},
    {R"(if spamtest :value "gt" "5" { keep; })", 6, 1472, "spamtest"},
    {R"(if body :contains "x" { keep; })", 6, 1472, "body"},
    {R"(if whitelisted "x" { keep; })", 1, -1, ""},
    // Keywords are case-sensitive, capability strings are not.
    {R"(IF true { keep; })", 6, 1542, "IF"},
    {R"(require "FileInto"; fileinto "x";)", 6, -1, ""},
    {R"(if TRUE { keep; })", 6, 1549, "TRUE"},
    {R"(if header :IS "a" "b" { keep; })", 6, 1548, "IS"},
    // "require" counts wherever it stands before the first use.
    {R"(if true { require "fileinto"; } fileinto "x";)", 6, -1, ""},
    {R"(fileinto "x"; require "fileinto";)", 6, 1472, "fileinto"},
    {R"(reject "no";)", 6, 1472, "reject"},
    {R"(error "no";)", 6, 1472, "Quillmere"},
    {R"(require "quillmere"; disconnect;)", 6, -1, ""},
    {R"(require "variables";)", 6, 1546, "variables"},
    {R"(require ["fileinto", "nope"];)", 6, 1546, "nope"},
    // Positional arguments and numbers.
    {R"(if header :is "a" "b" "c" { keep; })", 6, 1538, "\""},
    {R"(if header "a" :is "b" "c" { keep; })", 6, -1, ""},
    {R"(throttle 10;)", 6, 1538, ";"},
    {R"(throttle "10";)", 6, -1, ""},
    {R"(throttle 10 ;)", 6, -1, ""},
    {R"(throttle 10K ;)", 6, -1, ""},
    {R"(throttle 10k ;)", 6, 1538, "k"},
    {R"(require "quillmere"; if port 25) { keep; })", 6, 1538, ")"},
    // Tags.
    {R"(if header :foo "a" "b" { keep; })", 6, 1548, "foo"},
    {R"(if header :regex "a" "b" { keep; })", 6, 1472, "regex"},
    {R"(require "regex"; if header :regex "a" "b" { keep; })", 6, -1, ""},
    {R"(redirect :copy "a@example.com";)", 6, -1, ""},
    {R"(require "fileinto"; fileinto :copy "x";)", 6, 1447, "copy"},
    {R"(if header :copy "a" "b" { keep; })", 6, 1447, "copy"},
    {R"(if header :raw "a" "b" { keep; })", 6, 1447, "raw"},
    {R"(require "body"; if body :raw :contains "x" { keep; })", 6, -1, ""},
    {R"(require "body"; if body :content "text" :contains "x" { keep; })", 6, -1, ""},
    {R"(redirect :is "a";)", 6, 1447, "is"},
    {R"(if header :comparator "i;foo" "a" "b" { keep; })", 6, 1543, "i;foo"},
    {R"(if header :comparator "I;OCTET" "a" "b" { keep; })", 6, -1, ""},
    {R"(if header :comparator "i;ascii-numeric" "a" "b" { keep; })", 6, 1472, "comparator-i;ascii-numeric"},
    {R"(if header :value "gt" "a" "1" { keep; })", 6, 1472, "relational"},
    {R"(require "relational"; if header :value "xx" "a" "1" { keep; })", 6, 1547, "xx"},
    {R"(require "relational"; if header :count "GE" "a" "1" { keep; })", 6, -1, ""},
    // Unexpected characters.
    {R"(})", 6, 1538, "}"},
    {R"(if true { keep; } })", 6, 1538, "}"},
    {R"(redirect ];)", 6, 1538, "]"},
    {R"(redirect ["a" ["b"]];)", 6, 1538, "["},
    {R"(if header ["a" { keep; })", 6, 1538, "{"},
    {R"(if allof(header "a" "b" { keep; }) { keep; })", 6, 1538, "{"},
    {R"(if (true) { keep; })", 6, 1538, "("},
    {R"(if true, true { keep; })", 6, 1538, ","},
    {R"(redirect "a", "b";)", 6, 1538, "\""},
    {R"(else keep;)", 6, 1538, "k"},
    {R"(keep "x";)", 6, 1538, "\""},
    {R"(if true "x" { keep; })", 6, 1538, "\""},
    {R"(if allof() { keep; })", 6, 1538, ")"},
    {R"(if anyof(true,) { keep; })", 6, 1538, ")"},
    {R"(if allof(true) ) { keep; })", 6, 1538, ")"},
    {R"(keep; @)", 6, 1538, "@"},
    {R"(if header "a" "b"; keep;)", 6, 1538, ";"},
    // Open items at the end: string lists, test lists, tests, commands.
    {R"(if true {)", 6, 1283, "0 0 0 1"},
    {R"(if true)", 6, 1283, "0 0 1 1"},
    {R"(if allof(true)", 6, 1283, "0 1 2 1"},
    {R"(redirect ["a")", 6, 1283, "1 0 0 1"},
    {R"(keep)", 6, 1283, "0 0 0 1"},
    {R"(redirect "a)", 6, 1283, "0 0 0 1"},
    {"redirect text:\nno end\n", 6, 1283, "0 0 0 1"},
    {R"(if true { if false { keep; })", 6, 1283, "0 0 0 1"},
    {R"(frobnicate)", 6, 1542, "frobnicate"},
    // Comments, empty statements and sub-blocks of plain commands.
    {"# comment\nkeep; /* block\n comment */ discard; ;;", 6, -1, ""},
    {"keep# comment\n;", 6, -1, ""},
    {R"(addheader "X-A" "b" { keep; })", 6, -1, ""},
    {R"(elsif true { keep; } else { discard; })", 6, -1, ""},
    {"", 6, -1, ""},
};

TEST(SieveParser, EdgeCases) {
    // ExpectCase makes a new root for each row, so rows are independent and can be added or
    // reordered freely.
    for (const ParseCase& c : kEdgeCases) ExpectCase(c);
}

// Pins both sides of the limit: fourteen nested lists parse and fifteen do not. A change of the
// limit in the parser has to move both numbers here.
TEST(SieveParser, TestListDepth) {
    const std::string fourteen = "if " + Nested("allof(", 14, "true", ")") + " { keep; }";
    const std::string fifteen = "if " + Nested("allof(", 15, "true", ")") + " { keep; }";
    // The row only borrows the pointer from c_str, which holds because the string outlives the
    // call.
    ExpectCase({fourteen.c_str(), 6, -1, ""});
    SieveBlock root;
    const ParseResult r = ParseAt(6, fifteen, root);
    EXPECT_EQ(r.rc, -1);
    // This fault has no text number, so 0 is expected and the text itself has to be compared.
    // ExpectCase checks only that the text is not empty, which is why the failing script goes
    // through ParseAt directly.
    EXPECT_EQ(r.number, 0);
    EXPECT_EQ(r.text, kSieveTestDepthText);
}

// A "not" holds its operand in subTest, so a chain is as deep as it is long, yet it falls under no
// cap like the one on test lists. Parsing, XML output and destruction must each handle 200000
// links without using a stack frame per link.
TEST(SieveParser, NotChainsOfAnyLengthParseAndFree) {
    for (int length : {1, 2, 1000, 200000}) {
        std::string script = "if ";
        for (int i = 0; i < length; ++i) script += "not ";
        script += "true { keep; }";
        // Declared inside the loop so that the tree is destroyed at the end of each pass. That
        // makes the teardown of the longest chain part of the test.
        SieveBlock root;
        ASSERT_EQ(ParseAt(6, script, root).rc, 0) << length;
        // The first test is a member of its command, while each further one hangs off the subTest
        // of the one before. The loop follows these links down to the final "true".
        const SieveTest* t = &root.commands.at(0)->test;
        int nots = 0;
        while (t->id == SieveTestNot) {
            ++nots;
            // The assertion guards the dereference on the next line; a "not" without an operand
            // would otherwise crash the test instead of failing it.
            ASSERT_TRUE(t->subTest);
            // The back pointer must name the very node that owns this subtest. Code that climbs a
            // chain through parent instead of recursing depends on it.
            EXPECT_EQ(t->subTest->parent, t);
            t = t->subTest.get();
        }
        EXPECT_EQ(nots, length);
        EXPECT_EQ(t->id, SieveTestTrue);
        CXmlDocument doc;
        SieveBlockToXml(root, doc); // walks the chain without recursing
    }
}

// Uses the parser's own constant, so the test follows a change of the cap. Exactly the cap parses,
// and one level more fails with the text for block depth.
TEST(SieveParser, BlockDepthIsCapped) {
    const std::string deepest = Nested("if true { ", kSieveMaxBlockDepth, "keep;", " }");
    ExpectCase({deepest.c_str(), 6, -1, ""});
    {
        // The deepest tree is written as XML and freed like any other.
        SieveBlock root;
        // Parses the script a second time because ExpectCase keeps its tree to itself, and the XML
        // step needs one.
        ASSERT_EQ(ParseAt(6, deepest, root).rc, 0);
        CXmlDocument doc;
        SieveBlockToXml(root, doc);
        EXPECT_TRUE(doc.IsWellFormed());
        // The only "keep" sits in the innermost block, so finding its element shows that the
        // writer went all the way down. A command without arguments or a block is written as a
        // self-closing element.
        EXPECT_NE(doc.GetDocumentText().find("<COMMAND Type=\"keep\"/>"), std::string::npos);
    }
    // One level past the cap, with every block closed, so depth is the only reason this script can
    // fail.
    const std::string deeper = Nested("if true { ", kSieveMaxBlockDepth + 1, "keep;", " }");
    SieveBlock root;
    const ParseResult r = ParseAt(6, deeper, root);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.text, kSieveBlockDepthText);
    // A runaway nesting of any size only fails.
    const std::string runaway = Nested("if true { ", 100000, "", "");
    // Only the return code is checked here, as the point is that 100000 open blocks end in an
    // ordinary failure. Whatever part of the tree was built is freed when this goes out of scope.
    SieveBlock big;
    EXPECT_EQ(ParseAt(6, runaway, big).rc, -1);
}

// A failed parse does not empty root: the finished "discard" and the still open "if" both remain,
// in script order. Callers therefore have to look at the return code or the complete flag, not at
// whether there are commands.
TEST(SieveParser, FailedParseKeepsThePartialTree) {
    SieveBlock root;
    const ParseResult r = ParseAt(6, R"(discard; if header :is "x" {)", root);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.number, 1283);
    EXPECT_FALSE(root.complete);
    // Has to be an ASSERT, since the lines below index both commands.
    ASSERT_EQ(root.commands.size(), 2u);
    EXPECT_EQ(root.commands[0]->id, SieveCmdDiscard);
    EXPECT_EQ(root.commands[1]->id, SieveCmdIf);
    // The test is already identified although its command never ended, so the tree is filled in
    // while reading and not only once a command is complete.
    EXPECT_EQ(root.commands[1]->test.id, SieveTestHeader);
    // Freeing must cope with a half-built tree and leave the list empty. The destructor of root
    // still runs afterwards, on the emptied block.
    FreeSieveBlock(root);
    EXPECT_TRUE(root.commands.empty());
}

// The strings a command stores, after the two rewrites.
TEST(SieveParser, StoredStrings) {
    // Some rows show how the hex form is read: "41 00 42" stores "AB" because the zero byte is
    // dropped, "4142" stores only "A" because pairs need a separator, and "7g" stores "p" (0x70)
    // because the bad digit counts as 0. Without a closing brace, or with an upper-case marker,
    // the text stays as written. In a "text:" block a leading ".." loses one dot, and the line
    // break before the final "." is not stored.
    struct Case {
        const char* script;
        // A list even for a single string. The empty "text:" block is expected to store one empty
        // string, which is not the same as an empty list.
        std::vector<std::string> arg1;
    } const cases[] = {
        {R"(redirect "a\\b";)", {"a\\b"}},
        {R"(redirect "a\"b";)", {"a\"b"}},
        {R"(redirect "a\qb";)", {"aqb"}},
        {R"(redirect "${hex:41 42}";)", {"AB"}},
        {R"(redirect "${hex:4142}";)", {"A"}},
        {R"(redirect "x${hex:41 00 42}y";)", {"xABy"}},
        {R"(redirect "${hex:41";)", {"${hex:41"}},
        {R"(redirect "${HEX:41}";)", {"${HEX:41}"}},
        {R"(redirect "${hex:7g}";)", {"p"}},
        {R"(redirect ["a", "b"];)", {"a", "b"}},
        {"redirect \"two\nlines\";", {"two\nlines"}},
        // A setting ending in a backslash: the escaped backslash does not
        // swallow the closing quote.
        {R"(redirect "C:\\";)", {"C:\\"}},
        {"redirect text:\nline1\n..dot\n.\n;", {"line1\n.dot"}},
        {"redirect text:\r\nline1\r\n..dot\r\n.\r\n;", {"line1\r\n.dot"}},
        {"redirect text: # comment\nbody\n.\n;", {"body"}},
        {"redirect TEXT: /* c */ ignored\nbody\n\n.\n;", {"body\n"}},
        {"redirect text:\n.\n;", {""}},
        {"throttle 10K ;", {"10K"}},
    };
    for (const auto& c : cases) {
        SieveBlock root;
        const ParseResult r = ParseAt(6, c.script, root);
        // These are ASSERTs because commands[0] is read below, so unlike in the tables the first
        // row that fails to parse ends the whole test.
        ASSERT_EQ(r.rc, 0) << c.script << ": " << r.number << " " << r.item;
        ASSERT_FALSE(root.commands.empty()) << c.script;
        EXPECT_EQ(root.commands[0]->arg1, c.arg1) << c.script;
    }
    // The command after a string ending in an escaped backslash is read.
    SieveBlock root;
    // If the second backslash were taken as escaping the quote, the string would run on over ";
    // keep;" and no second command would appear.
    ASSERT_EQ(ParseAt(6, R"(redirect "C:\\"; keep;)", root).rc, 0);
    ASSERT_EQ(root.commands.size(), 2u);
    EXPECT_EQ(root.commands[1]->id, SieveCmdKeep);
}

// Shows where each piece of a test with several tags ends up: the tags in order of writing, the
// values of the tags in fields of their own, and only the remaining strings in arg1 and arg2.
TEST(SieveParser, TestArguments) {
    SieveBlock root;
    const char* script = R"(require ["relational", "comparator-i;ascii-numeric"];
if address :comparator "i;ascii-numeric" :value "ge" :domain "to" ["1", "2"] { keep; })";
    ASSERT_EQ(ParseAt(6, script, root).rc, 0);
    // Index 1, because the "require" is itself stored as the command at index 0.
    const SieveTest& t = root.commands.at(1)->test;
    EXPECT_EQ(t.id, SieveTestAddress);
    // The order is that of the script, not a sorted one; the XML form writes the tags in this
    // order too.
    EXPECT_EQ(t.args.tags, (std::vector<int>{SieveTagComparator, SieveTagValue, SieveTagDomain}));
    EXPECT_EQ(t.args.comparator, SieveCompNumeric);
    EXPECT_EQ(t.args.relation, SieveRelGe);
    // The match type records which tag was used, here the one for ":value", while its operand "ge"
    // is held separately in relation.
    EXPECT_EQ(t.args.matchType, SieveTagValue);
    EXPECT_EQ(t.args.addressPart, SieveTagDomain);
    // The strings after ":comparator" and ":value" are consumed by those tags. ":domain" takes no
    // value, so the "to" after it is the first positional argument.
    EXPECT_EQ(t.arg1, (SieveStringList{"to"}));
    EXPECT_EQ(t.arg2, (SieveStringList{"1", "2"}));
    EXPECT_EQ(root.commands.at(0)->arg1, (SieveStringList{"relational", "comparator-i;ascii-numeric"}));
}

// The reader of sizes is more lenient than the parser: it takes "1k" like "1K", though an unquoted
// lower-case suffix in a script is a fault. Units are powers of 1024, so "1.5K" is 1536 and "3 m"
// is 3 * 1048576 = 3145728, blank included. Text without a leading number gives 0, and trailing
// letters that are no unit are ignored, as in "12abc".
TEST(SieveParser, SizeValues) {
    struct Case {
        const char* text;
        double value;
    } const cases[] = {
        {"10", 10},     {"1K", 1024}, {"1k", 1024}, {"2M", 2097152}, {"1G", 1073741824.0},
        {"1.5K", 1536}, {"K1", 0},    {"", 0},      {"12abc", 12},   {"3 m", 3145728},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ReadSieveSizeValue(c.text), c.value) << c.text;
}

// RFC 5228, 5231 and 5235 examples, and the extensions the dialect lacks.
// differs marks rows where the dialect departs from the RFC by design.
struct RfcCase {
    // Has no stage, since RfcExamples runs each row at stage 6.
    const char* script;
    int number; // -1: parses
    const char* item;
    bool differs;
};

// The line breaks inside these raw strings are script text. In the "reject text:" row the lone "."
// must stay at the start of its line, as it ends the text; indenting the row to match the code
// would change what is parsed.
const RfcCase kRfcCases[] = {
    // RFC 5228: control commands and tests.
    {R"(require ["fileinto"];
if header :contains "from" "coyote" { discard; }
elsif header :contains ["subject"] ["$$$"] { discard; }
else { fileinto "INBOX"; })",
     -1, "", false},
    {R"(if address :all :comparator "i;octet" :domain "from" "example.com" { keep; })", -1, "", false},
    {R"(if exists ["From","Date"] { keep; })", -1, "", false},
    {R"(if not exists ["From","Date"] { discard; })", -1, "", false},
    {R"(if size :over 100K { discard; })", -1, "", false},
    {R"(if size :under 1M { keep; } else { discard; })", -1, "", false},
    {R"(if header :is "X-Caffeine" "" { discard; })", -1, "", false},
    {R"(if allof (header :contains "From" "a", not header :matches "Subject" "*x*") { stop; })", -1, "", false},
    {R"(if anyof (false, true) { keep; })", -1, "", false},
    {R"(require "envelope"; if envelope :all :is "from" "tim@example.com" { discard; })", -1, "", false},
    {R"(redirect "bart@example.com";)", -1, "", false},
    {R"(require "reject"; reject text:
Sorry.
..
.
;)",
     -1, "", false},
    {R"(if header :is "Subject" "a\\b\"c" { keep; })", -1, "", false},
    // Strings and encoded characters.
    {R"(if header :is "Subject" "${hex:24 24}" { keep; })", -1, "", false},
    {R"(require "encoded-character";)", 1546, "encoded-character", true}, // always on
    // Differences by design.
    {R"(IF true { keep; })", 1542, "IF", true},
    {R"(if size :over 100k { discard; })", 1538, "k", true},
    {R"(if SIZE :over 1K { discard; })", 1549, "SIZE", true},
    // RFC 5231.
    {R"(require ["relational", "comparator-i;ascii-numeric", "fileinto"];
if header :value "lt" :comparator "i;ascii-numeric" ["x-priority"] ["3"] { fileinto "Priority"; }
elsif address :count "gt" :comparator "i;ascii-numeric" ["to"] ["5"] { fileinto "SPAM"; })",
     -1, "", false},
    {R"(require ["relational", "comparator-i;ascii-numeric"];
if header :count "ge" :comparator "i;ascii-numeric" ["to", "cc"] ["3"] { discard; })",
     -1, "", false},
    // RFC 5235.
    {R"(require ["spamtest", "fileinto", "relational", "comparator-i;ascii-numeric"];
if spamtest :value "eq" :comparator "i;ascii-numeric" "0" { fileinto "INBOX.unclassified"; }
elsif spamtest :value "ge" :comparator "i;ascii-numeric" "3" { fileinto "INBOX.spam-trap"; })",
     -1, "", false},
    {R"(require ["virustest", "fileinto", "relational", "comparator-i;ascii-numeric"];
if virustest :value "eq" :comparator "i;ascii-numeric" "4" { fileinto "INBOX.quarantine"; }
elsif virustest :value "eq" :comparator "i;ascii-numeric" "5" { discard; })",
     -1, "", false},
    {R"(require ["spamtestplus"];)", 1546, "spamtestplus", true},
    // Extensions the dialect does not offer.
    {R"(require "variables"; set "a" "b";)", 1546, "variables", false},
    {R"(require "imap4flags"; addflag "\\Seen";)", 1546, "imap4flags", false},
    {R"(require "subaddress"; if address :user "to" "x" { keep; })", 1546, "subaddress", false},
};

TEST(SieveParser, RfcExamples) {
    // Fills in stage 6 and reuses ExpectCase, so these rows meet the same checks as the edge
    // cases.
    for (const RfcCase& c : kRfcCases) ExpectCase({c.script, 6, c.number, c.item});
}

// The string values where the dialect differs from the RFC by design.
TEST(SieveParser, RfcStringDifferences) {
    // Each script is a single redirect, and its first stored string is what counts. In "${hex:
    // 40}" the blank and the "4" form the first pair, the blank counting as 0, which gives the
    // byte 0x04 and not "@".
    struct Case {
        const char* script;
        const char* dialect; // what is stored
        // Not compared with anything; it is printed when a row fails, to show how far the stored
        // value is from the standard.
        const char* rfc;     // what RFC 5228 stores
    } const cases[] = {
        {R"(redirect "${hex:24 24}";)", "$$", "$$"},
        {R"(redirect "${hex:40}";)", "@", "@"},
        {R"(redirect "${hex: 40}";)", "\x04", "@"},     // pairs, no leading blanks
        {R"(redirect "${HEX:40}";)", "${HEX:40}", "@"}, // marker case-sensitive
        {R"(redirect "${hex:}";)", "", "${hex:}"},
        {"redirect text:\nline\n.\n;", "line", "line\n"}, // final line break dropped
    };
    for (const auto& c : cases) {
        SieveBlock root;
        ASSERT_EQ(ParseAt(6, c.script, root).rc, 0) << c.script;
        // Reading element 0 also requires that a string was stored at all: "${hex:}" must leave
        // one empty string, as an empty list would make at() throw.
        EXPECT_EQ(root.commands.at(0)->arg1.at(0), c.dialect) << c.script << " (RFC: " << c.rfc << ")";
    }
}

// Compares the whole document byte for byte, so a change in element order, line ends or escaping
// fails here. The blank after "10K" in the script is needed, because an unquoted number directly
// followed by ")" is a fault.
TEST(SieveParser, GoldenXml) {
    const char* script = R"(require ["fileinto", "quillmere", "relational", "comparator-i;ascii-numeric"];
if allof (header :comparator "i;octet" :contains "Subject" "a<b", not not size :over 10K ) {
    fileinto "Junk";
} elsif anyof (header :value "ge" :comparator "i;ascii-numeric" "X-Score" "5", not exists "Date") {
    redirect :copy "a@example.com";
    stop;
} else {
    keep;
}
tarpit "30";
addheader "X-A" "b" { discard; }
)";
    SieveBlock root;
    ASSERT_EQ(ParseAt(6, script, root).rc, 0);
    CXmlDocument doc;
    SieveBlockToXml(root, doc);
    // Several forms differ from the script. The two "not" words become two <not/> elements after
    // the arguments of the size test, not wrappers around it. "redirect :copy" turns into a
    // command of type "copy", and "<" in an argument is escaped. The sub-block of addheader parses
    // but does not appear in the output, whereas the blocks of if, elsif and else do.
    const std::string golden =
        "<BLOCK>\r\n"
        "<COMMAND Type=\"require\">\r\n"
        "<ARG1>fileinto</ARG1>\r\n<ARG1>quillmere</ARG1>\r\n<ARG1>relational</ARG1>\r\n"
        "<ARG1>comparator-i;ascii-numeric</ARG1>\r\n"
        "</COMMAND>\r\n"
        "<COMMAND Type=\"if\">\r\n"
        "<TEST Type=\"allof\">\r\n"
        "<TEST Type=\"header\">\r\n<comparator>i;octet</comparator>\r\n<contains/>\r\n"
        "<ARG1>Subject</ARG1>\r\n<ARG2>a&lt;b</ARG2>\r\n</TEST>\r\n"
        "<TEST Type=\"size\">\r\n<over/>\r\n<ARG1>10K</ARG1>\r\n<not/>\r\n<not/>\r\n</TEST>\r\n"
        "</TEST>\r\n"
        "<BLOCK>\r\n<COMMAND Type=\"fileinto\">\r\n<ARG1>Junk</ARG1>\r\n</COMMAND>\r\n</BLOCK>\r\n"
        "</COMMAND>\r\n"
        "<COMMAND Type=\"elsif\">\r\n"
        "<TEST Type=\"anyof\">\r\n"
        "<TEST Type=\"header\">\r\n<value>ge</value>\r\n<comparator>i;ascii-numeric</comparator>\r\n"
        "<ARG1>X-Score</ARG1>\r\n<ARG2>5</ARG2>\r\n</TEST>\r\n"
        "<TEST Type=\"exists\">\r\n<ARG1>Date</ARG1>\r\n<not/>\r\n</TEST>\r\n"
        "</TEST>\r\n"
        "<BLOCK>\r\n<COMMAND Type=\"copy\">\r\n<ARG1>a@example.com</ARG1>\r\n</COMMAND>\r\n"
        "<COMMAND Type=\"stop\"/>\r\n</BLOCK>\r\n"
        "</COMMAND>\r\n"
        "<COMMAND Type=\"else\">\r\n<BLOCK>\r\n<COMMAND Type=\"keep\"/>\r\n</BLOCK>\r\n</COMMAND>\r\n"
        "<COMMAND Type=\"tarpit\">\r\n<ARG1>30</ARG1>\r\n</COMMAND>\r\n"
        "<COMMAND Type=\"addheader\">\r\n<ARG1>X-A</ARG1>\r\n<ARG2>b</ARG2>\r\n</COMMAND>\r\n"
        "</BLOCK>\r\n";
    // Converting to std::string makes this a comparison of contents and lets a failure print both
    // documents in full.
    EXPECT_EQ(std::string(doc.GetDocumentText()), golden);
    EXPECT_TRUE(doc.IsWellFormed());
}

} // namespace
