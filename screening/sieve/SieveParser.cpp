/*
 * Turns the text of a script into a tree of blocks, commands and tests in one pass, driven by a
 * state machine. Parse feeds characters to Step, which collects names, strings, numbers and tags
 * in token_ and calls an End function or AddString when one is complete; these fill the tree and
 * set up what may follow. The multi-line text form is read by the line instead. blocks_ and lists_
 * hold the open blocks and test lists, while command_ and test_ point at the node that receives
 * arguments. A step that returns false ends the parse and leaves root.complete false.
 */
#include "screening/sieve/SieveParser.h"

#include "foundation/text/TextFunctions.h"
#include "screening/sieve/SieveStrings.h"

#include <memory>

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Only the first character of a name is held to this; the rest runs up to a delimiter, which is
// what lets bayes-learn be read as one word.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Upper case only: 100K is read as one number, while the k of 100k is refused.
bool IsSizeLetter(char c) { return c == 'K' || c == 'M' || c == 'G'; }

// The lowest stage at which a test may run and the capability it needs.
struct TestRule {
    int lowestStage;
    unsigned capability;
};
// Tests that fall to the default may stand at any stage from 0 on and need no require. A header
// test needs stage 6, so a script parsed for stage 4 that uses one fails with SieveTextWrongStage.
TestRule RuleOfTest(int id) {
    switch (id) {
        case SieveTestAddress:
        case SieveTestExists:
        case SieveTestSize:
        case SieveTestHeader:
            return {6, 0};
        case SieveTestEnvelope:
            return {4, SieveCapEnvelope};
        case SieveTestSpamTest:
            return {6, SieveCapSpamTest};
        case SieveTestVirusTest:
            return {6, SieveCapVirusTest};
        case SieveTestBody:
            return {6, SieveCapBody};
        case SieveTestOutbreakProtection:
        case SieveTestDomainKeys:
        case SieveTestDkim:
        case SieveTestSenderId:
            return {6, SieveCapQuillmere};
        case SieveTestIp:
        case SieveTestLookup:
        case SieveTestPort:
            return {0, SieveCapQuillmere};
        case SieveTestAuth:
            return {3, SieveCapQuillmere};
        case SieveTestVerify:
        case SieveTestCbv:
            return {4, SieveCapQuillmere};
        default:
            return {0, 0};
    }
}

} // namespace

int CSieveParser::Parse(int stage, std::string_view script, SieveBlock& root) {
    // Set to true only at the very end. The interpreter runs no root block without it, so a tree
    // left half built by an error is never executed.
    root.complete = false;
    text_ = script;
    pos_ = 0;
    line_ = 1;
    column_ = 1;
    stage_ = stage;
    state_ = saved_ = State::ExpectCommand;
    token_.clear();
    // Commands are appended to root, which is not emptied here, and the blocks of its commands
    // keep its address as their parent, so the caller should pass an empty block that stays where
    // it is.
    blocks_.assign(1, &root);
    command_ = nullptr;
    test_ = nullptr;
    target_ = Target::None;
    targetTest_ = nullptr;
    lists_.clear();
    testNesting_ = openCommands_ = positional_ = pendingTag_ = 0;
    argumentsAllowed_ = false;
    list_ = ListPlace::None;
    listEmpty_ = true;
    capabilities_ = 0;
    errorText_.clear();
    errorNumber_ = 0;
    errorArgument_.clear();

    while (pos_ < text_.size()) {
        if (state_ == State::MultiLine) {
            if (!ReadMultiLine()) return -1;
            continue;
        }
        bool reprocess = false;
        if (!Step(text_[pos_], reprocess)) return -1;
        // With reprocess set, the character that ended a token stays current and is read again in
        // the new state; the semicolon after stop, for instance, first ends the name and then
        // closes the command.
        if (!reprocess) Advance();
    }

    // A name still being read is complete at the end of the text.
    if (state_ == State::CommandName && !EndCommandName()) return -1;
    if (state_ == State::TestName && !EndTestName()) return -1;
    const int stringLists = list_ != ListPlace::None ? 1 : 0;
    const int testLists = static_cast<int>(lists_.size());
    // An unfinished construct shows up in these counts: a script ending in "if true" has one open
    // test and one open command and gives the argument 0 0 1 1.
    if (stringLists || testLists || testNesting_ || openCommands_) {
        errorNumber_ = SieveTextOpenAtEnd;
        errorArgument_ = std::to_string(stringLists) + " " + std::to_string(testLists) + " " +
                         std::to_string(testNesting_) + " " + std::to_string(openCommands_);
        errorText_.FormatResource(SieveTextOpenAtEnd, stringLists, testLists, testNesting_, openCommands_);
        return -1;
    }
    root.complete = true;
    return 0;
}

