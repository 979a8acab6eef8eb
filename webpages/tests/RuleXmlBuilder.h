/*
 * Turns a rule described in plain structs into the XML text of one rule element. ToXml writes the
 * rule's own fields first, then its conditions in their order, then the action, and Element
 * escapes each text on the way. The defaults already make an enabled rule, so a test sets just the
 * fields it is about.
 */
#pragma once
// Rule XML as the rule editor posts it, for the content filter tests.
#include "foundation/xml/XmlDocumentText.h"

#include <string>
#include <vector>

namespace rulexml {

struct Condition {
    int item = 5;
    int comparator = 1;
    std::string header;
    int logic = 0;
    std::vector<std::string> values;
};

struct Action {
    int type = 2;
    std::string rejectStr, to, from, subject, body, points;
};

struct Rule {
    long long domain = 0;
    int enabled = 1;
    int logic = 0;
    std::string name = "rule";
    std::vector<Condition> conditions;
    Action action;
};

// Only the text is escaped, so the name must already be a valid element name. Empty text still
// gives an element.
inline std::string Element(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + XmlEscape(text, 0).c_str() + "</" + name + ">";
}

inline std::string ToXml(const Rule& rule) {
    std::string xml = "<rule>" + Element("domain", std::to_string(rule.domain)) +
                      Element("enabled", std::to_string(rule.enabled)) + Element("logic", std::to_string(rule.logic)) +
                      Element("name", rule.name);
    for (const Condition& c : rule.conditions) {
        xml += "<condition>" + Element("item", std::to_string(c.item)) +
               Element("comparator", std::to_string(c.comparator)) + Element("customHeader", c.header) +
               Element("logic", std::to_string(c.logic));
        for (const std::string& value : c.values) xml += Element("testString", value);
        xml += "</condition>";
    }
    const Action& a = rule.action;
    xml += "<action>" + Element("type", std::to_string(a.type)) + Element("rejectStr", a.rejectStr) +
           Element("to", a.to) + Element("from", a.from) + Element("subject", a.subject) + Element("body", a.body);
    // Points set on an action of another type are left out.
    if (a.type == 8) xml += Element("points", a.points);
    return xml + "</action></rule>";
}

} // namespace rulexml
