#include "webpages/PageXml.h"

#include "database/connection/SettingsMap.h"
#include "foundation/files/Utils.h"
#include "foundation/text/ExceptObj.h"
#include "services/Services.h"

void AddUrlsElement(CXmlDocument& doc) {
    // The writer adds its element as a child of the current element: step
    // out to the parent and back to its last child.
    doc.LeaveElement();
    qm::AddURLsNode(doc);
    doc.EnterElement();
    while (doc.FindElement()) {
    }
}

void AddLanguageElements(CXmlDocument& doc, const CLanguageStrings::LanguageList& languages) {
    for (const auto& [code, name] : languages) {
        doc.AddElement("Language");
        doc.EnterElement();
        doc.AddElement("Name", name);
        doc.AddElement("Code", code);
        doc.LeaveElement();
    }
}

CLanguageStrings::LanguageList ListedLanguages(const Services* services) {
    CLanguageStrings::LanguageList languages;
    if (services && services->texts)
        services->texts->GetLanguageList(languages);
    else
        GetLanguageList(languages);
    return languages;
}

void AddLanguageElements(CXmlDocument& doc, const Services* services) {
    AddLanguageElements(doc, ListedLanguages(services));
}

void WriteCallerRights(CISAPIData& request) {
    const int64_t domainId = request.User().domainId;
    CSettingsMap rights(request.Database(), domainId);
    if (request.Database()) rights.Load("UserRights", domainId, true);
    rights.WriteXml(request.Document(), "UserRights", domainId);
}

void RefuseFormField(std::string text, const char* field, const char* source, int line) {
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, field);
    CStr message(text);
    throw CExceptObj(&message, field, source, line, true, 0, 0);
}