void CSieveParser::Advance() {
    // Doing nothing at the end of the text matters for a string that breaks off after a backslash,
    // where the caller advances once more.
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    ++pos_;
}

bool CSieveParser::Step(char c, bool& reprocess) {
    switch (state_) {
        case State::ExpectCommand:
            if (IsWhite(c) || StartComment(c) || c == ';') return true;
            if (c == '}') return CloseBlock(c);
            if (!IsNameStart(c)) return FailChar(c);
            token_.assign(1, c);
            state_ = State::CommandName;
            return true;

        case State::CommandName:
            if (IsWhite(c) || c == ';' || c == '}' || c == '#' || IsCommentStart(c)) {
                reprocess = true;
                return EndCommandName();
            }
            token_ += c;
            return true;

        case State::ExpectTest:
            if (IsWhite(c) || StartComment(c)) return true;
            // target_ says where the test will be attached; with none there is no place for a
            // test, so a name here is an error.
            if (!IsNameStart(c) || target_ == Target::None) return FailChar(c);
            token_.assign(1, c);
            state_ = State::TestName;
            return true;

        case State::TestName:
            if (IsWhite(c) || c == '(' || c == ')' || c == ',' || c == '#' || IsCommentStart(c)) {
                reprocess = true;
                return EndTestName();
            }
            token_ += c;
            return true;

        case State::ExpectListOpen:
            if (IsWhite(c) || StartComment(c)) return true;
            if (c != '(') return FailChar(c);
            // The allof or anyof test stays on the stack until its closing parenthesis, and its
            // members are attached to it.
            lists_.push_back(test_);
            if (static_cast<int>(lists_.size()) > kSieveMaxTestDepth) return FailPlain(kSieveTestDepthText);
            target_ = Target::ListMember;
            targetTest_ = test_;
            state_ = State::ExpectTest;
            return true;

        case State::Arguments:
            return OnArgumentChar(c);

        case State::QuotedString:
            if (c == '\\') {
                // An escape is a pair: the character after the backslash never
                // ends the string.
                token_ += c;
                // Steps over the backslash; the caller steps over the character after it. Both
                // stay in token_ as written.
                Advance();
                if (pos_ < text_.size()) token_ += text_[pos_];
                return true;
            }
            if (c == '"') {
                state_ = State::Arguments;
                return AddString(token_);
            }
            token_ += c;
            return true;

        case State::TagName:
            if (IsWhite(c) || c == ',' || c == ')') {
                reprocess = true;
                return EndTagName();
            }
            token_ += c;
            return true;

        case State::LineComment:
            if (c == '\n') {
                // The line feed that ends this comment also ends the "text:" line it stands on, so
                // the literal text starts right after it instead of going back to AfterText.
                state_ = saved_ == State::AfterText ? State::MultiLine : saved_;
                if (state_ == State::MultiLine) token_.clear();
            }
            return true;

        case State::BlockComment:
            if (c == '*' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                Advance();
                state_ = saved_;
            }
            return true;

        case State::AfterNoArgCommand:
            if (IsWhite(c) || StartComment(c)) return true;
            if (c == ';') {
                CloseCommand();
                state_ = State::ExpectCommand;
                return true;
            }
            // The semicolon may be left out before a closing brace, so the command is closed here
            // before its block.
            if (c == '}') {
                CloseCommand();
                return CloseBlock(c);
            }
            return FailChar(c);

        case State::ExpectBrace:
            if (IsWhite(c) || StartComment(c)) return true;
            if (c != '{') return FailChar(c);
            return OpenBlock();

        case State::AfterText:
            // The rest of the "text:" line is ignored; comments are allowed.
            if (StartComment(c)) return true;
            if (c == '\n') {
                token_.clear();
                state_ = State::MultiLine;
            }
            return true;

        case State::Number:
            if (IsDigit(c) || IsSizeLetter(c)) {
                token_ += c;
                return true;
            }
            if (!IsWhite(c) && c != ',') return FailChar(c);
            state_ = State::Arguments;
            reprocess = true;
            // Numbers are kept as text, so 100K goes into the argument list the same way as a
            // quoted string.
            return AddString(token_);

        case State::MultiLine:
            break;
    }
    return true;
}

