/*
 * Delivers logo images and lets administrators upload or reset them. The view custom_file takes
 * its own path, which only sends image bytes; every other request first settles m_domainId through
 * ChooseAdministeredDomain and then uploads, resets or shows the state. Uploads and the state
 * written to the document refer to that domain, with 0 standing for the global images. An upload
 * must pass the tests of name, size and leading bytes before it is stored, and a failed test
 * leaves through the exception thrown by Refuse.
 */
#include "webpages/CustomDomainStyling.h"

#include "database/connection/Records.h"
#include "database/connection/SettingsRows.h"
#include "database/directory/Domains.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "platform/AtomicFile.h"
#include "services/PageRegistry.h"
#include "services/SystemMessage.h"
#include "webpages/DomainChoice.h"

#include <filesystem>
#include <new>
#include <set>

namespace {

// Texts of the refused uploads.
constexpr int kRefusedNameText = 2800;
constexpr int kNotAnImageText = 2801;
constexpr int kTooLargeText = 2802;

// Indexed by StyleImageType, so the order must follow the values of that enum.
constexpr const char* kDefaultImages[] = {"QuillmereLogo.gif", "QuillmereLogoSmall.gif"};

} // namespace

// rfind with position 0 matches at the start alone, which makes each test a prefix test. Input
// shorter than a signature matches none and yields the empty type; what follows the signature is
// not examined.
std::string DetectImageType(const std::string& bytes) {
    if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
    if (bytes.rfind("GIF87a", 0) == 0 || bytes.rfind("GIF89a", 0) == 0) return "image/gif";
    if (bytes.rfind("\xff\xd8\xff", 0) == 0) return "image/jpeg";
    return {};
}

bool HasImageFileEnding(const std::string& name) {
    for (const char* ending : {".jpg", ".jpeg", ".jpe", ".gif", ".png"})
        if (name.ends_with(ending)) return true;
    return false;
}

CXMLDataClass* CCustomDomainStyling::CreateInstance(CISAPIData& request) {
    // Yields null instead of throwing when memory runs out.
    return new (std::nothrow) CCustomDomainStyling(request);
}

int CCustomDomainStyling::HandleRequest(PageDescriptor& page) {
    if (m_request.View() == "custom_file") {
        // The domain named in the request wins, then the user's own domain, and FindBestDomainId
        // decides only when both leave none.
        if (!m_request.GetInt64("domain", m_domainId, true)) {
            m_domainId = m_request.User().domainId;
            if (m_domainId == 0) m_domainId = FindBestDomainId();
        }
        ServeImage(page);
        return 0;
    }
    m_domainId = ChooseAdministeredDomain(*this, m_request);
    if (m_request.IsPostXml()) return 0;
    if (m_request.IsPost()) {
        SaveUploadedImage();
        WriteStyleData();
        return 0;
    }
    int64_t reset = 0;
    if (ReadResetTarget(*this, m_request, m_domainId, reset)) {
        if (CSmtpDB* db = m_request.Database()) DeleteDomainStyles(*db, reset);
        page.rememberPage = false;
        return 0;
    }
    WriteStyleData();
    return 0;
}

void CCustomDomainStyling::ServeImage(PageDescriptor& page) {
    int32_t type = 0;
    m_request.GetInt("type", type);
    std::string contentType, bytes;
    CSmtpDB* db = m_request.Database();
    if (db && ReadDomainStyle(*db, m_domainId, type, contentType, bytes)) {
        page.contentType = contentType;
    } else if (type == kStyleLogo || type == kStyleLogoSmall) {
        // The branch admits only types 0 and 1, which keeps the index inside kDefaultImages. Any
        // other type without a stored image leaves the page descriptor untouched.
        if (!qm::ReadWholeFile(TemplatesFolder() + "Images/" + kDefaultImages[type], bytes)) return;
        page.contentType = "image/gif";
    } else {
        return;
    }
    page.kind = kPageAttachment;
    // For an attachment, templateName carries the content itself rather than the name of a
    // template.
    page.templateName = std::move(bytes);
    page.downloadName = "image";
}

void CCustomDomainStyling::Refuse(int textId) const {
    const CStr message(GetLanguageText(textId));
    throw CExceptObj(&message, "CustomLogoImage", "CustomDomainStyling", __LINE__, true, 0, 0);
}

void CCustomDomainStyling::SaveUploadedImage() {
    int32_t type = 0;
    m_request.GetInt("type", type);
    if (type != kStyleLogo && type != kStyleLogoSmall) return;
    UploadedFile upload;
    if (m_request.SaveUploadedFile("CustomLogoImage", upload) != 0) return;
    std::string bytes;
    // The size is tested first, so an oversized upload is never read into memory. The limit is
    // inclusive: 1048576 bytes pass, 1048577 do not.
    const bool read = upload.size <= kMaxImageBytes && qm::ReadWholeFile(upload.tempPath, bytes);
    std::error_code ignored;
    // Removed before the tests below, because Refuse throws and would otherwise leave the
    // temporary file behind.
    std::filesystem::remove(upload.tempPath, ignored);
    if (!HasImageFileEnding(upload.fileName)) Refuse(kRefusedNameText);
    if (upload.size > kMaxImageBytes) Refuse(kTooLargeText);
    // The stored type is the one the bytes show, never the browser's word.
    const std::string contentType = read ? DetectImageType(bytes) : std::string();
    // A file that could not be read also arrives here with an empty type and gets the same text.
    if (contentType.empty()) Refuse(kNotAnImageText);
    if (CSmtpDB* db = m_request.Database()) WriteDomainStyle(*db, m_domainId, type, contentType, bytes);
}

void CCustomDomainStyling::WriteStyleData() {
    CXmlDocument& doc = m_request.Document();
    CSmtpDB* db = m_request.Database();
    if (m_domainId == 0) {
        std::vector<StyledDomain> styled;
        if (db) ReadStyledDomains(*db, styled);
        doc.AddElement("Deviants");
        doc.EnterElement();
        std::set<int64_t> written;
        // Without a database the vector stays empty, so the body never dereferences a null db.
        // Entries 5, 5, 0, 7 give domains 5 and 7; one that ReadDomain does not find is passed
        // over.
        for (const StyledDomain& entry : styled) {
            // Domain 0 (the global images) is no deviant; each domain once.
            if (entry.id == 0 || !written.insert(entry.id).second) continue;
            DomainRecord domain;
            if (!ReadDomain(*db, domain, entry.id)) continue;
            WriteDomainXml(doc, domain);
        }
        doc.LeaveElement();
    }
    doc.AddElement("Settings");
    doc.SetAttributeInt64("domain", m_domainId);
    const bool styled = db && HasDomainStyle(*db, m_domainId);
    // The same answer goes under a different element name for the global images than for a
    // domain's, so a reader of the document must know which of the two it shows.
    doc.AddElement(m_domainId == 0 ? "HasCustomDomainStyle" : "Deviates", styled ? "YES" : "NO");
}
