/*
 * Lets a global administrator view, parse and save one script of table filters. A request without
 * a post either fills the form from a stored record or runs the stored text through the sieve
 * parser and returns its tree. A post goes the other way: the fields are gathered into one record,
 * checked, brought to uniform line ends and parsed, and only then written. The saved script is
 * shown through the same form writer as a plain view, and its stage is marked last.
 */
#include "webpages/SieveEditorPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveTree.h"
#include "screening/sieve/SieveXml.h"
#include "webpages/RulePageSupport.h"

#include <new>

namespace {
constexpr int kTextBadStage = 3151;
constexpr int kTextBadScope = 3152;
constexpr int kSieveEditorPageTextNotSaved = 3153;
} // namespace

CXMLDataClass* CSieveEditor::CreateInstance(CISAPIData& request) { return new (std::nothrow) CSieveEditor(request); }

// Dropping each CR before adding one per LF makes a second pass change nothing: "a\r\nb\n" becomes
// "a\r\nb\r\n" and stays so. A CR without an LF is not taken as a line end, so "a\rb" becomes
// "ab".
std::string CSieveEditor::NormaliseLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

int CSieveEditor::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    if (m_request.IsPostXml()) {
        Save();
        return 0;
    }
    int64_t id = 0;
    // script_id wins when both parameters are given. Here 0 is a valid value and gives the form of
    // an empty record, while script_xml needs the id of a stored script.
    if (m_request.GetInt64("script_id", id, true)) {
        WriteForm(id);
    } else if (m_request.GetInt64("script_xml", id, true) && id != 0) {
        WriteParsed(id);
    }
    return 0;
}

void CSieveEditor::WriteForm(int64_t id) {
    ScriptRecord record;
    if (id != 0) ReadScript(Db(), record, id);
    rulepages::WriteScriptElement(m_request.Document(), record,
                                  record.scope == ScriptScope::Domain ? record.ownerId : 0, true,
                                  record.scope == ScriptScope::User ? record.ownerId : 0);
}

void CSieveEditor::WriteParsed(int64_t id) {
    ScriptRecord record;
    record.id = 0;
    // The id starts at 0 and is compared after the read, so a record that was not filled in for
    // this id is never parsed.
    if (!ReadScript(Db(), record, id) || record.id != id) return;
    // The tree as the parser left it, also after a fault.
    SieveBlock root;
    CSieveParser parser;
    parser.InitKeywords();
    parser.Parse(record.event, record.script, root);
    SieveBlockToXml(root, m_request.Document());
}

void CSieveEditor::Save() {
    ScriptRecord record;
    m_request.GetXmlInt64("script_id", record.id, true);
    int16_t scope = StoredNumber(record.scope);
    m_request.GetXmlShort("scope", scope, true);
    record.scope = FromStoredNumber<ScriptScope>(scope);
    // The scope has to be read first, because it decides which field names the owner.
    m_request.GetXmlInt64(record.scope == ScriptScope::User ? "user_id" : "domain_id", record.ownerId, true);
    m_request.GetXmlShort("event", record.event, true);
    m_request.GetXmlShort("ordinal", record.ordinal, true);
    m_request.GetXmlShort("enabled", record.enabled, true);
    m_request.GetXmlString("name", record.name, true);
    m_request.GetXmlString("script", record.script, true);
    record.editor = 0;
    // The rule manager runs rows enabled exactly 1.
    record.enabled = record.enabled != 0 ? 1 : 0;
    // A stage or scope the rule manager does not know is refused before
    // the parser or the table sees it.
    if (record.event < 1 || record.event > 6) rulepages::EndWithText(*this, kTextBadStage);
    if (record.scope < ScriptScope::Global || record.scope > ScriptScope::User)
        rulepages::EndWithText(*this, kTextBadScope);
    if (record.scope == ScriptScope::Global) record.ownerId = 0;

    // Done before the parse, so that the text the parser accepts is exactly the text that is
    // stored.
    record.script = NormaliseLineEnds(record.script);
    rulepages::RequireParses(record.event, record);

    record.reason = MessageReason::SieveEditor;
    CSmtpDB& db = Db();
    // The editor keeps the script when the table refuses it.
    if (!GetMaxScriptOrdinalBelow(db, record) || !WriteScript(db, record))
        rulepages::EndWithText(*this, kSieveEditorPageTextNotSaved, db.LastError());
    // Reads the row again by its id, so the reply shows what the table holds and not the posted
    // fields.
    WriteForm(record.id);
    rulepages::MarkStage(m_request, record.event);
}
