/*
 * Creates, deletes and shows the server's certificates. HandleRequest runs the action first and
 * writes the XML afterwards, so the list read from the stores already reflects it. A certificate
 * is named by an id of three parts, location|store|thumbprint, and the one in use is the id kept
 * as CertificateID in the SSLTLS settings; creation, deletion and listing all consult that
 * setting.
 */
#include "webpages/SSLCertsPage.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/tls/Certificate.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/PageXml.h"
#include "webpages/ServerCertificate.h"

#include <algorithm>
#include <new>
#include <set>

namespace {

constexpr const char* kSSLCertsPageSource = "SSLCertsPage.cpp";
constexpr int kTextBadCertificateId = 2855;
constexpr int kTextNotCreated = 2856;
constexpr int kTextNotFoundAfterCreation = 2857;
constexpr int kSSLCertsPageTextNotDeleted = 2858;
// New certificates are self-signed, in the local machine's "Root" store.
constexpr const char* kNewLocation = "LocalMachine";
constexpr const char* kNewStore = "Root";

// The hashes are taken before a creation and compared with the store's content afterwards, which
// is how the new certificate is recognised.
std::set<std::string> ThumbprintsOfNewStore() {
    std::vector<CertificateInfo> list;
    ListCertificates(list, kCertLocalMachine, kNewStore);
    std::set<std::string> hashes;
    for (const CertificateInfo& info : list) hashes.insert(info.hash);
    return hashes;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// DeleteSelected skips them.
std::vector<std::string> SplitAtCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The body still sees the old start, since start moves past the comma only after it. For "a,b"
    // the loop adds "a" and leaves start at 2 for the tail.
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The arguments must fit the placeholders of the loaded text in number and type, as the compiler
// cannot check them.
void LogText(int textId, ...) {
    CStr format;
    format.LoadStringId(textId);
    va_list args;
    va_start(args, textId);
    LogFormatV(format.c_str(), args, LogSystem);
    va_end(args);
}

} // namespace

CXMLDataClass* CSSLCerts::CreateInstance(CISAPIData& request) { return new (std::nothrow) CSSLCerts(request); }

int CSSLCerts::HandleRequest(PageDescriptor&) {
    DoAction();
    WriteCertificates();
    return 0;
}

CSmtpDB& CSSLCerts::Database() const {
    CSmtpDB* db = m_request.Database();
    if (!db) throw CExceptObj(CStr("No database connection"), kSSLCertsPageSource, __LINE__);
    return *db;
}

void CSSLCerts::RefuseField(int textId, const char* field) const {
    RefuseFormField(GetLanguageText(textId), field, kSSLCertsPageSource, __LINE__);
}

// A post creates a certificate and returns; a deletion comes as a request with Action=Delete and
// needs the token first.
void CSSLCerts::DoAction() {
    RequireGlobalAdmin();
    if (m_request.IsPostXml()) {
        CertificateRequest request;
        m_request.GetXmlString("HostName", request.hostName, true);
        m_request.GetXmlString("OrganizationName", request.organizationName, true);
        m_request.GetXmlString("AlternativeHosts", request.alternativeHosts, true);
        m_request.GetXmlString("EncryptionLength", request.encryptionLength, true);
        m_request.GetXmlString("CertificateCountry", request.country, true);
        const CertificateRefusal refusal = CheckCertificateRequest(request);
        // A null field means the form was accepted. RefuseField does not return, so nothing is
        // created from a refused form.
        if (refusal.field) RefuseField(refusal.textId, refusal.field);
        // Asked before creation: the new certificate is put to use only when none was in use, so
        // an earlier choice stays.
        const bool noneActive = GlobalSettings("SSLTLS").GetString("CertificateID").empty();
        const std::string id = CreateCertificateFromForm(request);
        if (noneActive && !id.empty()) ActivateServerCertificate(id, Database());
        return;
    }
    std::string action;
    if (m_request.GetString("Action", action, true) && action == "Delete") {
        RequireToken();
        DeleteSelected();
    }
}

std::string CSSLCerts::CreateCertificateFromForm(const CertificateRequest& request) {
    const std::string subject = CertificateSubject(request);
    // The new certificate is the one that was not there before: another of
    // the same subject may exist already.
    const std::set<std::string> before = ThumbprintsOfNewStore();
    const int rc = CreateCertificate("", "", subject, kNewStore, false, false, true, request.alternativeHosts,
                                     RequestedKeyLength(request), 0);
    // Any code but 0 is a failure; the empty id returned keeps DoAction from activating anything.
    if (rc != 0) {
        LogText(kTextNotCreated, subject.c_str(), rc);
        return {};
    }
    std::vector<CertificateInfo> after;
    ListCertificates(after, kCertLocalMachine, kNewStore);
    // Both tests are needed: the hash rules out older certificates of the same host, the host name
    // rules out one that another program added meanwhile for a different host.
    for (const CertificateInfo& info : after)
        if (!before.count(info.hash) && info.hostName == request.hostName)
            return std::string(kNewLocation) + "|" + kNewStore + "|" + info.hash;
    LogText(kTextNotFoundAfterCreation, subject.c_str());
    return {};
}

void CSSLCerts::DeleteSelected() {
    std::string selected;
    m_request.GetString("Selected", selected);
    // Every id is checked before any certificate is touched.
    std::vector<CertificateIdParts> ids;
    for (const std::string& text : SplitAtCommas(selected)) {
        if (text.empty()) continue;
        CertificateIdParts parts;
        if (!ParseCertificateId(text, parts)) RefuseField(kTextBadCertificateId, "Selected");
        ids.push_back(parts);
    }
    const std::string active = GlobalSettings("SSLTLS").GetString("CertificateID");
    bool activeDeleted = false;
    for (const CertificateIdParts& id : ids) {
        // Deactivated before its deletion, so the server is not left set to a certificate already
        // gone. The flag keeps an id selected twice from repeating this.
        if (!activeDeleted && !active.empty() && SameCertificateId(id.Text(), active)) {
            DeactivateServerCertificate(Database());
            m_request.Document().AddElement("ActiveSSLCertDeleted");
            activeDeleted = true;
        }
        DeleteCertificate(id.location, id.store, id.thumbprint);
        // Success is judged by looking the certificate up again; one still present is logged and
        // the loop goes on with the next.
        if (OpenCertificateByThumbprint(id.location, id.store, id.thumbprint))
            LogText(kSSLCertsPageTextNotDeleted, id.Text().c_str());
    }
}

void CSSLCerts::WriteCertificates() {
    RequireGlobalAdmin();
    CXmlDocument& doc = m_request.Document();
    std::string idText;
    // With an id only that certificate is written, without the Certificates element around it; an
    // empty id gives the list.
    if (m_request.GetString("id", idText, true) && !idText.empty()) {
        CertificateIdParts id;
        if (!ParseCertificateId(idText, id)) RefuseField(kTextBadCertificateId, "id");
        CertificateInfo info;
        info.location = id.location;
        info.store = id.store;
        info.hash = id.thumbprint;
        if (!GetCertificateDetails(info)) return;
        WriteCertificateXml(doc, info);
        doc.SetAttribute("id", id.Text());
        return;
    }
    const std::string active = GlobalSettings("SSLTLS").GetString("CertificateID");
    std::vector<CertificateInfo> list;
    ListAllCertificates(list);
    doc.AddElement("Certificates");
    doc.EnterElement();
    for (const CertificateInfo& info : list) {
        const std::string id = info.location + "|" + info.store + "|" + info.hash;
        WriteCertificateXml(doc, info);
        doc.SetAttribute("id", id);
        // The test for an empty active id comes first, so with no certificate in use every entry
        // gets "0".
        doc.SetAttribute("active", !active.empty() && SameCertificateId(id, active) ? "1" : "0");
    }
    doc.LeaveElement();
}