bool CSieveParser::IsCommentStart(char c) const {
    return c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*';
}

bool CSieveParser::StartComment(char c) {
    if (c == '#') {
        // The state to return to. Comments do not nest, so one saved state is enough.
        saved_ = state_;
        state_ = State::LineComment;
        return true;
    }
    if (IsCommentStart(c)) {
        saved_ = state_;
        state_ = State::BlockComment;
        Advance(); // the '/'; the caller steps over the '*'
        return true;
    }
    return false;
}

bool CSieveParser::OnArgumentChar(char c) {
    if (IsWhite(c) || StartComment(c)) return true;

    if (list_ != ListPlace::None) {
        if (c == '"' && list_ == ListPlace::ExpectString) {
            token_.clear();
            state_ = State::QuotedString;
            return true;
        }
        if (c == ',' && list_ == ListPlace::AfterString) {
            list_ = ListPlace::ExpectString;
            return true;
        }
        // Accepts [] through listEmpty_ but not ["a",], because after a comma a string is expected
        // and the list is no longer empty.
        if (c == ']' && (list_ == ListPlace::AfterString || listEmpty_)) {
            list_ = ListPlace::None;
            return EndArgument();
        }
        return FailChar(c);
    }

    if (c == '"' || c == '[' || c == ':' || IsDigit(c) ||
        ((c == 't' || c == 'T') && StringStartsWith(text_.substr(pos_), "text:"))) {
        // False after true, false and a closed test list, which take no arguments.
        if (!argumentsAllowed_) return FailChar(c);
        if (c == ':') {
            token_.clear();
            state_ = State::TagName;
            return true;
        }
        if (!BeginArgument(c)) return false;
        if (c == '"') {
            token_.clear();
            state_ = State::QuotedString;
        } else if (c == '[') {
            list_ = ListPlace::ExpectString;
            listEmpty_ = true;
        } else if (IsDigit(c)) {
            token_.assign(1, c);
            state_ = State::Number;
        } else {
            for (int i = 0; i < 4; ++i) Advance(); // "text", the caller steps over the ':'
            state_ = State::AfterText;
        }
        return true;
    }

    if (c == ',' || c == ')' || c == '{' || c == ';' || c == '}') {
        if (test_) return OnTestTerminator(c);
        switch (c) {
            case ',':
                // Between a command's arguments a comma leaves the parser expecting
                // a test, which no command argument is.
                target_ = Target::None;
                state_ = State::ExpectTest;
                return true;
            case '{':
                return OpenBlock();
            case ';':
                CloseCommand();
                state_ = State::ExpectCommand;
                return true;
            case '}':
                CloseCommand();
                return CloseBlock(c);
            default:
                return FailChar(c);
        }
    }
    return FailChar(c);
}

