/*
 * Serves the signing options of a domain, the creation and deletion of its selectors, and the view
 * of one public key. Each request first settles on a domain, then the view and the request method
 * pick the handler. The options depend on the selectors: without one the two signing switches are
 * forced off, both when options are saved and when the last selector is deleted. Whenever the
 * switches are saved, the signing rule is generated from the same settings map and its stage is
 * marked.
 */
#include "webpages/SigningPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/screendata/Selectors.h"
#include "foundation/files/Utils.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/SystemRules.h"
#include "services/HttpRecords.h"
#include "webpages/PageXml.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <strings.h>

#include <cctype>
#include <new>

namespace {
constexpr const char* kSigningPageSource = "SigningPage.cpp";
constexpr int kTextDuplicateSelector = 1139;
constexpr int kTextSelectorNotMade = 1503;
constexpr int kTextSelectorNotDeleted = 1508;
constexpr int kTextSelectorsNeedDomain = 2750;
constexpr int kTextBadSelectorName = 2751;
constexpr int kTextBadKeySize = 2752;

// Selector names are ASCII (anything else is refused), so lowering the
// ASCII letters is all the folding a comparison needs.
void MakeLower(std::string& text) {
    // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
    // non-ASCII byte can be, and names reach this before they are checked.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool IsView(const std::string& view, const char* name) { return strcasecmp(view.c_str(), name) == 0; }

// A fresh RSA key of that size with public exponent 65537; null on failure.
EVP_PKEY* NewRsaKey(int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!ctx) return nullptr;
    EVP_PKEY* key = nullptr;
    // The steps run in order and stop at the first failure. The context is released on both paths,
    // and the key pointer is set to null so that a caller needs to test nothing else.
    if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
        EVP_PKEY_keygen(ctx, &key) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}
} // namespace

CXMLDataClass* CSignMessageGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CSignMessageGUI(request);
}

bool IsSelectorName(const std::string& name) {
    // 253 characters is the longest DNS name in text form; the 63 below is the limit for one
    // label.
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // The comparison includes the end of the string so that a trailing dot is caught. For "a." the
    // second round starts at 2, which equals the size, finds an empty label and refuses the name.
    // For "ab" the next start is 3 and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const size_t length = end - start;
        if (length == 0 || length > 63) return false;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            // True for a character that is neither first nor last in its label, so "a-b" passes
            // while "-a" and "a-" are refused.
            const bool inner = i != start && i != end - 1;
            if (!(std::isalnum(c) || (c == '-' && inner))) return false;
        }
        start = end + 1;
    }
    return true;
}

