/*
 * Lists, deletes, switches, shows and saves content filter rules that are stored as Sieve scripts.
 * HandleRequest settles m_domainId and checks access to it before Dispatch runs. A rule id taken
 * from the request passes ReadOwnRule before its row is shown, deleted, switched or overwritten.
 * Save turns posted XML into a script, parses that script and then writes it; WriteForm goes the
 * other way, from stored script to parse tree to XML. A successful change marks the rule's stage
 * dirty in the rule manager.
 */
#include "webpages/ContentFilterPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/messages/TrafficStatistics.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveTree.h"
#include "screening/sieve/SieveXml.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "webpages/ContentFilterScript.h"

#include <new>
#include <vector>

namespace {
constexpr const char* kContentFilterPageSource = "ContentFilterPage.cpp";
constexpr int kTextSaveFailed = 2907;
// An id without a usable row and a row of another kind or owner scope end the request with
// different texts.
constexpr int kContentFilterTextNoSuchRule = 7701;
constexpr int kContentFilterTextNotOne = 7702;
} // namespace

CXMLDataClass* CContentFilterGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CContentFilterGUI(request);
}

int CContentFilterGUI::HandleRequest(PageDescriptor&) {
    // The page's domain: a domain administrator's first domain unless the
    // request names one; 0 (the global rules) for everyone else.
    const UserSession& caller = m_request.User();
    if (caller.isAdmin && !caller.isGlobalAdmin) {
        std::vector<int64_t> ids;
        // If the lookup fails or finds no domain, m_domainId keeps its initial 0 and the access
        // check below decides about that value.
        if (GetAdminDomainIds(Db(), caller.userId, ids) && !ids.empty()) m_domainId = ids.front();
    }
    m_request.GetInt64("domain", m_domainId, true);
    // Must follow both ways of setting the domain, so that a domain named in the request is
    // checked just like a default one, and must precede Dispatch, which acts on it.
    RequireDomainAccess(m_domainId);
    Dispatch();
    return 0;
}

// Callers use the returned reference without a check, because a request without a database ends
// here.
CSmtpDB& CContentFilterGUI::Db() {
    CSmtpDB* db = m_request.Database();
    if (!db) EndWithText(1149);
    return *db;
}

void CContentFilterGUI::EndWithText(int textId, const std::string& value) const {
    // Just the first "%s" is replaced. A percent sign inside the value is copied as plain text,
    // and a text without the placeholder is shown unchanged.
    std::string text = GetLanguageText(textId);
    // Installed texts are filled by hand, never used as a format.
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    throw CExceptObj(CStr(text), kContentFilterPageSource, __LINE__);
}

void CContentFilterGUI::MarkStage(int stage) {
    // Without services or a rule manager the call does nothing; the database change made before it
    // still stands.
    if (const Services* services = m_request.ProgramServices(); services && services->rules)
        services->rules->MarkStageDirty(stage);
}

ScriptRecord CContentFilterGUI::ReadOwnRule(int64_t id) {
    ScriptRecord record;
    // Zeroed so that the comparison below can also catch a read that reports success without
    // filling in the record.
    record.id = 0;
    if (id == 0 || !ReadScript(Db(), record, id) || record.id != id) ThrowText(kContentFilterTextNoSuchRule, __LINE__);
    // Scripts of the Sieve editor, built-in rules, disclaimers and a user's
    // own rows are not this page's to open, change, delete or switch.
    if (record.reason != MessageReason::ContentFilter || record.editor != 0 || record.event != kDataStage)
        ThrowText(kContentFilterTextNotOne, __LINE__);
    // Scope and owner are judged together: a global row counts only with owner 0, so a global row
    // with another owner falls through to the refusal at the end.
    if (record.scope == ScriptScope::Global && record.ownerId == 0)
        RequireGlobalAdmin();
    else if (record.scope == ScriptScope::Domain)
        RequireDomainAccess(record.ownerId);
    else
        ThrowText(kContentFilterTextNotOne, __LINE__);
    return record;
}

// ---- The list ---------------------------------------------------------------------

void CContentFilterGUI::RunListAction() {
    if (ActionIs("Delete")) {
        // A GET that deletes: only with the session's token.
        RequireToken();
        DeleteSelected();
    }
}

void CContentFilterGUI::WriteList() {
    CSmtpDB& db = Db();
    std::vector<ScriptRecord> rows;
    // The rows and the total are reset on entry, so if the callback runs again for another window,
    // the list holds that last window instead of both.
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        rows.clear();
        total = 0;
        ReadScriptsByReasonPage(db, total, count, skip, rows, m_domainId);
    });
    CXmlDocument& doc = m_request.Document();
    for (const ScriptRecord& row : rows) WriteScriptXml(doc, row);
    AddPagingInfo();
}