bool CSieveParser::OnTestTerminator(char c) {
    switch (c) {
        case ',':
            if (lists_.empty()) return FailChar(c);
            target_ = Target::ListMember;
            targetTest_ = lists_.back();
            test_ = nullptr;
            // The finished member no longer counts, so the nesting drops to the number of open
            // lists until the next name is read.
            testNesting_ = static_cast<int>(lists_.size());
            state_ = State::ExpectTest;
            return true;
        case ')':
            if (lists_.empty()) return FailChar(c);
            // The list test becomes the current one again, so what follows is judged against the
            // list around it. In allof(true, anyof(false, true)) the first closing parenthesis
            // brings back anyof and the second allof, after which an opening brace is accepted.
            test_ = lists_.back();
            lists_.pop_back();
            argumentsAllowed_ = false;
            pendingTag_ = 0;
            testNesting_ = static_cast<int>(lists_.size()) + 1;
            return true;
        case '{':
            if (!lists_.empty()) return FailChar(c);
            test_ = nullptr;
            testNesting_ = 0;
            return OpenBlock();
        // A semicolon or closing brace cannot follow a test: the condition needs its block.
        default:
            return FailChar(c);
    }
}

bool CSieveParser::BeginArgument(char c) {
    if (pendingTag_) return true; // the tag's value, not a positional argument
    // positional_ restarts at each name and tag, so header :is "Subject" "x" counts 1 and 2, and a
    // third argument fails. A bracketed list counts once, at its opening bracket.
    if (++positional_ > 2) return FailChar(c);
    return true;
}

bool CSieveParser::AddString(const std::string& raw) {
    const bool inList = list_ != ListPlace::None;
    if (inList) {
        list_ = ListPlace::AfterString;
        listEmpty_ = false;
    }
    if (pendingTag_) {
        if (!TagValue(raw)) return false;
        // Inside brackets the argument goes on until the closing one, so :content with a list of
        // two strings stores both before the tag is cleared.
        return inList ? true : EndArgument();
    }
    SieveStringList& args =
        test_ ? (positional_ == 1 ? test_->arg1 : test_->arg2) : (positional_ == 1 ? command_->arg1 : command_->arg2);
    args.push_back(RewriteSieveString(raw));
    if (!test_ && command_->id == SieveCmdRequire) {
        // The capability is read as written, before the rewrites.
        const unsigned capability = FindSieveCapability(raw);
        if (!capability) return Fail(SieveTextUnknownCapability, raw);
        // Names are checked against this set as they are read, so a require takes effect only for
        // what follows it. Requiring reject and fileinto gives 4 + 1 = 5.
        capabilities_ |= capability;
    }
    return inList ? true : EndArgument();
}

bool CSieveParser::EndArgument() {
    pendingTag_ = 0;
    return true;
}

// test_ is set whenever a value is pending, because EndTagName refuses the value-taking tags
// outside a test.
bool CSieveParser::TagValue(const std::string& raw) {
    switch (pendingTag_) {
        case SieveTagComparator: {
            const int comparator = FindSieveComparator(raw);
            if (!comparator) return Fail(SieveTextUnknownComparator, raw);
            if (comparator == SieveCompNumeric && !Has(SieveCapNumeric))
                return Fail(SieveTextMissingRequire, "comparator-i;ascii-numeric");
            test_->args.comparator = comparator;
            return true;
        }
        case SieveTagValue:
        case SieveTagCount: {
            const int relation = FindSieveRelation(raw);
            if (!relation) return Fail(SieveTextUnknownRelation, raw);
            // The tag itself has already set the match type: :value "ge" leaves matchType 8 and
            // relation 2, from which SieveMatch picks the comparison.
            test_->args.relation = relation;
            return true;
        }
        case SieveTagContent:
            test_->args.contentTypes.push_back(raw);
            return true;
        default:
            return true;
    }
}