// Cuts by lines and not by the header's wording: everything up to the first line feed goes, then
// everything from the last END line on. "-----BEGIN PUBLIC KEY-----\nMIIB\nIjAN\n-----END PUBLIC
// KEY-----\n" becomes "MIIBIjAN". Text without any line break passes through unchanged.
std::string PublicKeyDnsForm(const std::string& pem) {
    std::string text = pem;
    const size_t header = text.find('\n');
    if (header != std::string::npos) text.erase(0, header + 1);
    const size_t footer = text.rfind("\n-----END");
    if (footer != std::string::npos) text.erase(footer);
    std::string out;
    for (const char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

void CSignMessageGUI::RefuseField(int textId, const char* field) const {
    RefuseFormField(GetLanguageText(textId), field, kSigningPageSource, __LINE__);
}

int64_t CSignMessageGUI::ChooseSigningDomain() {
    int64_t domain = ChooseDomain();
    if (domain != 0) return domain;
    // A global administrator signs for the first domain he sees.
    std::vector<DomainRecord> visible;
    if (GetDomainList(Database(), m_request.User().userId, visible) && !visible.empty()) domain = visible.front().id;
    // The domain picked from the list has not been through ChooseDomain's check, so access is
    // required here. It is still 0 when the list is empty or could not be read.
    RequireDomainAccess(domain);
    return domain;
}

void CSignMessageGUI::RequireSelectorDomain(int64_t domain) const {
    // Domain 0's key rows are the BATV keys.
    if (domain == 0) ThrowPageError(GetLanguageText(kTextSelectorsNeedDomain), __LINE__);
}

int CSignMessageGUI::HandleRequest(PageDescriptor&) {
    const int64_t domain = ChooseSigningDomain();
    const std::string& view = m_request.View();
    if (IsView(view, "sign_selector")) {
        // Selectors are made and deleted only by a post; any other request for this view gets an
        // empty answer.
        if (!m_request.IsPostXml()) return 0;
        RequireSelectorDomain(domain);
        // Any action other than "Delete", a missing one included, creates a selector.
        if (strcasecmp(QueryText("Action").c_str(), "Delete") == 0)
            DeleteSelector(domain);
        else
            CreateSelector(domain);
        return 0;
    }
    // A post to any remaining view saves the options, so the key view and the options view below
    // are reached only without a post.
    if (m_request.IsPostXml()) {
        SaveOptions(domain);
        return 0;
    }
    if (IsView(view, "sign_view_key"))
        ShowKey(domain);
    else
        ShowOptions(domain);
    return 0;
}

// The generator reports the rule's stage through the reference. RunGuarded swallows a database
// error, so the stage is added and marked even then, with whatever value it has reached.
void CSignMessageGUI::WriteSigningRule(CSettingsMap& signing, int64_t domain) {
    int16_t stage = 0;
    RunGuarded([&] { GenerateMessageSigningRule(&signing, stage, Database(), domain); });
    CStageList stages;
    stages.Add(stage);
    stages.Mark(Rules());
}

void CSignMessageGUI::SaveOptions(int64_t domain) {
    CheckPostedValues();
    // DKDKIM is one section for the whole program, so its posted records are checked and saved
    // only for a global administrator. The size check stands ahead of the first Save, so a refused
    // size leaves the domain's options unwritten too.
    const bool global = m_request.User().isGlobalAdmin;
    if (global) {
        for (const SettingRecord& record : m_request.SettingRecords()) {
            if (strcasecmp(record.section.c_str(), "DKDKIM") != 0 || strcasecmp(record.name.c_str(), "KeyBitSize") != 0)
                continue;
            // Text that is no number gives 0 here, falls below the lower bound and is refused.
            const int bits = std::atoi(record.value.c_str());
            if (bits < kMinSigningKeyBits || bits > kMaxSigningKeyBits) RefuseField(kTextBadKeySize, "KeyBitSize");
        }
    }
    CSettingsMap signing(&Database(), domain);
    ApplyPosted(signing, "Signing", domain);
    std::vector<DkimSelectorRecord> selectors;
    // Domain 0 is not looked up, because its rows are not signing selectors. The list then stays
    // empty and the switches are forced off below.
    if (domain != 0) GetSelectorsForDomin(Database(), selectors, domain, true);
    // Nothing to sign with: the options stay off whatever was posted.
    if (selectors.empty()) {
        // A switch neither stored nor posted is off already.
        for (const char* name : {"SignDKIM", "SignDK"})
            if (signing.GetBool(name, false) || signing.IsChanged(name)) signing.SetBool(name, false);
    }
    // Unchanged: no row is written and the rule stays as it is.
    if (ChangesValuesInForce(signing)) {
        // Comes after the forced switch-off, so a posted YES without a selector counts only as the
        // NO it became. If NO was already in force, this point is not reached.
        signing.Save(false);
        WriteSigningRule(signing, domain);
    }
    if (global) SaveGlobal(GlobalSettings("DKDKIM"));
}

void CSignMessageGUI::CreateSelector(int64_t domain) {
    std::string name;
    m_request.GetXmlString("val", name);
    // Lowered before both checks below, so that "Mail" is found to be a duplicate of "mail".
    MakeLower(name);
    if (!IsSelectorName(name)) RefuseField(kTextBadSelectorName, "val");
    if (FindSelectorId(Database(), name, domain)) RefuseField(kTextDuplicateSelector, "val");
    // The stored size is checked again, because the check in SaveOptions covers only sizes posted
    // there.
    const int bits = GlobalSettings("DKDKIM").GetInt("KeyBitSize", kMinSigningKeyBits);
    if (bits < kMinSigningKeyBits || bits > kMaxSigningKeyBits) RefuseField(kTextBadKeySize, "KeyBitSize");

    DkimSelectorRecord selector;
    selector.domainid = domain;
    selector.Name = name;
    // A selector without keys could never sign: a failed generation makes none.
    EVP_PKEY* key = NewRsaKey(bits);
    // The chain stops at the first failure, so WriteSelector sees only a selector with both halves
    // of its key filled in.
    if (!key || !qm::GenerateRSAKeyPair(key, selector) || selector.PrivateKey.empty() || selector.PublicKey.empty() ||
        !WriteSelector(Database(), selector))
        ThrowPageError(GetLanguageText(kTextSelectorNotMade), __LINE__);
}

void CSignMessageGUI::DeleteSelector(int64_t domain) {
    std::string name;
    m_request.GetString("selector", name);
    // CreateSelector stores names in lower case, so the lookup must use the same form.
    MakeLower(name);
    if (!DeleteSelectorByName(Database(), name, domain))
        ThrowPageError(GetLanguageText(kTextSelectorNotDeleted), __LINE__);
    std::vector<DkimSelectorRecord> left;
    // The read must have succeeded as well: a failed one also leaves the list empty, and signing
    // would be switched off while selectors remain.
    if (GetSelectorsForDomin(Database(), left, domain, true) && left.empty()) SwitchSigningOff(domain);
}

void CSignMessageGUI::SwitchSigningOff(int64_t domain) {
    CSettingsMap signing(&Database(), domain);
    signing.Load("Signing", domain, false);
    signing.SetBool("SignDKIM", false);
    signing.SetBool("SignDK", false);
    signing.Save(false);
    WriteSigningRule(signing, domain);
}

void CSignMessageGUI::ShowOptions(int64_t domain) {
    ShowSection("Signing", domain);
    CXmlDocument& doc = Document();
    if (domain != 0) {
        std::vector<DkimSelectorRecord> selectors;
        GetSelectorsForDomin(Database(), selectors, domain, true);
        for (const DkimSelectorRecord& selector : selectors) WriteDkimSelectorXml(doc, selector);
    }
    if (m_request.User().isGlobalAdmin) GlobalSettings("DKDKIM").WriteXml(doc);
    doc.AddElement("Menu");
    // Must be paired with LeaveElement below, otherwise what ShowDeviation adds would land inside
    // Menu.
    doc.EnterElement();
    doc.AddElement("NoGlobal", "1");
    doc.LeaveElement();
    if (domain != 0) ShowDeviation("Signing", domain);
}

void CSignMessageGUI::ShowKey(int64_t domain) {
    RequireSelectorDomain(domain);
    std::string name;
    m_request.GetString("Selector", name);
    MakeLower(name);
    DomainRecord record;
    DkimSelectorRecord selector;
    const bool domainFound = ReadDomain(Database(), record, domain);
    // Written before the selector is looked up, so the answer names the domain even when there is
    // no such selector.
    if (domainFound) WriteDomainXml(Document(), record);
    // The selector is looked up by the domain's name, which is known only once ReadDomain has
    // succeeded; the short circuit keeps that order.
    if (!domainFound || !ReadSelectorByName(Database(), selector, name, record.Name)) {
        // The page says there is no such selector; its status says it too.
        if (HttpResponse* response = m_request.Response()) response->status = 404;
        return;
    }
    // Changes only the local record that is written to the page; the stored key keeps its PEM
    // form.
    selector.PublicKey = PublicKeyDnsForm(selector.PublicKey);
    WriteDkimSelectorXml(Document(), selector);
}
