#include "webpages/SettingsEditor.h"

#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/directory/Domains.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/av/TScanner.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "webpages/SecretSettings.h"

#include <algorithm>
#include <fstream>
#include <new>

namespace {
// The two built-in outbreak-protection rules, meaningless without the scanner.
constexpr int16_t kOutbreakEditors[] = {16, 25};
} // namespace

CXMLDataClass* CSettingsEditor::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CSettingsEditor(request);
}

int CSettingsEditor::HandleRequest(PageDescriptor& page) {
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
    const CStr& text = m_request.Document().GetDocumentText();
    out.write(text.c_str(), static_cast<std::streamsize>(text.size()));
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
    const CSecretSettings secrets(CSecretSettings::DescriptionsPath());
    if (!secrets.Readable())
        LogFormat(LogSystem, "The setting descriptions cannot be read: the configuration shows every value masked");
    bool open = false;
    try {
        DbCall call(*db, fb::Transaction::Access::ReadOnly);
        fb::Statement& st = call.St();
        st.Execute(
            "select s.id, section, s.name, val, domainid from settings s left outer join domains d on d.id = "
            "s.domainid order by lower(section), d.name, d.id");
        std::string section;
        int64_t domain = 0;
        while (st.Fetch()) {
            const int64_t id = st.GetInt64(1);
            const std::string rowSection = st.GetString(2);
            const std::string name = st.GetString(3);
            std::string value = st.GetString(4);
            const int64_t rowDomain = st.GetInt64(5);
            // Exact comparison: one section written in two cases forms two runs.
            if (!open || rowSection != section || rowDomain != domain) {
                if (open) doc.LeaveElement();
                doc.AddElement("Settings");
                doc.SetAttribute("type", rowSection);
                doc.SetAttributeInt64("domain", rowDomain);
                doc.EnterElement();
                open = true;
                section = rowSection;
                domain = rowDomain;
            }
            if (!value.empty() && secrets.IsSecret(rowSection, name)) value = kHiddenSecret;
            doc.AddElement("Setting");
            doc.SetAttributeInt64("id", id);
            doc.EnterElement();
            doc.AddElement("Name", name);
            doc.AddElement("Value", value);
            doc.LeaveElement();
        }
    } catch (const fb::Exception& e) {
        // The scripts still follow.
        ReportDBException(e, *db);
    }
    if (open) doc.LeaveElement();
}

void CSettingsEditor::WriteScripts() {
    CXmlDocument& doc = m_request.Document();
    std::vector<ScriptRecord> scripts;
    if (CSmtpDB* db = m_request.Database()) ReadAllScripts(*db, scripts);
    const bool scannerReady = OutbreakScannerReady();
    doc.AddElement("Scripts");
    doc.EnterElement();
    for (const ScriptRecord& script : scripts) {
        const bool outbreakRule = std::find(std::begin(kOutbreakEditors), std::end(kOutbreakEditors), script.editor) !=
                                  std::end(kOutbreakEditors);
        if (outbreakRule && !scannerReady) continue;
        WriteScriptXml(doc, script);
    }
    doc.LeaveElement();
}

bool CSettingsEditor::OutbreakScannerReady() const {
    const Services* services = m_request.ProgramServices();
    return services && services->outbreakScanner && services->outbreakScanner->IsReady();
}
