/*
 * Shows and saves the ScheduledReports section of the global settings together with two recipient
 * lists. A post goes to SaveSettings, any other request to ShowSettings, both behind the
 * administrator check. Saving reads and checks what was posted first, then writes the section and
 * last the two lists.
 */
#include "webpages/ScheduledReportPage.h"

#include "database/connection/SettingsMap.h"
#include "database/screendata/Lists.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"
#include "services/PageRegistry.h"
#include "webpages/SettingDescriptions.h"
#include "webpages/SettingsPage.h"

#include <new>

namespace {

constexpr const char* kScheduledReportPageSource = __FILE__;
constexpr const char* kScheduledReportPageSection = "ScheduledReports";
constexpr int kTextNotAnAddress = 2650;

std::string TrimmedInScheduledReportPage(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // For " a b \n" the first kept index is 1 and the last 3, so 3 - 1 + 1 = 3 characters remain.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

CXMLDataClass* CScheduledReportGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CScheduledReportGUI(request);
}

int CScheduledReportGUI::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    if (m_request.IsPostXml())
        SaveSettings();
    else
        ShowSettings();
    return 0;
}

void CScheduledReportGUI::ShowSettings() {
    CXmlDocument& doc = m_request.Document();
    CSmtpDB* db = m_request.Database();
    CSettingsMap settings(db, 0);
    // Without a database the section is still written from the map as it stands, and the recipient
    // lists are left out.
    if (db) settings.Load(kScheduledReportPageSection, 0, true);
    settings.WriteXml(doc, kScheduledReportPageSection, 0);
    if (!db) return;
    const struct {
        ListType type;
        const char* element;
    } lists[] = {{ListType::ReportAdded, "AdditionalRcpt"}, {ListType::ReportExcluded, "ExcludedRcpt"}};
    for (const auto& list : lists) {
        std::vector<ListEntryRecord> entries;
        ReadList(*db, 0, list.type, entries);
        for (const ListEntryRecord& entry : entries) doc.AddElement(list.element, entry.Value);
    }
}

std::vector<std::string> CScheduledReportGUI::ReadAddressList(const char* name) {
    std::vector<std::string> posted;
    m_request.GetXmlList(name, posted);
    std::vector<std::string> addresses;
    for (const std::string& entry : posted) {
        // Trimmed before the check, so blanks around an address are no reason to refuse it, and an
        // entry of blanks alone is dropped.
        CStr address = TrimmedInScheduledReportPage(entry);
        if (address.empty()) continue;
        // The first bad value ends the reading; the list's name goes into the exception to tell
        // which of the two it came from.
        if (!address.IsValidEmail()) {
            CStr message;
            message.FormatResource(kTextNotAnAddress, name, address.c_str());
            throw CExceptObj(&message, name, kScheduledReportPageSource, __LINE__, false, 0, 0);
        }
        addresses.push_back(address);
    }
    return addresses;
}

// Both lists are checked before anything is written: a refused post
// changes nothing.
void CScheduledReportGUI::SaveSettings() {
    const std::vector<std::string> added = ReadAddressList("AdditionalRcpts");
    const std::vector<std::string> excluded = ReadAddressList("ExcludedRcpts");
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    const CSettingDescriptions descriptions = CSettingDescriptions::InUse(m_request.ProgramServices());
    CheckPostedSettingValues(*this, *db, m_request.SettingRecords(), descriptions);
    CSettingsMap settings(db, 0);
    settings.Load(kScheduledReportPageSection, 0, false);
    CSettingsMap shown(db, 0);
    // Loaded like the map ShowSettings writes, this one only serves to pick the posted records
    // that belong to the page; the values go into settings, which is the map saved.
    shown.Load(kScheduledReportPageSection, 0, true);
    settings.ApplyForm(RecordsOfThePage(m_request.SettingRecords(), shown, descriptions));
    settings.Save(false);
    WriteList(*db, added, ListType::ReportAdded);
    WriteList(*db, excluded, ListType::ReportExcluded);
}
