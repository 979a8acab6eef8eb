#include "webpages/SecretSettings.h"

#include "foundation/text/TextFunctions.h"
#include "services/SystemMessage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSecretKind = "password";

std::string Attribute(xmlNodePtr node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

bool Named(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Sections and names compare without regard to case: a row stored in
// another case is masked as well.
std::pair<std::string, std::string> Key(std::string section, std::string name) {
    MakeLowerUtf8(section);
    MakeLowerUtf8(name);
    return {std::move(section), std::move(name)};
}

// Every element of that name below the node, in document order.
void Collect(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& found) {
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (Named(child, name)) found.push_back(child);
        Collect(child, name, found);
    }
}

} // namespace

CSecretSettings::CSecretSettings(const std::string& descriptionsPath) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadFile(descriptionsPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) return;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) return;
    std::vector<xmlNodePtr> shared, sections;
    Collect(root, "shared", shared);
    Collect(root, "section", sections);
    std::set<std::string> sharedSecrets;
    for (xmlNodePtr entry : shared)
        if (Attribute(entry, "kind") == kSecretKind) sharedSecrets.insert(Attribute(entry, "name"));
    for (xmlNodePtr section : sections) {
        const std::string sectionName = Attribute(section, "name");
        std::set<std::string> own;
        for (xmlNodePtr setting = section->children; setting; setting = setting->next) {
            if (!Named(setting, "setting")) continue;
            own.insert(Attribute(setting, "name"));
            if (Attribute(setting, "kind") == kSecretKind)
                secrets_.insert(Key(sectionName, Attribute(setting, "name")));
        }
        // A shared entry describes only what the section does not itself.
        std::istringstream names(Attribute(section, "shared"));
        for (std::string name; names >> name;)
            if (sharedSecrets.count(name) && !own.count(name)) secrets_.insert(Key(sectionName, name));
    }
    // A file without any section is no descriptions file.
    readable_ = !sections.empty();
}

std::string CSecretSettings::DescriptionsPath() { return TemplatesFolder() + "common/setting_descriptions.xsl"; }

bool CSecretSettings::IsSecret(const std::string& section, const std::string& name) const {
    return !readable_ || secrets_.count(Key(section, name)) != 0;
}
