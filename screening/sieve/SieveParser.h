#pragma once
// Turns the text of one script, for one SMTP stage, into a parse tree. One
// pass over the characters with an explicit state machine; nesting is kept in
// explicit stacks, so no script can exhaust the stack.
#include "foundation/text/Str.h"
#include "screening/sieve/SieveTree.h"

#include <string>
#include <string_view>
#include <vector>

// Numbered texts of the parser's faults.
enum SieveParseText : int {
    SieveTextOpenAtEnd = 1283, // four counts: string lists, test lists, tests, commands
    SieveTextTagNotAllowed = 1447,
    SieveTextWrongStage = 1455,
    SieveTextMissingRequire = 1472,
    SieveTextUnexpected = 1538,
    SieveTextUnknownCommand = 1542,
    SieveTextUnknownComparator = 1543,
    SieveTextUnknownCapability = 1546,
    SieveTextUnknownRelation = 1547,
    SieveTextUnknownTag = 1548,
    SieveTextUnknownTest = 1549,
};

// Test lists and test levels beyond this fail the parse.
inline constexpr int kSieveMaxTestDepth = 15;
// Blocks nested deeper than this fail the parse; every walk over a tree may
// then recurse once per block level.
inline constexpr int kSieveMaxBlockDepth = 200;

inline constexpr const char* kSieveTestDepthText = "Maximum test list depth exceeded";
inline constexpr const char* kSieveBlockDepthText = "Maximum block depth exceeded";

class CSieveParser {
public:
    CSieveParser() = default;
    CSieveParser(const CSieveParser&) = delete;
    CSieveParser& operator=(const CSieveParser&) = delete;

    // The keyword tables are fixed; kept for the call order of the callers.
    void InitKeywords() {}

    // 0 on success, -1 on a fault: then ErrorText() holds the message and the
    // tree what was built up to the fault, marked as not complete. stage is
    // the SmtpStage (1 to 6) the script runs at.
    int Parse(int stage, std::string_view script, SieveBlock& root);

    const CStr& ErrorText() const { return errorText_; }
    // The language text number of the fault (0 for the depth limits) and the
    // item it names; the counts of 1283 are written "a b c d".
    int ErrorNumber() const { return errorNumber_; }
    const std::string& ErrorArgument() const { return errorArgument_; }
    // Where the parse stopped (lines and columns from 1), for the editors'
    // error messages.
    int Line() const { return line_; }
    int Column() const { return column_; }

private:
    enum class State {
        ExpectCommand,
        CommandName,
        ExpectTest,
        TestName,
        ExpectListOpen,
        Arguments,
        QuotedString,
        TagName,
        LineComment,
        BlockComment,
        AfterNoArgCommand,
        ExpectBrace,
        AfterText,
        MultiLine,
        Number,
    };
    // Where the next test goes.
    enum class Target { None, Condition, NotOperand, ListMember };
    // Where a string list stands.
    enum class ListPlace { None, ExpectString, AfterString };

    void Advance();
    bool Step(char c, bool& reprocess);
    bool IsCommentStart(char c) const;
    bool StartComment(char c);
    bool EndCommandName();
    bool EndTestName();
    bool EndTagName();
    bool OnArgumentChar(char c);
    bool OnTestTerminator(char c);
    bool BeginArgument(char c);
    bool AddString(const std::string& raw);
    bool EndArgument();
    bool TagValue(const std::string& raw);
    bool OpenBlock();
    void CloseCommand();
    bool CloseBlock(char c);
    bool ReadMultiLine();

    bool Fail(int number, const std::string& argument);
    bool FailChar(char c) { return Fail(SieveTextUnexpected, std::string(1, c)); }
    bool FailPlain(const char* text);
    bool Has(unsigned capability) const { return (capabilities_ & capability) != 0; }

    // Input and position.
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
    int stage_ = 0;

    State state_ = State::ExpectCommand;
    State saved_ = State::ExpectCommand; // state a comment interrupted
    std::string token_;                  // name, string or number being read

    // Tree under construction.
    std::vector<SieveBlock*> blocks_; // current block last
    SieveCommand* command_ = nullptr;
    SieveTest* test_ = nullptr; // test whose arguments are read, if any
    Target target_ = Target::None;
    SieveTest* targetTest_ = nullptr; // the not or list owner of the target
    std::vector<SieveTest*> lists_;   // owners of the open test lists
    int testNesting_ = 0;
    int openCommands_ = 0;
    bool argumentsAllowed_ = false;
    ListPlace list_ = ListPlace::None;
    bool listEmpty_ = true;
    int positional_ = 0;
    int pendingTag_ = 0; // a tag waiting for its value
    unsigned capabilities_ = 0;

    CStr errorText_;
    int errorNumber_ = 0;
    std::string errorArgument_;
};
