/*
 * Serves the list of filter scripts. After the administrator check a request may carry out one
 * change, and only then are the scripts read and written as XML, so the answer already shows the
 * new state. A change is followed by marking the stages concerned: all of them, or for a deletion
 * those that DeleteScript marks itself.
 */
#include "webpages/RulesListPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/av/TScanner.h"
#include "services/Services.h"
#include "webpages/RulePageSupport.h"

#include <new>
#include <vector>

namespace {
constexpr int kTextOrderFailed = 1526;
} // namespace

CXMLDataClass* CRulesList::CreateInstance(CISAPIData& request) { return new (std::nothrow) CRulesList(request); }

int CRulesList::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    Update();
    WriteScripts();
    return 0;
}

void CRulesList::Update() {
    // Starting at -1 lets Enable=0 count as a request to switch off: a parameter left out fails
    // the >= 0 tests below.
    int32_t enable = -1;
    int64_t remove = -1;
    std::string order;
    m_request.GetInt("Enable", enable, true);
    m_request.GetInt64("Delete", remove, true);
    m_request.GetString("RuleOrder", order, true);
    // Each action is a GET that changes the table: only with the token.
    if (enable >= 0) {
        RequireToken();
        int64_t script = 0;
        m_request.GetInt64("Script", script);
        // Only 1 switches the script on; 0 and also 2 switch it off.
        WriteScriptIsEnabled(Db(), script, enable == 1);
        rulepages::MarkAllStages(m_request);
    } else if (remove >= 0) {
        RequireToken();
        // Marks the deleted script's stage itself.
        DeleteScript(Db(), remove);
    } else if (!order.empty()) {
        RequireToken();
        std::vector<int64_t> ids;
        CStr list(order);
        for (int64_t id = 0; list.NextInt64(id);) ids.push_back(id);
        if (!WriteScriptOrder(Db(), ids)) rulepages::EndWithText(*this, kTextOrderFailed);
        rulepages::MarkAllStages(m_request);
    }
}

bool CRulesList::ScannerReady() const {
    // A missing service or scanner counts as not ready, which hides two rules instead of failing
    // the page.
    const Services* services = m_request.ProgramServices();
    return services && services->outbreakScanner && services->outbreakScanner->IsReady();
}

void CRulesList::WriteScripts() {
    std::vector<ScriptRecord> scripts;
    ReadAllScripts(Db(), scripts);
    const bool outbreak = ScannerReady();
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("Scripts");
    doc.EnterElement();
    for (const ScriptRecord& script : scripts) {
        // Skipped in the output only: the rules of editors 16 and 25 stay in the table while the
        // scanner is not ready.
        if (!outbreak && (script.editor == kOutbreakSpamEditor || script.editor == kOutbreakVirusEditor)) continue;
        rulepages::WriteScriptElement(doc, script, script.ownerId, false);
    }
    doc.LeaveElement();
}
