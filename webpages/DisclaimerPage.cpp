/*
 * Lists, edits, enables and deletes disclaimers. Each one spans three records: the disclaimer row,
 * a rule holding its directions, and a script that the rule points to through filterid.
 * HandleRequest settles the domain and calls Dispatch, and the base class's hooks are filled in
 * here. Actions on an existing disclaimer check the right to the domain stored in its row, not the
 * one the request names. Save writes the three records one after another and keeps their former
 * state, so that UndoSave can put it back when a later write fails; script changes are followed by
 * marking the RCPT stage.
 */
#include "webpages/DisclaimerPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Disclaimers.h"
#include "database/directory/Domains.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/DisclaimerScript.h"
#include "webpages/DomainChoice.h"
#include "webpages/RulePageSupport.h"

#include <new>
#include <string>
#include <vector>

namespace {
constexpr const char* kDisclaimerPageSource = "DisclaimerPage.cpp";
constexpr int kDisclaimerPageTextNotFound = 1747;
constexpr int kTextNotSaved = 1748;
constexpr int kTextNoDirection = 3154;
} // namespace

CXMLDataClass* CDisclaimerGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CDisclaimerGUI(request);
}

int CDisclaimerGUI::HandleRequest(PageDescriptor&) {
    // A domain administrator's first domain unless the request names one;
    // 0 (the global disclaimers) for everyone else.
    m_domainId = ChooseAdministeredDomain(*this, m_request);
    Dispatch();
    return 0;
}

DisclaimerRecord CDisclaimerGUI::ReadOwnDisclaimer(int64_t id) {
    DisclaimerRecord record;
    // An id of 0 ends like a missing row. The access check has to come after the read, since the
    // row tells which domain it belongs to.
    if (id == 0 || !ReadDisclaimer(record, Db(), id)) EndNotFound(id);
    RequireDomainAccess(record.domainid);
    return record;
}

void CDisclaimerGUI::EndNotFound(int64_t id) const {
    std::string text = GetLanguageText(kDisclaimerPageTextNotFound);
    // The placeholder is replaced as plain text, its 4 characters by the decimal id; the language
    // text is never used as a format string.
    if (const auto at = text.find("%lld"); at != std::string::npos) text.replace(at, 4, std::to_string(id));
    throw CExceptObj(CStr(text), kDisclaimerPageSource, __LINE__);
}

// ---- The list ---------------------------------------------------------------------

void CDisclaimerGUI::RunListAction() {
    if (ActionIs("Delete")) {
        // A GET that deletes: only with the session's token.
        RequireToken();
        DeleteSelected();
    }
}

void CDisclaimerGUI::WriteList() {
    CSmtpDB& db = Db();
    std::vector<DisclaimerRecord> rows;
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        // Each call starts from empty rows and a zero total, so a repeated call replaces the
        // earlier window instead of adding to it.
        rows.clear();
        total = 0;
        ReadDisclaimersPage(db, total, count, skip, rows, m_domainId);
    });
    CXmlDocument& doc = m_request.Document();
    std::string domainName = "Global";
    // Looked up once for the whole list, because the rows are read for this one domain.
    if (m_domainId != 0) ::GetDomainName(db, m_domainId, domainName);
    for (const DisclaimerRecord& row : rows) {
        WriteDisclaimerXml(doc, row);
        doc.EnterElement();
        doc.AddElement("domainname", domainName);
        doc.LeaveElement();
        DisclaimerRuleRecord rule;
        DisclaimerDirections directions;
        // A disclaimer without a rule is still listed, with the default directions.
        if (ReadDisclaimerRules(rule, db, row.id)) directions = {rule.inbound, rule.outbound, rule.internal};
        WriteDisclaimerDirectionAttribs(doc, directions);
    }
    AddPagingInfo();
}

void CDisclaimerGUI::DeleteSelected() {
    CSmtpDB& db = Db();
    for (const int64_t id : ReadSelected()) {
        DisclaimerRecord record;
        // Ids of 0 and rows already gone are passed over, so a stale selection does not stop the
        // remaining deletions.
        if (id == 0 || !ReadDisclaimer(record, db, id)) continue;
        RequireDomainAccess(record.domainid);
        DisclaimerRuleRecord rule;
        // The script can be found only through the rule's filterid, so it is looked up and deleted
        // before the disclaimer goes.
        if (ReadDisclaimerRules(rule, db, id)) DeleteScript(db, rule.filterid);
        RemoveItem(db, "disclaimers", id);
        rulepages::MarkStage(m_request, kRcptStage);
    }
}

bool CDisclaimerGUI::RunPostedAction() {
    if (!ActionIs("Enable")) return false;
    SetEnabled();
    return true;
}

void CDisclaimerGUI::SetEnabled() {
    int64_t id = 0;
    bool enabled = false;
    m_request.GetInt64("id", id);
    m_request.GetBool("enabled", enabled);
    if (id == 0) return;
    // Called for its checks alone: an unknown id ends the request, and the caller's right to the
    // stored domain is tested before anything changes.
    ReadOwnDisclaimer(id);
    CSmtpDB& db = Db();
    if (!WritDisclaimerIsEnabled(db, id, enabled)) return;
    DisclaimerRuleRecord rule;
    // The script carries its own enabled flag, which has to follow the disclaimer's. If the row
    // could not be written, the return above leaves both as they were.
    if (ReadDisclaimerRules(rule, db, id)) WriteScriptIsEnabled(db, rule.filterid, enabled);
    rulepages::MarkStage(m_request, kRcptStage);
}

// ---- One disclaimer ---------------------------------------------------------------

