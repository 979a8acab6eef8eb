#pragma once
// The Sieve script of a content filter rule, generated from the rule XML the
// rule editor posts: a name, a domain, conditions on the message and one
// action. The text is fixed byte for byte, because the editor shows a stored
// rule again by parsing its script. Elements are looked up by name from the
// start of their parent; positions are those of CXmlDocument's records.
#include <cstdint>
#include <string>
#include <vector>

class CXmlDocument;

// The fields a condition tests ("item").
enum ContentFilterItem : int {
    kItemClientIp = 1,
    kItemSender = 2,
    kItemRecipient = 3,
    kItemCustomHeader = 4,
    kItemSubject = 5,
    kItemMessageText = 6,
};
inline constexpr int kContentFilterItems = 6;
// Comparators 1 to 13: contains, does not contain, is, is not, begins with,
// does not begin with, ends with, does not end with, regex, verify, not
// verify, exists, does not exist.
inline constexpr int kContentFilterComparators = 13;
// Actions 1 to 8: reject, discard, spam folder, admin folder, redirect,
// redirect a copy, alert, spam score.
inline constexpr int kContentFilterActions = 8;

// A value written as a Sieve quoted string's content: backslash first, then
// the double quote.
std::string EscapeSieveString(const std::string& text);

// The test of one condition without its values; the header name is escaped
// like a value, so that it cannot end its string.
std::string BuildTestPrefix(int comparator, int item, const std::string& header);
// The escaped values of the condition's "testString" children, with the
// wildcards of begins with and ends with.
std::vector<std::string> ReadTestStrings(const CXmlDocument& doc, int condition, int comparator);
// One test, or an allof-group of tests.
std::string BuildCondition(const CXmlDocument& doc, int condition);
// One command with its closing ";".
std::string BuildAction(const CXmlDocument& doc, int action);
// The whole script of the rule element; ruleLogic 1: every condition must hold.
std::string BuildContentFilterScript(const CXmlDocument& doc, int rule, int ruleLogic);

// The rule XML's fields as the page reads them.
struct ContentFilterRuleHead {
    int64_t domain = 0;
    int enabled = 0;
    int logic = 0;
    std::string name;
};
ContentFilterRuleHead ReadRuleHead(const CXmlDocument& doc, int rule);

// The first reason a rule element cannot become a script, as the number of
// its language text (0: none) and the offending value: no action, an item,
// comparator or action type out of range, or a line break in the alert's
// To, From or Subject (which would end the alert text and let the rest run
// as commands).
struct ContentFilterFault {
    int textId = 0;
    std::string value;
};
ContentFilterFault FindRuleFault(const CXmlDocument& doc, int rule);

// Texts of the rule XML's faults.
inline constexpr int kTextRuleNotWellFormed = 2900;
inline constexpr int kTextRuleMissing = 2901;
inline constexpr int kTextRuleNoAction = 2902;
inline constexpr int kTextRuleBadItem = 2903;
inline constexpr int kTextRuleBadComparator = 2904;
inline constexpr int kTextRuleBadAction = 2905;
inline constexpr int kTextRuleAlertLineBreak = 2906;
