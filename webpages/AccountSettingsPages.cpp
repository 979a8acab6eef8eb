#include "webpages/AccountSettingsPages.h"

#include "database/directory/Domains.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/xml/XmlDocument.h"
#include "services/Services.h"
#include "webpages/PageXml.h"

#include <new>

CXMLDataClass* CUserRights::CreateInstance(CISAPIData& request) { return new (std::nothrow) CUserRights(request); }
CXMLDataClass* CQuarantineOptions::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CQuarantineOptions(request);
}

void CUserRights::ShowExtras(int64_t) {
    CLanguageStrings::LanguageList languages;
    const Services* services = ProgramServices();
    if (services && services->texts)
        services->texts->GetLanguageList(languages);
    else
        GetLanguageList(languages);
    CXmlDocument& doc = Document();
    AddLanguageElements(doc, languages);
    std::string systemLanguage;
    ReadSetting(Database(), 0, "Setup", "Language", systemLanguage);
    doc.AddElement("SystemLanguage", systemLanguage);
}