void CDisclaimerGUI::WriteForm() {
    int64_t id = 0;
    // The id is sought in the request parameters, then in the form id, and in the XML body only
    // for a posted XML. If none supplies one it stays 0, which means a new disclaimer.
    if (!m_request.GetInt64("id", id, true) && !m_request.GetFormId(id) && m_request.IsPostXml())
        m_request.GetXmlInt64("id", id, true);
    DisclaimerRecord record;
    DisclaimerRuleRecord rule;
    if (id != 0) {
        record = ReadOwnDisclaimer(id);
        // An existing disclaimer without its rule cannot be shown and ends with the same text as a
        // missing one.
        if (!ReadDisclaimerRules(rule, Db(), id)) EndNotFound(id);
    } else {
        WriteMenu({{"All", 1}});
        record.domainid = m_domainId;
    }
    CXmlDocument& doc = m_request.Document();
    WriteDisclaimerXml(doc, record);
    WriteDisclaimerRuleXml(doc, rule);
}

void CDisclaimerGUI::Save() {
    CSmtpDB& db = Db();
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    const bool isNew = id == 0;
    DisclaimerRecord record;
    DisclaimerRuleRecord rule;
    ScriptRecord script;
    // Start values for a script that does not exist yet; a stored script found below replaces them
    // entirely.
    script.reason = MessageReason::Disclaimer;
    script.event = kRcptStage;
    if (!isNew) {
        record = ReadOwnDisclaimer(id);
        if (ReadDisclaimerRules(rule, db, id)) {
            ScriptRecord stored;
            // Set to 0 so that the comparison below holds only if the read really filled in the
            // script asked for. Otherwise script stays new, and the rule is later pointed at the
            // one written here.
            stored.id = 0;
            if (ReadScript(db, stored, rule.filterid) && stored.id == rule.filterid) script = stored;
        }
    }
    // Both copies must be taken before the form's values overwrite the records, as UndoSave
    // restores from them.
    const DisclaimerRecord previous = record;
    const ScriptRecord previousScript = script;

    int16_t disabled = 0;
    m_request.GetXmlInt64("Domain", record.domainid);
    m_request.GetXmlString("Name", record.name);
    m_request.GetXmlShort("Disabled", disabled);
    m_request.GetXmlShort("Type", record.type);
    m_request.GetXmlShort("EscapeHtml", record.escapehtml);
    m_request.GetXmlString("Template", record.templ);
    m_request.GetXmlShort("EnableIncoming", rule.inbound);
    m_request.GetXmlShort("EnableExternal", rule.outbound);
    m_request.GetXmlShort("EnableInternal", rule.internal);
    // The form sends the opposite of what is stored: Disabled 1 gives enabled 0, and Disabled 0
    // gives enabled 1.
    record.enabled = disabled != 0 ? 0 : 1;
    // The form may name another domain than the stored one checked above, so the right to the
    // target domain is tested too, before anything is written.
    RequireDomainAccess(record.domainid);
    // Without a direction the script's block would stand without a test
    // and add the disclaimer to every message.
    if (rule.inbound == 0 && rule.outbound == 0 && rule.internal == 0) EndWithText(kTextNoDirection);

    // Written first because the other two records depend on its id: the script uses it as its name
    // and the rule refers to it.
    if (!WriteDisclaimer(record, db, record.id)) EndWithText(kTextNotSaved);

    script.editor = 0;
    script.name = std::to_string(record.id);
    script.enabled = record.enabled;
    script.ownerId = record.domainid;
    script.scope = record.domainid != 0 ? ScriptScope::Domain : ScriptScope::Global;
    script.script = BuildDisclaimerScript(rule.inbound != 0, rule.outbound != 0, rule.internal != 0, script.name);
    // The script needs its ordinal before it is written. If either step fails, the last argument
    // false tells UndoSave that there is no script change to take back.
    if (!GetMaxScriptOrdinalBelow(db, script) || !WriteScript(db, script))
        UndoSave(isNew, previous, previousScript, record, script, false);
    // Marked before the rule is written, since the script has already changed by now.
    rulepages::MarkStage(m_request, script.event);

    rule.disclaimerid = record.id;
    rule.filterid = script.id;
    // The script is stored at this point, so a failure here has to undo it as well as the
    // disclaimer.
    if (!WriteDisclaimerRule(rule, db, rule.id)) UndoSave(isNew, previous, previousScript, record, script, true);
    WriteDisclaimerXml(m_request.Document(), record);
}

void CDisclaimerGUI::UndoSave(bool isNew, const DisclaimerRecord& previous, const ScriptRecord& previousScript,
                              const DisclaimerRecord& saved, const ScriptRecord& script, bool scriptWritten) {
    CSmtpDB& db = Db();
    // Not the same question as isNew: an existing disclaimer whose script was not found gets a new
    // one. A new script is deleted, while an existing one gets its former record written back
    // further down.
    const bool scriptIsNew = previousScript.id == 0;
    if (scriptWritten && scriptIsNew) DeleteScript(db, script.id);
    if (isNew) {
        RemoveItem(db, "disclaimers", saved.id);
    } else {
        // The stored disclaimer stays as it was before this save.
        DisclaimerRecord restore = previous;
        WriteDisclaimer(restore, db, previous.id);
        if (scriptWritten && !scriptIsNew) {
            ScriptRecord back = previousScript;
            WriteScript(db, back);
        }
    }
    // The script may just have been deleted or restored, so the mark set by Save does not cover
    // this last change.
    rulepages::MarkStage(m_request, kRcptStage);
    // Does not return, so Save never goes on to its next step after an undo.
    EndWithText(kTextNotSaved);
}
