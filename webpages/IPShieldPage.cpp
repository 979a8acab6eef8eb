/*
 * Serves one page that edits a list of domain and address pairs together with one settings
 * section. A request is checked for its rights first, then changes a pair or the settings if it
 * asks for that, and in the end writes the current state into the response document. Saving
 * changed settings also regenerates the rule built from them and marks the stages it touches.
 * Everything here is stored under owner 0.
 */
#include "webpages/IPShieldPage.h"

#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/Lists.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/SystemRules.h"
#include "webpages/RulePageSupport.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {
constexpr const char* kIPShieldPageSource = "IPShieldPage.cpp";
constexpr const char* kIPShieldPageSection = "IpShield";
constexpr int kTextNoAddress = 3150;

bool IsIPv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}
} // namespace

// Answers null when memory runs out, since the allocation does not throw.
CXMLDataClass* CIPShielding::CreateInstance(CISAPIData& request) { return new (std::nothrow) CIPShielding(request); }

bool CIPShielding::IsAddressPattern(const std::string& text) {
    if (IsIPv4(text)) return true;
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
        const int n = std::atoi(bits.c_str());
        return n >= 1 && n <= 32 && IsIPv4(text.substr(0, slash));
    }
    // At least one wildcard is needed, so the incomplete address "10.0.0" is refused while
    // "10.0.*" is accepted. The order of digits and dots is not checked.
    return !text.empty() && text.find_first_not_of("0123456789.*?#") == std::string::npos &&
           text.find_first_of("*?#") != std::string::npos;
}

int CIPShielding::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    bool remove = false;
    m_request.GetBool("Delete", remove, true);
    if (m_request.IsPostXml() || remove) Update(remove);
    // Written after the update, so the answer already shows the change. An update that throws
    // never gets here.
    WriteView();
    return 0;
}

void CIPShielding::Update(bool remove) {
    bool save = false;
    m_request.GetBool("Save", save, true);
    if (save) {
        SavePair();
    } else if (remove) {
        DeletePair();
    } else {
        // A posted form with neither flag set carries the settings of the section.
        SaveSettings();
    }
}

void CIPShielding::SavePair() {
    ListEntryRecord pair;
    pair.listtype = ListType::IpShield;
    m_request.GetXmlInt64("ipid", pair.id, true);
    std::string domain;
    m_request.GetXmlString("domainname", domain);
    m_request.GetXmlString("ip", pair.IP);
    m_request.GetXmlString("comments", pair.Comments);
    // Checked before anything is written, so a refused address leaves the list as it was. The
    // message gets the entered text in place of its first "%s", and the error names the field
    // "ip".
    if (!IsAddressPattern(pair.IP)) {
        std::string text = GetLanguageText(kTextNoAddress);
        if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, pair.IP);
        CStr message(text);
        throw CExceptObj(&message, "ip", kIPShieldPageSource, __LINE__, true, 0, 0);
    }
    CStr lower(domain);
    lower.MakeLower();
    // The domain is stored in lower case, in the field that WriteView later shows as "Domain".
    pair.Value = lower.c_str();
    WriteListEntry(Database(), pair, 0);
    rulepages::MarkList(m_request, ListType::IpShield, 0);
}

void CIPShielding::DeletePair() {
    // A GET that deletes: only with the session's token.
    RequireToken();
    int64_t id = 0;
    m_request.GetInt64("ip_id", id);
    DeleteListEntry(Database(), id, 0, ListType::IpShield);
    rulepages::MarkList(m_request, ListType::IpShield, 0);
}

void CIPShielding::SaveSettings() {
    CheckPostedValues();
    CSmtpDB& db = Database();
    CSettingsMap map(&db, 0);
    CStageList stages;
    // The stage the rule ran in before, and the one it runs in now.
    stages.Add(GetSystemScriptEvent(db, 0, RuleIPShield));
    // Unchanged: the rule stays as it is, switched off or not.
    if (!SaveSection(map, kIPShieldPageSection, 0)) return;
    int16_t stage = 0;
    std::string error;
    const bool written = RunGuarded([&] { GenerateIPShieldRule(&map, stage, db); }, &error);
    stages.Add(stage);
    // Both stages are marked before an error is thrown, because the section has already been saved
    // by then even if writing the rule failed.
    stages.Mark(Rules());
    if (!written) ThrowPageError(error, __LINE__);
}

void CIPShielding::WriteView() {
    ShowSection(kIPShieldPageSection, 0);
    CXmlDocument& doc = Document();
    std::vector<ListEntryRecord> pairs;
    ReadList(Database(), 0, ListType::IpShield, pairs);
    // The list element is written even when there are no pairs.
    doc.AddElement("IPShieldDomains");
    doc.EnterElement();
    for (const ListEntryRecord& pair : pairs) {
        doc.AddElement("Item");
        doc.SetAttributeInt64("id", pair.id);
        doc.EnterElement();
        doc.AddElement("Domain", pair.Value);
        doc.AddElement("IP", pair.IP);
        doc.AddElement("Comment", pair.Comments);
        doc.LeaveElement();
    }
    doc.LeaveElement();
}
