// The interpreter's control structure, the matching routine, and runs of one
// shared tree by many threads.
#include "screening/sieve/SieveInterpreter.h"
#include "screening/sieve/SieveParser.h"

#include "database/screendata/RuleData.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers "header" tests from its own headers with SieveMatch and records
// every command it is handed, as "keep", "discard" or "fileinto:Junk".
class RecordingApp : public CSieveApp {
public:
    // Looked up by exact name and holding one value each, so a test must spell a name just as its
    // script does.
    std::map<std::string, std::string> headers;
    std::vector<std::string> actions;
    int begun = 0;
    int ended = 0;
    // Counts each test handed over, whatever its id, so that zero proves the interpreter decided
    // without asking.
    int tests = 0;

    bool BeginScript(const SieveScriptEntry&) override {
        ++begun;
        return true;
    }
    bool EndScript(const SieveScriptEntry&) override {
        ++ended;
        return true;
    }
    // True as soon as one key fits one of the named headers. A header the message lacks is
    // skipped, which makes the test false when none of the names is present. A script without a
    // match tag leaves matchType at 0, which is read as :is here because SieveMatchString answers
    // false for 0.
    bool EvaluateTest(const SieveTest& test) override {
        ++tests;
        if (test.id != SieveTestHeader) return false;
        for (const std::string& name : test.arg1) {
            const auto it = headers.find(name);
            if (it == headers.end()) continue;
            for (const std::string& key : test.arg2)
                if (SieveMatchString(it->second.c_str(), key.c_str(), test.args.comparator,
                                     test.args.matchType ? test.args.matchType : SieveTagIs, test.args.relation))
                    return true;
        }
        return false;
    }
    bool ExecuteCommand(const SieveCommand& command) override {
        std::string action = SieveCommandName(command.id);
        if (!command.arg1.empty()) action += ":" + command.arg1.front();
        actions.push_back(action);
        return true;
    }
};

// The result of Parse is dropped on purpose, since some tests want the tree of a refused script;
// callers look at block->complete instead. The entry shares ownership of the tree, which goes on
// being used after the parser is gone.
std::shared_ptr<SieveScriptEntry> Compile(const std::string& script, int stage = 6) {
    auto entry = std::make_shared<SieveScriptEntry>();
    entry->record.script = script;
    auto root = std::make_shared<SieveBlock>();
    CSieveParser parser;
    parser.InitKeywords();
    parser.Parse(stage, script, *root);
    entry->block = root;
    return entry;
}

// For scripts that must parse. It also checks that the script is begun and ended exactly once,
// which covers scripts cut short by stop as well.
std::vector<std::string> RunScript(const std::string& script, const std::map<std::string, std::string>& headers = {}) {
    const auto entry = Compile(script);
    EXPECT_TRUE(entry->block->complete) << script;
    RecordingApp app;
    app.headers = headers;
    RunSieveScript(*entry, app);
    EXPECT_EQ(app.begun, 1);
    EXPECT_EQ(app.ended, 1);
    return app.actions;
}

using Actions = std::vector<std::string>;

