/*
 * Helpers for pages that edit rules and lists: they pass change notices to the rule manager, write
 * a script record as XML and end a request by throwing CExceptObj with a text for the caller.
 * Without a rule manager the notices do nothing, while a missing database or a script that fails
 * to parse ends the request.
 */
#include "webpages/RulePageSupport.h"

#include "database/connection/DbUtilities.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveTree.h"
#include "services/Services.h"
#include "services/URLDecoder.h"
#include "services/XMLDataClass.h"

#include <string>

namespace rulepages {
namespace {
constexpr const char* kRulePageSupportSource = "RulePageSupport.cpp";

CRulesMgr* Rules(CISAPIData& request) {
    const Services* services = request.ProgramServices();
    return services ? services->rules : nullptr;
}
} // namespace

CSmtpDB& Database(const CXMLDataClass& page, CISAPIData& request) {
    CSmtpDB* db = request.Database();
    if (!db) EndWithText(page, 1149);
    // Never reached with a null pointer, since EndWithText does not return.
    return *db;
}

void EndWithText(const CXMLDataClass& page, int textId, const std::string& value) {
    std::string text = page.GetLanguageText(textId);
    // Installed texts are filled by hand, never used as a format.
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    throw CExceptObj(CStr(text), kRulePageSupportSource, __LINE__);
}

void MarkStage(CISAPIData& request, int stage) {
    if (CRulesMgr* rules = Rules(request)) rules->MarkStageDirty(stage);
}

void MarkAllStages(CISAPIData& request) {
    if (CRulesMgr* rules = Rules(request)) rules->MarkAllStagesDirty();
}

void MarkList(CISAPIData& request, ListType listType, int64_t ownerId) {
    if (CRulesMgr* rules = Rules(request)) rules->MarkEntryDirty(listType, ownerId);
}

// The domain and user ids come from the caller, not from the record.
void WriteScriptElement(CXmlDocument& doc, const ScriptRecord& record, int64_t domainId, bool withUser,
                        int64_t userId) {
    doc.AddElement("Script");
    doc.SetAttributeInt64("id", record.id);
    doc.SetAttributeInt64("domainid", domainId);
    if (withUser) doc.SetAttributeInt64("userid", userId);
    doc.SetAttributeInt("scope", StoredNumber(record.scope));
    doc.SetAttributeInt("editor", record.editor);
    doc.SetAttributeInt("reason", StoredNumber(record.reason));
    doc.SetAttribute("enabled", record.enabled != 0 ? "1" : "0");
    doc.SetAttributeInt("event", record.event);
    doc.SetAttributeInt("ordinal", record.ordinal);
    // Attributes must be set before this, while the outer Script is current. The inner Script
    // holding the source then becomes its child, and leaving afterwards lets the next record
    // follow as a sibling.
    doc.EnterElement();
    doc.AddElement("Name", record.name);
    doc.AddElement("Script", record.script);
    doc.LeaveElement();
}

// The parsed tree is thrown away; only the verdict counts, and 0 means success. The stage is
// passed along because the same script can be judged differently at another one.
void RequireParses(int stage, const ScriptRecord& record) {
    SieveBlock root;
    CSieveParser parser;
    parser.InitKeywords();
    if (parser.Parse(stage, record.script, root) == 0) return;
    CStr message = parser.ErrorText();
    throw CExceptObj(&message, record.name.c_str(), kRulePageSupportSource, __LINE__, false, parser.Line(), parser.Column());
}

} // namespace rulepages
