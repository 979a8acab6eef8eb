#include "webpages/SettingDescriptions.h"

#include "database/connection/SettingsMap.h"
#include "services/Services.h"
#include "webpages/SecretSettings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <sstream>
#include <vector>

CLanguageStrings::LanguageList ListedLanguages(const Services* services) {
    CLanguageStrings::LanguageList languages;
    if (services && services->texts)
        services->texts->GetLanguageList(languages);
    else
        GetLanguageList(languages);
    return languages;
}

namespace {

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
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (Named(child, name)) found.push_back(child);
        Collect(child, name, found);
    }
}

// The values of the option elements below the node.
void AddOptions(xmlNodePtr node, std::set<std::string, std::less<>>& values) {
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (Named(child, "option")) values.insert(Attribute(child, "value"));
}

} // namespace

CSettingDescriptions::CSettingDescriptions(const std::string& descriptionsPath,
                                           const CLanguageStrings::LanguageList& languages) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadFile(descriptionsPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) return;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) return;
    std::vector<xmlNodePtr> choiceLists, sharedEntries, sections;
    Collect(root, "choices", choiceLists);
    Collect(root, "shared", sharedEntries);
    Collect(root, "section", sections);
    std::map<std::string, Values> choices;
    for (xmlNodePtr list : choiceLists) AddOptions(list, choices[Attribute(list, "id")]);
    Values languageCodes;
    for (const auto& [code, name] : languages) languageCodes.insert(code);
    // The values a description's field offers; false when it is no list.
    const auto listOf = [&](xmlNodePtr entry, Values& values) {
        const std::string kind = Attribute(entry, "kind");
        if (kind == "language") {
            values = languageCodes;
            return true;
        }
        if (kind != "choice") return false;
        AddOptions(entry, values);
        if (const auto named = choices.find(Attribute(entry, "choices")); named != choices.end())
            values.insert(named->second.begin(), named->second.end());
        return true;
    };
    std::map<std::string, xmlNodePtr> shared;
    for (xmlNodePtr entry : sharedEntries) shared.emplace(Attribute(entry, "name"), entry);
    for (xmlNodePtr section : sections) {
        const std::string sectionName = Attribute(section, "name");
        std::set<std::string> own;
        for (xmlNodePtr setting = section->children; setting; setting = setting->next) {
            if (!Named(setting, "setting")) continue;
            const std::string name = Attribute(setting, "name");
            own.insert(name);
            described_.insert({sectionName, name});
            Values values;
            if (listOf(setting, values)) lists_[{sectionName, name}] = std::move(values);
        }
        // A shared entry describes only what the section does not itself.
        std::istringstream names(Attribute(section, "shared"));
        for (std::string name; names >> name;) {
            const auto entry = shared.find(name);
            if (entry == shared.end()) continue;
            described_.insert({sectionName, name});
            Values values;
            if (!own.count(name) && listOf(entry->second, values)) lists_[{sectionName, name}] = std::move(values);
        }
    }
    // A file without any section is no descriptions file.
    readable_ = !sections.empty();
}

CSettingDescriptions CSettingDescriptions::InUse(const Services* services) {
    return CSettingDescriptions(CSecretSettings::DescriptionsPath(), ListedLanguages(services));
}

bool CSettingDescriptions::Describes(std::string_view section, std::string_view name) const {
    return !readable_ || described_.count({std::string(section), std::string(name)}) != 0;
}

bool CSettingDescriptions::Offers(std::string_view section, std::string_view name, std::string_view value) const {
    const auto list = lists_.find({std::string(section), std::string(name)});
    return list == lists_.end() || list->second.count(value) != 0;
}

OfferedValueCheck CSettingDescriptions::Check(std::function<bool(const SettingRecord&)> showsValue) const {
    return [this, showsValue = std::move(showsValue)](const SettingRecord& record) {
        return Offers(record.section, record.name, record.value) || showsValue(record);
    };
}
