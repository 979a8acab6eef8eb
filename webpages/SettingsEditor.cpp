/*
 * Writes the domains, the settings and the filter scripts into the request's XML document, in that
 * order. The same document serves both uses: it is the page shown, and with a Download parameter
 * its text is also written to a temporary file whose path goes to the page descriptor. The writers
 * share no state beyond the request, and each takes the database from it and copes with there
 * being none.
 */
#include "webpages/SettingsEditor.h"

#include "database/connection/Records.h"
#include "database/connection/SettingsListing.h"
#include "database/directory/Domains.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/av/TScanner.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "webpages/SecretSettings.h"
#include "webpages/SettingDescriptionsFile.h"

#include <algorithm>
#include <fstream>
#include <new>

namespace {
// The two built-in outbreak-protection rules, meaningless without the scanner.
constexpr int16_t kOutbreakEditors[] = {16, 25};
} // namespace

// Gives null instead of throwing when there is no memory for the page.
CXMLDataClass* CSettingsEditor::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CSettingsEditor(request);
}

int CSettingsEditor::HandleRequest(PageDescriptor& page) {
    // The administrator check comes before anything is read from the database.
    RequireGlobalAdmin();
    WriteConfiguration();
    UrlFieldRecord download;
    if (!m_request.FindQueryParam("Download", download)) return 0;
    const std::string path = qm::MakeTempFileName();
    if (path.empty()) {
        LogFormat(LogSystem, "No temporary file for the configuration download");
        return 0;
    }
    // The file is made readable by its owner only; what could be written is
    // sent even when the write stops short.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Taken after WriteConfiguration, so the file holds the finished document with the same masked
    // values as the page.
    const CStr& text = m_request.Document().GetDocumentText();
    out.write(text.c_str(), static_cast<std::streamsize>(text.size()));
    // Closing writes out what the stream still buffers, so it must come before the path is handed
    // on.
    out.close();
    page.SetConfigDownload(path);
    return 0;
}

void CSettingsEditor::WriteConfiguration() {
    WriteDomains();
    WriteSettingsRuns();
    WriteScripts();
}

void CSettingsEditor::WriteDomains() {
    CXmlDocument& doc = m_request.Document();
    std::vector<DomainRecord> domains;
    // Without a database the list stays empty and an empty Domains element is still written.
    if (CSmtpDB* db = m_request.Database()) GetDomainList(*db, m_request.User().userId, domains);
    doc.AddElement("Domains");
    doc.EnterElement();
    for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
    doc.LeaveElement();
}

void CSettingsEditor::WriteSettingsRuns() {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    CXmlDocument& doc = m_request.Document();
    const CSecretSettings secrets(CSettingDescriptionsFile::InUsePath());
    if (!secrets.Readable())
        LogFormat(LogSystem, "The setting descriptions cannot be read: the configuration shows every value masked");
    // A failed read was reported; the rows read before it are shown and
    // the scripts still follow.
    std::vector<StoredSettingRow> rows;
    ReadEverySettingRow(*db, rows);
    // The flag tells "no run yet" from a real run, because an empty section with domain 0 would
    // match the starting values below.
    bool open = false;
    std::string section;
    int64_t domain = 0;
    // Only neighbouring rows are grouped, so the order of the rows decides the runs. Rows for (A,
    // 0), (A, 0), (A, 5) give two Settings elements, the first with two settings. Should (A, 0)
    // come again later, it would open a third.
    for (const StoredSettingRow& row : rows) {
        // Exact comparison: one section written in two cases forms two runs.
        if (!open || row.section != section || row.domainId != domain) {
            if (open) doc.LeaveElement();
            doc.AddElement("Settings");
            doc.SetAttribute("type", row.section);
            doc.SetAttributeInt64("domain", row.domainId);
            doc.EnterElement();
            open = true;
            section = row.section;
            domain = row.domainId;
        }
        // An empty value is written as empty even for a secret, so the reader can tell that none
        // is set.
        const bool masked = !row.value.empty() && secrets.IsSecret(row.section, row.name);
        doc.AddElement("Setting");
        doc.SetAttributeInt64("id", row.id);
        doc.EnterElement();
        doc.AddElement("Name", row.name);
        doc.AddElement("Value", masked ? std::string(kHiddenSecret) : row.value);
        doc.LeaveElement();
    }
    // The loop closes a run only when the next one starts, so the last is closed here. With no
    // rows nothing was opened.
    if (open) doc.LeaveElement();
}

void CSettingsEditor::WriteScripts() {
    CXmlDocument& doc = m_request.Document();
    std::vector<ScriptRecord> scripts;
    if (CSmtpDB* db = m_request.Database()) ReadAllScripts(*db, scripts);
    // Asked once before the loop, so both outbreak rules are shown or left out together.
    const bool scannerReady = OutbreakScannerReady();
    doc.AddElement("Scripts");
    doc.EnterElement();
    for (const ScriptRecord& script : scripts) {
        const bool outbreakRule = std::find(std::begin(kOutbreakEditors), std::end(kOutbreakEditors), script.editor) !=
                                  std::end(kOutbreakEditors);
        // Skips only the rules made by editors 16 and 25; scripts of other editors are written
        // whatever the scanner's state.
        if (outbreakRule && !scannerReady) continue;
        WriteScriptXml(doc, script);
    }
    doc.LeaveElement();
}

// Counts as not ready when the services or the scanner are absent, so the pointers are tested
// before IsReady is called.
bool CSettingsEditor::OutbreakScannerReady() const {
    const Services* services = m_request.ProgramServices();
    return services && services->outbreakScanner && services->outbreakScanner->IsReady();
}
