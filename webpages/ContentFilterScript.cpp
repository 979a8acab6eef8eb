/*
 * Turns a rule element into Sieve text and checks that element beforehand.
 * BuildContentFilterScript joins one BuildCondition result per condition into an allof or anyof
 * test and puts the BuildAction command in the block behind it. BuildCondition combines the test
 * prefix with the escaped values. The builders report no errors: out-of-range numbers fall into
 * their defaults, so FindRuleFault has to run first. The small readers on top treat a missing
 * element as empty text or 0.
 */
#include "webpages/ContentFilterScript.h"

#include "foundation/xml/XmlDocument.h"

#include <string_view>

namespace {

constexpr const char* kCrLf = "\r\n";

int Child(const CXmlDocument& doc, int parent, std::string_view name) {
    // Parent 0 has to be stopped here, because FindElementAt takes 0 as the top of the document: a
    // missing action would otherwise be searched for children at the top level.
    return parent ? doc.FindElementAt(parent, 0, name) : 0;
}

std::string ChildText(const CXmlDocument& doc, int parent, std::string_view name) {
    const int at = Child(doc, parent, name);
    return at ? std::string(doc.GetTextAt(at).c_str()) : std::string();
}

// A decimal number with an optional sign, blanks around it allowed; 0 when
// there are no digits. Values beyond 64 bits saturate rather than wrap, so
// that no large number reads as a small valid one.
int64_t ChildNumber(const CXmlDocument& doc, int parent, std::string_view name) {
    const std::string text = ChildText(doc, parent, name);
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return 0;
    bool negative = false;
    // One sign at most is taken, and reading stops at the first non-digit: "12abc" gives 12, while
    // "+-3" gives 0.
    if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tested before the multiplication, so value never overflows. After 922337203685477580 a
        // digit 7 still fits and gives INT64_MAX; with a digit 8 the limit drops to
        // 922337203685477579 and the result saturates.
        if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int ChildInt(const CXmlDocument& doc, int parent, std::string_view name) {
    const int64_t value = ChildNumber(doc, parent, name);
    // Clamped instead of just cast: 4294967297 cut to 32 bits would read as a valid 1, but here it
    // becomes INT32_MAX and stays out of range.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    // The search goes on behind the inserted text, otherwise replacing a backslash by two would
    // find its own output again without end. For the same reason, what must not be empty.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool IsNegated(int comparator) {
    switch (comparator) {
        case 2:
        case 4:
        case 6:
        case 8:
        case 11:
        case 13:
            return true;
        default:
            return false;
    }
}

// A negated comparator shares the tag of its positive partner, since the "not" is written
// separately. Comparators 10 to 13 have no tag and give null, which the caller must test.
const char* MatchType(int comparator) {
    if (comparator == 1 || comparator == 2) return ":contains";
    if (comparator == 3 || comparator == 4) return ":is";
    if (comparator >= 5 && comparator <= 8) return ":matches";
    if (comparator == 9) return ":regex";
    return nullptr;
}

// The alert's body: a leading dot doubled, and every dot after a line feed.
std::string DotStuffed(std::string body) {
    // The first line has no line feed before it, so the replacement below would miss its dot.
    // Doubling matters because a line with a single dot ends a Sieve text block: "a\n.\nb" becomes
    // "a\n..\nb" and stays one body.
    if (!body.empty() && body[0] == '.') body.insert(0, 1, '.');
    ReplaceAll(body, "\n.", "\n..");
    return body;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// With eachOwnTest every value gets the prefix and forms a complete test; without it the result is
// a bare list of strings and the caller writes the prefix once in front.
std::string JoinValues(const std::vector<std::string>& values, const std::string& prefix, bool eachOwnTest) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ",\n";
        if (eachOwnTest) out += prefix + " ";
        out += Quoted(values[i]);
    }
    return out;
}

} // namespace

std::string EscapeSieveString(const std::string& text) {
    std::string out = text;
    // This order matters: if quotes came first, the backslashes added for them would be doubled as
    // well and the quote would end the string after all.
    ReplaceAll(out, "\\", "\\\\");
    ReplaceAll(out, "\"", "\\\"");
    return out;
}