bool CSieveParser::EndTagName() {
    const std::string name = token_;
    state_ = State::Arguments;
    const int id = FindSieveTag(name);
    if (id < 0) return Fail(SieveTextUnknownTag, name);
    if (id == SieveTagRegex && !Has(SieveCapRegex)) return Fail(SieveTextMissingRequire, "regex");
    if (id == SieveTagCopy) {
        // The only tag accepted outside a test, and there only on redirect.
        if (test_ || !command_ || command_->id != SieveCmdRedirect) return Fail(SieveTextTagNotAllowed, name);
        command_->copy = true;
    } else if (id == SieveTagRaw || id == SieveTagContent || id == SieveTagText) {
        if (!test_ || test_->id != SieveTestBody) return Fail(SieveTextTagNotAllowed, name);
    } else if (!test_) {
        return Fail(SieveTextTagNotAllowed, name);
    }
    if (test_) {
        SieveTestArgs& args = test_->args;
        args.tags.push_back(id);
        switch (id) {
            case SieveTagIs:
            case SieveTagContains:
            case SieveTagMatches:
            case SieveTagRegex:
            case SieveTagValue:
            case SieveTagCount:
            case SieveTagCidr:
                // A later match type replaces an earlier one, though tags keeps both.
                args.matchType = id;
                break;
            case SieveTagAll:
            case SieveTagLocalPart:
            case SieveTagDomain:
                args.addressPart = id;
                break;
            default:
                break;
        }
    }
    if ((id == SieveTagValue || id == SieveTagCount) && !Has(SieveCapRelational))
        return Fail(SieveTextMissingRequire, "relational");
    const bool takesValue =
        id == SieveTagComparator || id == SieveTagValue || id == SieveTagCount || id == SieveTagContent;
    pendingTag_ = takesValue ? id : 0;
    positional_ = 0;
    return true;
}

bool CSieveParser::EndCommandName() {
    state_ = State::Arguments;
    auto owned = std::make_unique<SieveCommand>();
    SieveCommand* command = owned.get();
    // The command is heap-allocated, so the pointers kept in command_ and blocks_ stay valid while
    // the list of commands grows. It joins the tree before its name is looked up, so the tree owns
    // it even when the name is then refused.
    command->block.parent = blocks_.back();
    blocks_.back()->commands.push_back(std::move(owned));
    command_ = command;
    // Comes down in CloseCommand for a command that ends without a block, and in CloseBlock for
    // one that owns a block. In "if true { stop; }" the count goes 1, 2, 1, 0.
    ++openCommands_;
    test_ = nullptr;
    positional_ = pendingTag_ = 0;
    argumentsAllowed_ = true;

    const int id = FindSieveCommand(token_);
    if (id < 0) return Fail(SieveTextUnknownCommand, token_);
    command->id = id;
    if (id == SieveCmdReject && !Has(SieveCapReject)) return Fail(SieveTextMissingRequire, token_);
    if (id == SieveCmdFileinto && !Has(SieveCapFileinto)) return Fail(SieveTextMissingRequire, token_);
    if ((id == SieveCmdError || id == SieveCmdDisconnect) && !Has(SieveCapQuillmere))
        return Fail(SieveTextMissingRequire, "Quillmere");

    switch (id) {
        case SieveCmdIf:
        case SieveCmdElsif:
            target_ = Target::Condition;
            state_ = State::ExpectTest;
            break;
        case SieveCmdElse:
            state_ = State::ExpectBrace;
            break;
        case SieveCmdStop:
        case SieveCmdKeep:
        case SieveCmdDiscard:
            state_ = State::AfterNoArgCommand;
            break;
        default:
            break;
    }
    return true;
}

