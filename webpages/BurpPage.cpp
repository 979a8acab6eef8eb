/*
 * Connects CBurp to the web layer by answering its CBurpRequest questions from the current
 * request, guarding the changes a GET can make and turning a requested download into a file
 * response.
 */
#include "webpages/BurpPage.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "webpages/SettingsPage.h"

#include <new>

CXMLDataClass* CBurpPage::CreateInstance(CISAPIData& request) { return new (std::nothrow) CBurpPage(request); }

int CBurpPage::HandleRequest(PageDescriptor& page) {
    RequireGlobalAdmin();
    // Checked before CBurp runs, since by its return the job would be started or the files
    // deleted.
    if (!m_request.IsPost() && ChangesByGet()) RequireToken();
    BurpDownload download;
    const int result = CBurp(*this).HandleRequest(download);
    if (download.requested) {
        page.SetFileDownload(download.path, download.name);
        if (!download.contentType.empty()) page.contentType = download.contentType;
    }
    return result;
}

CSmtpDB& CBurpPage::Connection() {
    // Workers without a connection serve no database page.
    if (!m_request.Database()) throw CExceptObj(CStr("No database connection"), "CBurpPage", __LINE__);
    return *m_request.Database();
}

// Has to keep step with the branches of CBurp::HandleRequest: a new query there that changes
// something must be named here, or a GET runs it without the token.
bool CBurpPage::ChangesByGet() const {
    UrlFieldRecord field;
    const auto has = [&](const char* name) { return m_request.FindQueryParam(name, field); };
    if (m_request.View() == "burp_post") return !has("statuscheck");
    return has("restore") || has("delete");
}

bool CBurpPage::GetParam(const char* name, std::string& value) const { return m_request.GetString(name, value, true); }

bool CBurpPage::SaveUploadedFile(const char* field, std::string& tempPath, std::string& browserFileName) {
    UploadedFile file;
    // Zero means success here, the reverse of the bool this method returns.
    if (m_request.SaveUploadedFile(field, file) != 0) return false;
    tempPath = file.tempPath;
    browserFileName = file.fileName;
    return true;
}

CGlobalSettingsMap& CBurpPage::BackupSettings() { return GlobalSettings("Backup"); }

std::vector<SettingRecord> CBurpPage::PostedSettings() const {
    const CSettingDescriptions descriptions = CSettingDescriptions::InUse(m_request.ProgramServices());
    // The check sees the posted records before they are narrowed down to the Backup section.
    if (m_request.Database()) CheckPostedSettingValues(*this, *m_request.Database(), m_request.SettingRecords(), descriptions);
    return RecordsOfThePage(m_request.SettingRecords(), GlobalSettings("Backup"), descriptions);
}