// The parts come in a fixed order: "not", test name, match tag, argument. Comparator 4 on item 5
// gives: not header :is "subject". Comparator 13 on item 4 with header X-Foo gives: not exists
// "X-Foo".
std::string BuildTestPrefix(int comparator, int item, const std::string& header) {
    const bool verify = comparator == 10 || comparator == 11;
    const bool exists = comparator == 12 || comparator == 13;
    const char* test = nullptr;
    std::string argument;
    bool hasArgument = false;
    switch (item) {
        case kItemClientIp:
            test = "ip";
            break;
        case kItemSender:
        case kItemRecipient:
            test = verify ? "verify" : "envelope";
            argument = item == kItemSender ? "from" : "to";
            hasArgument = true;
            break;
        case kItemCustomHeader:
        case kItemSubject:
            test = exists ? "exists" : "header";
            argument = item == kItemSubject ? std::string("subject") : EscapeSieveString(header);
            hasArgument = true;
            break;
        case kItemMessageText:
            test = "body :text";
            break;
        default:
            break;
    }
    std::string out = IsNegated(comparator) ? "not " : "";
    if (test) out += test;
    if (const char* match = MatchType(comparator)) out += std::string(" ") + match;
    if (hasArgument) out.append(" ").append(Quoted(argument));
    return out;
}

std::vector<std::string> ReadTestStrings(const CXmlDocument& doc, int condition, int comparator) {
    std::vector<std::string> values;
    const bool beginsWith = comparator == 5 || comparator == 6;
    const bool endsWith = comparator == 7 || comparator == 8;
    for (int at = Child(doc, condition, "testString"); at; at = doc.FindElementAt(condition, at, "testString")) {
        // Escaping has to come before the wildcard step, which adds backslashes of its own that
        // must not be doubled again. For begins with, a*b becomes a\\*b*: the Sieve string reads
        // the two backslashes as one, so the matcher sees an escaped star in the middle and a
        // wildcard at the end.
        std::string value = EscapeSieveString(doc.GetTextAt(at).c_str());
        if (beginsWith || endsWith) {
            // Written stars and question marks are literal; the one added is the wildcard.
            ReplaceAll(value, "*", "\\\\*");
            ReplaceAll(value, "?", "\\\\?");
            // The empty test also protects back() and front(), which need at least one character;
            // an empty value becomes a lone star, which matches everything.
            if (beginsWith && (value.empty() || value.back() != '*')) value += '*';
            if (endsWith && (value.empty() || value.front() != '*')) value.insert(0, 1, '*');
        }
        values.push_back(std::move(value));
    }
    return values;
}

std::string BuildCondition(const CXmlDocument& doc, int condition) {
    const int item = ChildInt(doc, condition, "item");
    const int comparator = ChildInt(doc, condition, "comparator");
    const std::string header = ChildText(doc, condition, "customHeader");
    const bool every = ChildNumber(doc, condition, "logic") != 0;
    const std::vector<std::string> values = ReadTestStrings(doc, condition, comparator);
    const std::string prefix = BuildTestPrefix(comparator, item, header);
    // Tests such as exists are complete without a value, so the prefix alone is the condition.
    if (values.empty()) return prefix;
    const bool several = values.size() > 1;
    // For the values a and b with the prefix header :contains "subject", this branch writes two
    // tests in an allof, so both must occur. The branch below writes the prefix once with ["a",
    // "b"], which holds when either occurs; under "not" it therefore holds when neither does.
    if (every) {
        const std::string tests = JoinValues(values, prefix, true);
        return several ? "allof(" + tests + ")" : tests;
    }
    const std::string list = JoinValues(values, prefix, false);
    return prefix + " " + (several ? "[" + list + "]" : list);
}

