#pragma once
// What the list, IP shield, Sieve editor, rules list and disclaimer pages
// share: telling the rule manager what changed, the script element they
// show, and the parser's verdict on a script for its stage.
#include "database/connection/ListType.h"

#include <cstdint>
#include <string>

class CISAPIData;
class CSmtpDB;
class CXMLDataClass;
class CXmlDocument;
struct ScriptRecord;

namespace rulepages {

// The request's database; without one the request ends with text 1149.
CSmtpDB& Database(const CXMLDataClass& page, CISAPIData& request);
// Ends the request with the text in the caller's language, its "%s"
// filled by hand with value.
[[noreturn]] void EndWithText(const CXMLDataClass& page, int textId, const std::string& value = {});

// The stage's rules are compiled again before their next use.
void MarkStage(CISAPIData& request, int stage);
void MarkAllStages(CISAPIData& request);
// The cached list is read again before its next use.
void MarkList(CISAPIData& request, ListType listType, int64_t ownerId);

// "Script" with the attributes id, domainid, [userid,] scope, editor,
// reason, enabled ("1"/"0"), event and ordinal, and the children Name and
// Script; userid only when withUser is set.
void WriteScriptElement(CXmlDocument& doc, const ScriptRecord& record, int64_t domainId, bool withUser,
                        int64_t userId = 0);

// Ends the request with the parser's text, the script's name, its line and
// column when the script does not parse at the stage.
void RequireParses(int stage, const ScriptRecord& record);

} // namespace rulepages
