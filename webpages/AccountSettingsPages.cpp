#include "webpages/AccountSettingsPages.h"

#include "database/directory/Domains.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/PageXml.h"

#include <new>

CXMLDataClass* CUserRights::CreateInstance(CISAPIData& request) { return new (std::nothrow) CUserRights(request); }
CXMLDataClass* CQuarantineOptions::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CQuarantineOptions(request);
}

void CUserRights::ShowExtras(int64_t) {
    CXmlDocument& doc = Document();
    AddLanguageElements(doc, ProgramServices());
    std::string systemLanguage;
    ReadSetting(Database(), 0, "Setup", "Language", systemLanguage);
    doc.AddElement("SystemLanguage", systemLanguage);
}
