#pragma once
// Small pieces of page XML that several pages write.
#include "foundation/config/LanguageStrings.h"
#include "services/URLDecoder.h"

#include <string>

struct Services;

// The fixed links as a "URLs" element after the cursor's element, the
// cursor left on it.
void AddUrlsElement(CXmlDocument& doc);

// One "Language" element (name and code) after the cursor's element for
// each of the languages.
void AddLanguageElements(CXmlDocument& doc, const CLanguageStrings::LanguageList& languages);
// The same for the languages a page lists.
void AddLanguageElements(CXmlDocument& doc, const Services* services);
// The languages a page lists, and the only ones a language field takes:
// the program's texts, else the process-wide ones.
CLanguageStrings::LanguageList ListedLanguages(const Services* services);

// The UserRights section of the caller's domain, global rows filling the gaps.
void WriteCallerRights(CISAPIData& request);

// Ends the request with a refusal of that form field: the text, its "%s"
// filled with the field's name.
[[noreturn]] void RefuseFormField(std::string text, const char* field, const char* source, int line);
