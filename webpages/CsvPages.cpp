/*
 * Exports domains, users and lists as CSV attachments and imports uploaded CSV files. A download
 * reads its parameters, builds the content and then describes the attachment from both, in that
 * order. Each import page checks the request in its own HandleRequest and then shares
 * ImportUpload, which sets the kind and the file, calls the page's PrepareImport and only then
 * Import, so that a page's defaults are set before the import begins. List imports also need a
 * turn at a shared gate.
 */
#include "webpages/CsvPages.h"

#include "services/ListImportGate.h"
#include "services/PageRegistry.h"
#include "services/Services.h"

#include <strings.h>

#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

constexpr int kNoFileText = 1266;

// Deletes the upload's temporary file on every way out of the import.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        // The error_code form keeps a failed removal from throwing out of a destructor. An empty
        // path means that no upload was saved.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove(path_, ignored);
    }
    // A copy would delete the same file a second time, possibly while the first object still needs
    // it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

private:
    std::string path_;
};

} // namespace

// ---- download ---------------------------------------------------------------

CXMLDataClass* CDownload::CreateInstance(CISAPIData& request) { return new CDownload(request); }

int CDownload::HandleRequest(PageDescriptor& page) {
    ReadParameters();
    BuildContent();
    SetDescriptor(page);
    return 0;
}

void CDownload::ReadParameters() {
    m_request.GetString("data", m_data);
    m_request.GetString("format", m_format);
}

void CDownload::BuildContent() {
    if (strcasecmp(m_format.c_str(), "csv") != 0) return;
    if (m_data == "domains") {
        RequireGlobalAdmin();
        Export(kImportDomains, 0, m_content);
    } else if (m_data == "users") {
        // The file holds the passwords: the domain's administrators' alone.
        int64_t domainId = 0;
        m_request.GetInt64("domain", domainId, true);
        RequireDomainAccess(domainId);
        Export(kImportUsers, domainId, m_content);
    } else if (m_data == "lists") {
        Export(kImportLists, 0, m_content);
    }
}

void CDownload::SetDescriptor(PageDescriptor& page) const {
    std::string name = m_data + "." + m_format;
    // A request for data "users" and format "CSV" is offered as "users.csv". The cast matters
    // because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    page.kind = kPageAttachment;
    page.downloadName = name;
    page.contentType = "text/csv";
    page.templateName = m_content;
}

// ---- the import pages -------------------------------------------------------------

void CCsvImportPage::ImportUpload() {
    CXmlDocument& doc = m_request.Document();
    UploadedFile upload;
    std::error_code error;
    const bool saved = m_request.SaveUploadedFile("import_file", upload) == 0;
    // Stands before the first return, so that the warning path and an exception during the import
    // remove the file too.
    const TemporaryFile remove(saved ? upload.tempPath : std::string());
    // A browser sends the field without a file name when no file was chosen.
    if (!saved || upload.fileName.empty() || !std::filesystem::exists(upload.tempPath, error)) {
        doc.AddElement("Warning", GetLanguageText(kNoFileText));
        return;
    }
    doc.AddElement("UploadedFile");
    m_importKind = m_kind;
    SetImportFile(CStr(upload.tempPath));
    PrepareImport();
    Import();
}

CXMLDataClass* CUserImport::CreateInstance(CISAPIData& request) { return new CUserImport(request); }

int CUserImport::HandleRequest(PageDescriptor&) {
    if (m_request.IsPost()) {
        RequireToken();
        ImportUpload();
    }
    return 0;
}

void CUserImport::PrepareImport() { m_createDomains = m_request.HasCreateDomains(); }

CXMLDataClass* CListImport::CreateInstance(CISAPIData& request) { return new CListImport(request); }

int CListImport::HandleRequest(PageDescriptor&) {
    if (!m_request.IsPost()) return 0;
    RequireToken();
    const Services* services = m_request.ProgramServices();
    if (!services || !services->listImports) return 0;
    // Another list import runs: this one only shows its page.
    const CListImportTurn turn(*services->listImports);
    if (turn.Held()) ImportUpload();
    return 0;
}

void CListImport::PrepareImport() {
    int64_t user = 0, domain = 0;
    bool white = false;
    std::string type;
    m_request.GetInt64("user", user, true);
    m_request.GetInt64("domain", domain, true);
    m_request.GetString("type", type, true);
    m_request.GetBool("whitelist", white, true);
    int base = 0;
    // A user takes precedence over a domain, and the type is then ignored. Otherwise the number is
    // a sum: domain 7 with type "Hosts" and no whitelist gives 10 + 2 + 1 = 13, while the global
    // white list without a type is 0. The owner is the user, the domain, or 0 for the global
    // lists.
    if (user != 0) {
        base = 20;
        m_defaultOwnerId = user;
    } else {
        base = domain != 0 ? 10 : 0;
        if (type == "Hosts") base += 2;
        if (type == "IPs") base += 4;
        m_defaultOwnerId = domain;
    }
    m_defaultListType = base + (white ? 0 : 1);
    const Services* services = m_request.ProgramServices();
    // Runs while HandleRequest holds the turn and before Import is called.
    if (services && services->listImports && services->listImports->whileRunning) services->listImports->whileRunning();
}

CXMLDataClass* CDomainImport::CreateInstance(CISAPIData& request) { return new CDomainImport(request); }

int CDomainImport::HandleRequest(PageDescriptor&) {
    // Checked before the method is looked at, so that merely showing the form needs the right as
    // well.
    RequireGlobalAdmin();
    if (m_request.IsPost()) {
        RequireToken();
        ImportUpload();
    }
    return 0;
}
