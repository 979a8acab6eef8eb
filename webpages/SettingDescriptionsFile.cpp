/*
 * Reads an XML file once with libxml2 and keeps the result as plain strings, so no node pointer
 * outlives the constructor. Three kinds of element are collected from anywhere in the tree, then
 * joined: a section gives its own settings first and the shared entries it names after them. The
 * option lists are stored apart by id, and an entry only carries the id of the list it takes,
 * which the reader looks up through Choices.
 */
#include "webpages/SettingDescriptionsFile.h"

#include "services/SystemMessage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <set>
#include <sstream>

namespace {

// xmlGetProp returns an allocated copy that must be freed here. A missing attribute reads as empty
// text, the same as one that is present but empty.
std::string Attribute(xmlNodePtr node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

bool Named(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Every element of that name below the node, in document order.
void Collect(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& found) {
    // The walk goes on below a match too, so nested elements of the same name are also found.
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (Named(child, name)) found.push_back(child);
        Collect(child, name, found);
    }
}

// Takes direct children only, unlike Collect: an option inside a further element is not counted.
std::vector<std::string> OptionsBelow(xmlNodePtr node) {
    std::vector<std::string> values;
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (Named(child, "option")) values.push_back(Attribute(child, "value"));
    return values;
}

CSettingDescriptionsFile::Entry EntryOf(const std::string& section, xmlNodePtr node) {
    return {section, Attribute(node, "name"), Attribute(node, "kind"), Attribute(node, "choices"), OptionsBelow(node)};
}

} // namespace

CSettingDescriptionsFile::CSettingDescriptionsFile(const std::string& path) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING), xmlFreeDoc);
    if (!doc) return;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) return;
    std::vector<xmlNodePtr> choiceLists, sharedEntries, sections;
    Collect(root, "choices", choiceLists);
    Collect(root, "shared", sharedEntries);
    Collect(root, "section", sections);
    for (xmlNodePtr list : choiceLists) {
        // The list is created even when it has no options, and two lists with the same id are
        // joined in document order.
        std::vector<std::string>& values = choices_[Attribute(list, "id")];
        for (std::string& value : OptionsBelow(list)) values.push_back(std::move(value));
    }
    std::map<std::string, xmlNodePtr> shared;
    // emplace keeps the first of two shared entries with the same name.
    for (xmlNodePtr entry : sharedEntries) shared.emplace(Attribute(entry, "name"), entry);
    for (xmlNodePtr section : sections) {
        const std::string sectionName = Attribute(section, "name");
        std::set<std::string> own;
        for (xmlNodePtr setting = section->children; setting; setting = setting->next) {
            if (!Named(setting, "setting")) continue;
            entries_.push_back(EntryOf(sectionName, setting));
            own.insert(entries_.back().name);
        }
        // The attribute holds names separated by white space.
        std::istringstream names(Attribute(section, "shared"));
        for (std::string name; names >> name;) {
            const auto entry = shared.find(name);
            if (entry == shared.end() || own.count(name)) continue;
            entries_.push_back(EntryOf(sectionName, entry->second));
        }
    }
    readable_ = !sections.empty();
}

std::string CSettingDescriptionsFile::InUsePath() { return TemplatesFolder() + "common/setting_descriptions.xsl"; }

const std::vector<std::string>& CSettingDescriptionsFile::Choices(const std::string& id) const {
    // Static, so the reference returned for an unknown id stays valid after the call.
    static const std::vector<std::string> none;
    const auto list = choices_.find(id);
    return list == choices_.end() ? none : list->second;
}