std::string BuildAction(const CXmlDocument& doc, int action) {
    // Each argument taken from the XML passes through this escape, so a quote in an address or a
    // reject text cannot end its Sieve string.
    const auto argument = [&](std::string_view name) { return EscapeSieveString(ChildText(doc, action, name)); };
    switch (ChildInt(doc, action, "type")) {
        case 1:
            return "reject " + Quoted(argument("rejectStr")) + ";";
        case 2:
            return "discard;";
        case 3:
            return "fileinto \"spam\";";
        case 4:
            return "fileinto \"admin\";";
        case 5:
            return "redirect " + Quoted(argument("to")) + ";";
        case 6:
            return "redirect :copy " + Quoted(argument("to")) + ";";
        // The alert is a multi-line text: headers, an empty line that separates them from the
        // body, then the body. Just the body is dot-stuffed; the header values rely on
        // FindRuleFault having refused line breaks.
        case 7: {
            std::string text = "alert text:";
            text += kCrLf;
            text += "To: " + argument("to") + kCrLf;
            text += "From: " + argument("from") + kCrLf;
            text += "Subject: " + argument("subject") + kCrLf;
            text += std::string("X-Attach-Msg: Yes") + kCrLf + kCrLf;
            text += DotStuffed(argument("body"));
            // The line with a single dot closes the text block, and the semicolon after it ends
            // the alert command.
            text += "\n.\n;";
            return text;
        }
        case 8:
            return "spamscore " + Quoted(argument("points")) + ";";
        default:
            // Reached for an unknown type and also for a missing action, whose type reads as 0;
            // the result is an empty command.
            return ";";
    }
}

std::string BuildContentFilterScript(const CXmlDocument& doc, int rule, int ruleLogic) {
    std::string script = std::string("/* message content filter rule */") + kCrLf;
    script += std::string("require [\"quillmere\",\"reject\",\"fileinto\",\"envelope\",\"body\",\"regex\"];") + kCrLf;
    // Any logic other than 1, including a missing element, means that one matching condition is
    // enough.
    script += ruleLogic == 1 ? "if allof(" : "if anyof(";
    bool first = true;
    for (int at = Child(doc, rule, "condition"); at; at = doc.FindElementAt(rule, at, "condition")) {
        if (!first) script += ",";
        first = false;
        script += BuildCondition(doc, at);
    }
    script += std::string(")") + kCrLf + "{" + kCrLf;
    script += BuildAction(doc, Child(doc, rule, "action"));
    script += std::string(kCrLf) + "}";
    return script;
}

// Missing elements leave no trace here: the domain becomes 0, which the page treats as global, the
// rule is disabled, and the name is empty.
ContentFilterRuleHead ReadRuleHead(const CXmlDocument& doc, int rule) {
    ContentFilterRuleHead head;
    head.domain = ChildNumber(doc, rule, "domain");
    head.enabled = ChildInt(doc, rule, "enabled");
    head.logic = ChildInt(doc, rule, "logic");
    head.name = ChildText(doc, rule, "name");
    return head;
}

ContentFilterFault FindRuleFault(const CXmlDocument& doc, int rule) {
    // Takes 64 bits so that a huge number is compared as it was read. A missing or non-numeric
    // element reads as 0 and is refused by the lower bound.
    const auto outside = [](int64_t value, int last) { return value < 1 || value > last; };
    // Conditions are checked in document order and before the action, so of several faults the
    // earliest condition's is the one reported.
    for (int at = Child(doc, rule, "condition"); at; at = doc.FindElementAt(rule, at, "condition")) {
        if (outside(ChildNumber(doc, at, "item"), kContentFilterItems))
            return {kTextRuleBadItem, ChildText(doc, at, "item")};
        if (outside(ChildNumber(doc, at, "comparator"), kContentFilterComparators))
            return {kTextRuleBadComparator, ChildText(doc, at, "comparator")};
    }
    const int action = Child(doc, rule, "action");
    if (!action) return {kTextRuleNoAction, {}};
    const int64_t type = ChildNumber(doc, action, "type");
    if (outside(type, kContentFilterActions)) return {kTextRuleBadAction, ChildText(doc, action, "type")};
    if (type == 7) {
        for (const char* name : {"to", "from", "subject"}) {
            const std::string value = ChildText(doc, action, name);
            // Here the fault carries the field's name in place of its value, which contains the
            // line break.
            if (value.find_first_of("\r\n") != std::string::npos) return {kTextRuleAlertLineBreak, name};
        }
    }
    return {};
}
