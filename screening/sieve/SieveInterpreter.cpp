/*
 * Walks the tree of a parsed script and carries out its control structure, handing the other tests
 * and commands to the application object. Both entry points refuse a tree that is not marked
 * complete and then start one run over the root block. Nested blocks recurse within that run, so
 * they share its stop flag. The matching functions at the end do not depend on a run: they compare
 * a key with a value by match type, comparator and relation.
 */
#include "screening/sieve/SieveInterpreter.h"

#include "database/screendata/RuleData.h"
#include "foundation/text/AddressMatch.h"
#include "foundation/text/TextFunctions.h"
#include "screening/sieve/SieveStrings.h"

#include <cstring>
#include <string>
#include <string_view>

bool CSieveApp::BeginScript(const SieveScriptEntry&) { return true; }
bool CSieveApp::EndScript(const SieveScriptEntry&) { return true; }
bool CSieveApp::EvaluateTest(const SieveTest&) { return false; }
bool CSieveApp::ExecuteCommand(const SieveCommand&) { return false; }
void CSieveApp::SetRecipientScope(bool) {}

namespace {

// One run of one script: the stop flag lives here, never in the tree.
class SieveRun {
public:
    explicit SieveRun(CSieveApp& app) : app_(app) {}

    void ExecuteBlock(const SieveBlock& block) {
        bool condition = false; // changed only by if and elsif
        for (const auto& owned : block.commands) {
            // Checked before each command, so a stop inside a nested block also ends the blocks
            // around it once the recursion returns.
            if (stop_) return;
            const SieveCommand& command = *owned;
            switch (command.id) {
                case SieveCmdIf:
                    // Once a branch has been taken the value stays true, so later elsif tests are
                    // not even evaluated: with if false, elsif true, else, only the second block
                    // runs.
                    condition = Evaluate(command.test);
                    if (condition) ExecuteBlock(command.block);
                    break;
                case SieveCmdElsif:
                    if (!condition) {
                        condition = Evaluate(command.test);
                        if (condition) ExecuteBlock(command.block);
                    }
                    break;
                case SieveCmdElse:
                    if (!condition) ExecuteBlock(command.block);
                    break;
                case SieveCmdStop:
                    stop_ = true;
                    break;
                default:
                    app_.ExecuteCommand(command);
                    break;
            }
        }
    }

    bool Evaluate(const SieveTest& first) {
        // A chain of nots is walked, not recursed: each one flips the result.
        bool negate = false;
        const SieveTest* test = &first;
        while (test->id == SieveTestNot) {
            negate = !negate;
            test = test->subTest.get();
            // A not without an operand counts as a not of false: one not gives true, two give
            // false.
            if (!test) return negate;
        }
        return EvaluateOperand(*test) != negate;
    }

private:
    bool EvaluateOperand(const SieveTest& test) {
        switch (test.id) {
            case SieveTestAllOf:
                // Members are tried in order and the first false one decides, so the tests after
                // it never reach the application; an empty list is true. anyof mirrors this: the
                // first true one decides and an empty list is false.
                if (test.list)
                    for (const auto& member : *test.list)
                        if (!Evaluate(*member)) return false;
                return true;
            case SieveTestAnyOf:
                if (test.list)
                    for (const auto& member : *test.list)
                        if (Evaluate(*member)) return true;
                return false;
            case SieveTestTrue:
                return true;
            case SieveTestFalse:
                return false;
            default:
                return app_.EvaluateTest(test);
        }
    }

    CSieveApp& app_;
    bool stop_ = false;
};

// The value is the left operand: relation gt with value 5 and key 3 is true. Without a relation no
// comparison holds.
bool CompareNumbers(int relation, double value, double key) {
    switch (relation) {
        case SieveRelGt:
            return value > key;
        case SieveRelGe:
            return value >= key;
        case SieveRelLt:
            return value < key;
        case SieveRelLe:
            return value <= key;
        case SieveRelEq:
            return value == key;
        case SieveRelNe:
            return value != key;
        default:
            return false;
    }
}

} // namespace

void RunSieveBlock(const SieveBlock& root, CSieveApp& app) {
    if (!root.complete) return;
    SieveRun run(app);
    run.ExecuteBlock(root);
}

void RunSieveScript(const SieveScriptEntry& entry, CSieveApp& app) {
    if (!entry.block || !entry.block->complete) return;
    if (!app.BeginScript(entry)) return;
    SieveRun run(app);
    run.ExecuteBlock(*entry.block);
    app.EndScript(entry);
}

// The value is taken by its length and the key up to its terminating null. Copies are made for the
// helpers that take only a pointer, because the value need not end where valueLength says.
bool SieveMatch(int matchType, std::size_t valueLength, int comparator, int relation, const char* key,
                const char* value) {
    if (!key || !value) return false;
    const std::string_view keyText(key);
    const std::string_view valueText(value, valueLength);
    switch (matchType) {
        case SieveTagValue:
            return CompareNumbers(relation, ReadSieveSizeValue(valueText), ReadSieveSizeValue(keyText));
        case SieveTagCidr:
            return MatchIPPattern(std::string(valueText).c_str(), key);
        case SieveTagIs:
            // Numbers are compared only here and for :value, which ignores the comparator; the
            // numeric comparator makes the substring, wildcard and regex types fail outright.
            if (comparator == SieveCompNumeric) return ReadSieveSizeValue(valueText) == ReadSieveSizeValue(keyText);
            if (comparator == SieveCompOctet) return valueText == keyText;
            return StringEquals(valueText, keyText);
        case SieveTagContains:
            if (comparator == SieveCompNumeric) return false;
            if (comparator == SieveCompOctet) return valueText.find(keyText) != std::string_view::npos;
            return FindNoCase(std::string(valueText).c_str(), key) != nullptr;
        case SieveTagMatches:
            if (comparator == SieveCompNumeric) return false;
            if (comparator == SieveCompOctet) return WildcardMatch(key, std::string(valueText).c_str());
            return WildcardMatchNoCase(key, std::string(valueText).c_str());
        case SieveTagRegex:
            if (comparator == SieveCompNumeric) return false;
            // Any comparator but i;octet, none included, makes the pattern caseless.
            return SieveRegexMatch(valueLength, comparator != SieveCompOctet, key, value);
        default:
            return false; // :count and no match type: the test decides
    }
}

// Comparator and match type stand in the opposite order to SieveMatch, and as both are int a
// swapped call would still compile. The null check must come before strlen; a null key is caught
// in SieveMatch.
bool SieveMatchString(const char* value, const char* key, int comparator, int matchType, int relation) {
    if (!value) return false;
    return SieveMatch(matchType, std::strlen(value), comparator, relation, key, value);
}