// Each case lists the commands in the order the application receives them. The last two show that
// require is handed over like any other command, and that the block after addheader is not run,
// since its keep is missing from the expected list.
TEST(SieveInterpreter, ControlStructure) {
    struct Case {
        const char* script;
        Actions actions;
    } const cases[] = {
        {"if false { keep; } elsif true { keep; } else { discard; }", {"keep"}},
        {"if true { keep; } elsif true { discard; } else { discard; }", {"keep"}},
        {"if false { keep; } elsif false { keep; } else { discard; }", {"discard"}},
        {"else { keep; }", {"keep"}},
        {"if true { discard; } else { keep; }", {"discard"}},
        // elsif and else without if use the block's last condition.
        {"if true { discard; } keep; else { tarpit \"1\"; }", {"discard", "keep"}},
        {"if false { discard; } keep; elsif true { tarpit \"1\"; }", {"keep", "tarpit:1"}},
        {"if true { if false { keep; } else { discard; } } else { tarpit \"1\"; }", {"discard"}},
        // A block's condition starts false in every block.
        {"if true { else { keep; } }", {"keep"}},
        // stop ends the script at every level.
        {"if true { if true { stop; } keep; } discard;", {}},
        {"keep; stop; discard;", {"keep"}},
        {"if allof(true, true) { keep; }", {"keep"}},
        {"if allof(true, false) { keep; } else { discard; }", {"discard"}},
        {"if anyof(false, true) { keep; }", {"keep"}},
        {"if not true { keep; } else { discard; }", {"discard"}},
        {"if not not true { keep; }", {"keep"}},
        {"if not anyof(false, not true) { keep; }", {"keep"}},
        {R"(require "fileinto"; fileinto "Junk"; redirect "a@b.c";)",
         {"require:fileinto", "fileinto:Junk", "redirect:a@b.c"}},
        {R"(addheader "X-A" "b" { keep; })", {"addheader:X-A"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RunScript(c.script), c.actions) << c.script;
    // Empty lists, which the parser refuses: allof is true, anyof false.
    SieveBlock root;
    // Set by hand because no parser built this tree; RunSieveBlock runs nothing from a root that
    // is not complete.
    root.complete = true;
    for (int id : {SieveTestAllOf, SieveTestAnyOf}) {
        // Drops the command of the round before, so that each round runs a single if.
        root.commands.clear();
        auto command = std::make_unique<SieveCommand>();
        command->id = SieveCmdIf;
        command->test.id = id;
        // The list exists but has no members, which is the case under test; a test without any
        // list would be a different one.
        command->test.list = std::make_unique<std::vector<std::unique_ptr<SieveTest>>>();
        auto keep = std::make_unique<SieveCommand>();
        keep->id = SieveCmdKeep;
        command->block.commands.push_back(std::move(keep));
        root.commands.push_back(std::move(command));
        RecordingApp app;
        RunSieveBlock(root, app);
        EXPECT_EQ(app.actions, id == SieveTestAllOf ? Actions{"keep"} : Actions{}) << id;
    }
}

TEST(SieveInterpreter, HeaderTestsGoToTheApplication) {
    const std::map<std::string, std::string> headers = {{"Subject", "Hello World"}};
    // "world" is found in "Hello World" only when case is ignored, so this also fixes what a test
    // without a :comparator does.
    EXPECT_EQ(RunScript(R"(if header :contains "Subject" "world" { discard; })", headers), Actions{"discard"});
    EXPECT_EQ(RunScript(R"(if header :is "Subject" "x" { discard; } else { keep; })", headers), Actions{"keep"});
    // allof stops at the first false member, anyof at the first true one.
    const auto entry = Compile(R"(if anyof(true, header :is "a" "b") { keep; })");
    RecordingApp app;
    RunSieveScript(*entry, app);
    // The first member, true, settles the anyof, so the header test is not asked. It also shows
    // that true itself is answered without the application.
    EXPECT_EQ(app.tests, 0);
}

// Each script has something sound before its fault, so the parser leaves a partly filled tree
// behind. The point is that no command of such a tree is carried out, not even the discard or keep
// that stood before the fault.
TEST(SieveInterpreter, AFailedParseNeverRuns) {
    for (const char* script :
         {R"(discard; if header :is "x" {)", "keep; frobnicate;", R"(discard; if header :is "x" "y" "z" { keep; })"}) {
        const auto entry = Compile(script);
        ASSERT_FALSE(entry->block->complete) << script;
        // Guards the test itself: with an empty tree the checks below would hold even if the
        // interpreter ignored the complete flag.
        ASSERT_FALSE(entry->block->commands.empty()) << script;
        RecordingApp app;
        RunSieveScript(*entry, app);
        // The refusal comes before BeginScript, so the application does not hear of the script at
        // all.
        EXPECT_EQ(app.begun, 0) << script;
        EXPECT_TRUE(app.actions.empty()) << script;
        // The block can be run without its entry, so this way in has to check the flag too.
        RunSieveBlock(*entry->block, app);
        EXPECT_TRUE(app.actions.empty()) << script;
    }
    // An entry whose script was never parsed does not run either.
    SieveScriptEntry empty;
    RecordingApp app;
    RunSieveScript(empty, app);
    EXPECT_EQ(app.begun, 0);
}

// Both scripts run against one application, as a chain of rules would. The stop in the first must
// not carry over to the second, and the count of two shows that a stopped script is still ended.
TEST(SieveInterpreter, StopEndsOnlyItsScript) {
    const auto first = Compile("if true { stop; } discard;");
    const auto second = Compile("keep;");
    RecordingApp app;
    RunSieveScript(*first, app);
    RunSieveScript(*second, app);
    EXPECT_EQ(app.actions, Actions{"keep"});
    EXPECT_EQ(app.ended, 2);
}

TEST(SieveInterpreter, SkippedScriptIsNotEnded) {
    class SkippingApp : public RecordingApp {
        // Private by the default of a class, yet still called, because the interpreter reaches it
        // through the CSieveApp interface.
        bool BeginScript(const SieveScriptEntry&) override { return false; }
    } app;
    // The temporary entry lives until the end of the full expression, so the reference stays valid
    // for the whole run.
    RunSieveScript(*Compile("keep;"), app);
    EXPECT_TRUE(app.actions.empty());
    EXPECT_EQ(app.ended, 0);
}

// Eight threads run one tree with their own applications; a stop in one run
// does not stop another.
TEST(SieveInterpreter, ThreadsShareOneTree) {
    // The threads share this entry and its tree without a lock, so a run may keep its state, such
    // as the last condition or a stop, only outside the tree.
    const auto entry = Compile(R"(if header :is "Stop" "yes" { stop; } keep; if true { discard; })");
    ASSERT_TRUE(entry->block->complete);
    constexpr int kThreads = 8;
    constexpr int kRuns = 2000;
    // One slot for each thread, written by that thread alone, so the counters need no lock.
    std::vector<int> kept(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may be captured by
        // reference since the threads are joined before it goes away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                RecordingApp app;
                // Neighbouring threads take opposite branches in the same round: with i = 1,
                // thread 0 stops and thread 1 runs to the end. A stop leaking through the tree
                // would show up as missing actions.
                app.headers["Stop"] = (t + i) % 2 ? "yes" : "no";
                RunSieveScript(*entry, app);
                const Actions expected = (t + i) % 2 ? Actions{} : Actions{"keep", "discard"};
                // A stopped run must have no actions and still be ended once. Good runs are only
                // counted here and compared after the join.
                if (app.actions == expected && app.ended == 1) ++kept[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kept[static_cast<std::size_t>(t)], kRuns) << t;
}

// key, value, comparator, match type, operator -> result.
struct MatchCase {
    // The script's side of the comparison; value is the message's side.
    const char* key;
    const char* value;
    int comparator;
    int matchType;
    // Only read for :value and :count; the other rows pass 0.
    int relation;
    bool result;
};

// For :value the message's value stands on the left: key 10 and value 11 satisfy "gt", as 11 > 10.
// The row with 10 and 9 shows that numbers are compared even under the case-insensitive
// comparator, since as text "9" would come after "10". A pattern that does not compile, such as
// "[", falls back to equality with the whole value, so it fits "[" but not "[a". The numeric
// comparator refuses :contains, :matches and :regex, even for equal digits.
const MatchCase kMatchCases[] = {
    {"1k", "1024", SieveCompNumeric, SieveTagIs, 0, true},
    {"1K", "1023", SieveCompNumeric, SieveTagIs, 0, false},
    {"10", "11", SieveCompCaseMap, SieveTagValue, SieveRelGt, true},
    {"10", "10", SieveCompCaseMap, SieveTagValue, SieveRelGt, false},
    {"10", "11", SieveCompOctet, SieveTagValue, SieveRelGt, true},
    {"10", "10", SieveCompOctet, SieveTagValue, SieveRelGe, true},
    {"10", "9", SieveCompCaseMap, SieveTagValue, SieveRelLt, true},
    {"10", "10", SieveCompCaseMap, SieveTagValue, SieveRelLe, true},
    {"1k", "1024", SieveCompCaseMap, SieveTagValue, SieveRelEq, true},
    {"10", "10", SieveCompCaseMap, SieveTagValue, SieveRelNe, false},
    {"10", "10", SieveCompCaseMap, SieveTagValue, SieveRelNone, false},
    {"[", "[", SieveCompCaseMap, SieveTagRegex, 0, true},
    {"[", "[a", SieveCompCaseMap, SieveTagRegex, 0, false},
    {"[", "x[", SieveCompOctet, SieveTagRegex, 0, false},
    {"a", "xax", SieveCompNumeric, SieveTagContains, 0, false},
    {"1", "1", SieveCompNumeric, SieveTagContains, 0, false},
    {"ABC", "xabcx", SieveCompCaseMap, SieveTagContains, 0, true},
    {"ABC", "xabcx", SieveCompOctet, SieveTagContains, 0, false},
    {"abc", "xabcx", SieveCompOctet, SieveTagContains, 0, true},
    {"", "anything", SieveCompCaseMap, SieveTagContains, 0, true},
    {"hello", "HELLO", SieveCompCaseMap, SieveTagIs, 0, true},
    {"hello", "HELLO", SieveCompOctet, SieveTagIs, 0, false},
    {"hello", "hello ", SieveCompCaseMap, SieveTagIs, 0, false},
    {"*@EXAMPLE.com", "joe@example.com", SieveCompCaseMap, SieveTagMatches, 0, true},
    {"*@EXAMPLE.com", "joe@example.com", SieveCompOctet, SieveTagMatches, 0, false},
    {"joe?", "joe1", SieveCompOctet, SieveTagMatches, 0, true},
    {"x#y", "x123y", SieveCompCaseMap, SieveTagMatches, 0, true},
    {"x\\*", "x*", SieveCompCaseMap, SieveTagMatches, 0, true},
    {"x\\*", "xa", SieveCompCaseMap, SieveTagMatches, 0, false},
    {"*", "x", SieveCompNumeric, SieveTagMatches, 0, false},
    {"^hel+o$", "HELLO", SieveCompCaseMap, SieveTagRegex, 0, true},
    {"^hel+o$", "HELLO", SieveCompOctet, SieveTagRegex, 0, false},
    {"l+", "hello", SieveCompOctet, SieveTagRegex, 0, true},
    {".", "x", SieveCompNumeric, SieveTagRegex, 0, false},
    {"10.0.0.0/8", "10.1.2.3", SieveCompCaseMap, SieveTagCidr, 0, true},
    {"10.0.0.0/8", "11.1.2.3", SieveCompCaseMap, SieveTagCidr, 0, false},
    {"192.168.1.*", "192.168.1.7", SieveCompCaseMap, SieveTagCidr, 0, true},
    {"1", "1", SieveCompCaseMap, SieveTagCount, SieveRelEq, false},
    {"1", "1", SieveCompCaseMap, 0, 0, false},
};

// SieveMatchString takes the value before the key, the reverse of the order in the table and in
// SieveMatch.
TEST(SieveMatch, CaseTable) {
    for (const MatchCase& c : kMatchCases)
        EXPECT_EQ(SieveMatchString(c.value, c.key, c.comparator, c.matchType, c.relation), c.result)
            << "key " << c.key << " value " << c.value << " comparator " << c.comparator << " match " << c.matchType
            << " relation " << c.relation;
}

// With a length of 3 only "abc" of "abcdef" counts, although the terminating null comes later.
// Each refused key would fit if a matcher read on to the null, so every match type has to respect
// the length by itself.
TEST(SieveMatch, ValueLengthIsHonoured) {
    const char value[] = "abcdef";
    EXPECT_TRUE(SieveMatch(SieveTagIs, 3, SieveCompOctet, 0, "abc", value));
    EXPECT_FALSE(SieveMatch(SieveTagContains, 3, SieveCompOctet, 0, "def", value));
    EXPECT_FALSE(SieveMatch(SieveTagRegex, 3, SieveCompOctet, 0, "d", value));
    EXPECT_FALSE(SieveMatch(SieveTagMatches, 3, SieveCompOctet, 0, "abc*f", value));
}

// The nested repeat can split a run of n letters in about 2^(n-1) ways, and the final b makes all
// of them fail at the $. False is the right answer anyway; what is tested is that the call comes
// back. The second pattern succeeds on the same value, so length alone is no reason for a refusal.
TEST(SieveRegex, RunawayMatchIsNoMatch) {
    std::string value(100 * 1024, 'a');
    value += 'b';
    EXPECT_FALSE(SieveRegexMatch(value.size(), false, "(a+)+$", value.c_str()));
    EXPECT_TRUE(SieveRegexMatch(value.size(), false, "a+b$", value.c_str()));
}

// The byte FF cannot occur in UTF-8. Text after it must still be found, and case folding must
// still work beyond ASCII: C3 89 is the capital of C3 A9. The last line shows that case counts
// when folding is off.
TEST(SieveRegex, InvalidUtf8DoesNotDisableTheMatch) {
    const std::string value = "caf\xC3\xA9 \xFF spam";
    EXPECT_TRUE(SieveRegexMatch(value.size(), true, "SPAM", value.c_str()));
    EXPECT_TRUE(SieveRegexMatch(value.size(), true, "CAF\xC3\x89", value.c_str()));
    EXPECT_FALSE(SieveRegexMatch(value.size(), false, "SPAM", value.c_str()));
}

} // namespace