bool CSieveParser::EndTestName() {
    state_ = State::Arguments;
    // Only test lists add a level. Chained nots do not, which the interpreter can take because it
    // walks them in a loop.
    const int level = static_cast<int>(lists_.size()) + 1;
    if (level > kSieveMaxTestDepth) return FailPlain(kSieveTestDepthText);

    SieveTest* test = nullptr;
    switch (target_) {
        case Target::Condition:
            test = &command_->test;
            break;
        case Target::NotOperand:
            targetTest_->subTest = std::make_unique<SieveTest>();
            test = targetTest_->subTest.get();
            test->parent = targetTest_;
            break;
        case Target::ListMember:
            targetTest_->list->push_back(std::make_unique<SieveTest>());
            test = targetTest_->list->back().get();
            test->parent = targetTest_;
            break;
        case Target::None:
            return FailChar(token_.empty() ? ' ' : token_[0]);
    }
    // Each place takes one test. Clearing it makes a further name fail in ExpectTest until an if,
    // a not, an opening parenthesis or a comma in a list offers a new place.
    target_ = Target::None;
    test_ = test;
    testNesting_ = level;
    positional_ = pendingTag_ = 0;
    argumentsAllowed_ = true;

    const int id = FindSieveTest(token_);
    if (id < 0) return Fail(SieveTextUnknownTest, token_);
    test->id = id;
    const TestRule rule = RuleOfTest(id);
    if (stage_ < rule.lowestStage) return Fail(SieveTextWrongStage, token_);
    // For the tests that need another capability, the test name and the capability word are the
    // same, so the token can stand in the message.
    if (rule.capability && !Has(rule.capability))
        return Fail(SieveTextMissingRequire, rule.capability == SieveCapQuillmere ? std::string("Quillmere") : token_);

    switch (id) {
        case SieveTestAllOf:
        case SieveTestAnyOf:
            test->list = std::make_unique<std::vector<std::unique_ptr<SieveTest>>>();
            state_ = State::ExpectListOpen;
            break;
        case SieveTestNot:
            target_ = Target::NotOperand;
            targetTest_ = test;
            state_ = State::ExpectTest;
            break;
        case SieveTestTrue:
        case SieveTestFalse:
            argumentsAllowed_ = false;
            break;
        default:
            break;
    }
    return true;
}

bool CSieveParser::OpenBlock() {
    // blocks_ includes the root, so its size is the depth the new block will have. The limit thus
    // allows kSieveMaxBlockDepth levels below the root, which also bounds the recursion of the
    // interpreter.
    if (static_cast<int>(blocks_.size()) > kSieveMaxBlockDepth) return FailPlain(kSieveBlockDepthText);
    SieveBlock& block = command_->block;
    block.parent = blocks_.back();
    blocks_.push_back(&block);
    command_ = nullptr;
    test_ = nullptr;
    state_ = State::ExpectCommand;
    return true;
}

void CSieveParser::CloseCommand() {
    --openCommands_;
    command_ = nullptr;
    test_ = nullptr;
}

bool CSieveParser::CloseBlock(char c) {
    if (blocks_.size() <= 1) return FailChar(c);
    blocks_.pop_back();
    --openCommands_; // the command that owns the block
    command_ = nullptr;
    test_ = nullptr;
    state_ = State::ExpectCommand;
    return true;
}

bool CSieveParser::ReadMultiLine() {
    const std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
        // Not terminated: the open command reports it at the end.
        token_.append(text_.substr(pos_));
        while (pos_ < text_.size()) Advance();
        return true;
    }
    std::string_view line = text_.substr(pos_, end + 1 - pos_);
    while (pos_ <= end) Advance();
    // A line holding only a dot ends the text, and the line break before it is not part of the
    // string: the lines "Hi", "..x" and "." give "Hi", a line break and ".x".
    if (line == ".\n" || line == ".\r\n") {
        if (!token_.empty() && token_.back() == '\n') token_.pop_back();
        if (!token_.empty() && token_.back() == '\r') token_.pop_back();
        state_ = State::Arguments;
        return AddString(token_);
    }
    // Undoes the doubling of a leading dot, without which a text could not contain a line of one
    // dot.
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    token_.append(line);
    return true;
}

// Returns false so that a caller can report and leave in one statement. The number and argument
// are kept beside the finished text.
bool CSieveParser::Fail(int number, const std::string& argument) {
    errorNumber_ = number;
    errorArgument_ = argument;
    if (number == SieveTextUnknownCommand || number == SieveTextUnknownTest) {
        // These texts are followed by the name (the language file trims a
        // trailing blank, so the separator is added here).
        errorText_.LoadStringId(number);
        if (!errorText_.empty() && errorText_.back() != ' ') errorText_ += ' ';
        errorText_ += argument;
    } else {
        errorText_.FormatResource(number, argument.c_str());
    }
    return false;
}

// For texts passed in directly instead of by resource number; the number 0 and an empty argument
// mark this.
bool CSieveParser::FailPlain(const char* text) {
    errorNumber_ = 0;
    errorArgument_.clear();
    errorText_ = text;
    return false;
}