void CContentFilterGUI::DeleteSelected() {
    for (const int64_t id : ReadSelected()) {
        // The check comes before the delete because the ids are posted by the client. The record
        // is kept because its stage is still needed once the row is gone. An id that is refused
        // ends the loop there, with the ids before it already handled.
        const ScriptRecord rule = ReadOwnRule(id);
        if (DeleteScript(Db(), id)) MarkStage(rule.event);
    }
}

bool CContentFilterGUI::RunPostedAction() {
    // Returning false tells the caller that the post was not handled here; the list view's one
    // posted action is the on/off switch.
    if (m_request.View() != "content_filter_list") return false;
    SetEnabled();
    return true;
}

void CContentFilterGUI::SetEnabled() {
    int64_t id = 0;
    bool enabled = false;
    m_request.GetInt64("id", id);
    m_request.GetBool("enabled", enabled);
    // Called for its checks alone. The stage need not be read from the result, since a row that
    // passes has event kDataStage.
    ReadOwnRule(id);
    if (WriteScriptIsEnabled(Db(), id, enabled)) MarkStage(kDataStage);
}

// ---- One rule ---------------------------------------------------------------------

void CContentFilterGUI::WriteForm() {
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    ScriptRecord record;
    if (id != 0) {
        record = ReadOwnRule(id);
    } else {
        // A new rule belongs to the page's domain, which the editor posts back.
        record.ownerId = m_domainId;
        // Mirrors the choice in Save: domain 0 means a global rule, any other number a rule of
        // that domain.
        record.scope = m_domainId ? ScriptScope::Domain : ScriptScope::Global;
    }
    CXmlDocument& doc = m_request.Document();
    WriteScriptXml(doc, record);
    // The editor rebuilds the conditions and the action from the parse tree.
    SieveBlock root;
    CSieveParser parser;
    parser.InitKeywords();
    parser.Parse(record.event, record.script, root);
    SieveBlockToXml(root, doc);
    WriteMenu({{"All", 1}});
}

// The result is a position inside doc, so it can be used only with this same document. 0 means not
// found, which is why the missing rule is tested that way.
int CContentFilterGUI::ReadRuleXml(CXmlDocument& doc) {
    std::string text;
    m_request.GetXmlString("RuleXML", text);
    if (!doc.SetDocument(text) || !doc.IsWellFormed()) EndWithText(kTextRuleNotWellFormed);
    const int rule = doc.FindElementAt(0, 0, "rule");
    if (!rule) EndWithText(kTextRuleMissing);
    return rule;
}

void CContentFilterGUI::CheckScriptParses(const ScriptRecord& record) {
    SieveBlock root;
    CSieveParser parser;
    parser.InitKeywords();
    // The parser returns 0 for success; otherwise its error text, line and column go into the
    // exception with the rule's name.
    if (parser.Parse(kDataStage, record.script, root) == 0) return;
    CStr message = parser.ErrorText();
    throw CExceptObj(&message, record.name.c_str(), kContentFilterPageSource, __LINE__, false, parser.Line(), parser.Column());
}

void CContentFilterGUI::Save() {
    CXmlDocument doc;
    const int rule = ReadRuleXml(doc);
    const ContentFilterRuleHead head = ReadRuleHead(doc, rule);
    // The rule's domain is checked as stored: 0 needs a global administrator.
    RequireDomainAccess(head.domain);
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    // Together with the domain check above, this covers both ends of a move: the caller must
    // administer the rule's stored owner and the domain posted for it. An id of 0 makes a new rule
    // and has no stored row to check.
    if (id != 0) ReadOwnRule(id);
    // Must run before the script is built, because BuildContentFilterScript does not report an
    // unknown item or action and would just leave that part out.
    if (const ContentFilterFault fault = FindRuleFault(doc, rule); fault.textId) EndWithText(fault.textId, fault.value);

    ScriptRecord record;
    record.id = id;
    record.ownerId = head.domain;
    record.scope = head.domain != 0 ? ScriptScope::Domain : ScriptScope::Global;
    record.editor = 0;
    record.reason = MessageReason::ContentFilter;
    record.event = kDataStage;
    // The rule manager runs rows enabled exactly 1.
    record.enabled = head.enabled != 0 ? 1 : 0;
    record.name = head.name;
    record.script = BuildContentFilterScript(doc, rule, head.logic);
    CheckScriptParses(record);
    CSmtpDB& db = Db();
    // The ordinal step has to succeed before the row is written; a failure of either one gives the
    // same text and leaves the stage unmarked.
    if (!GetMaxScriptOrdinalBelow(db, record) || !WriteScript(db, record)) EndWithText(kTextSaveFailed);
    MarkStage(kDataStage);
}
