#pragma once
// CXSLTranslator: renders a page's XML into HTML with an XSL stylesheet of
// the Templates folder, in the caller's language. Phrases between "[$" and
// "$]" are translated in the stylesheet before it is parsed and again in the
// output, so that markers arriving with the data are translated too. The
// stylesheet is parsed from memory with its own path as base URI, so that
// imports resolve and no copy is ever written beside it. Transforms run
// under security preferences that forbid file writes, new folders and the
// network. Every failure is thrown as a CExceptObj; those of the stylesheet
// as a CTemplateError.
#include "foundation/text/ExceptObj.h"

#include <string>

// A template that cannot be read, compiled or applied: the installation's
// fault, not the request's. Its message names the template by its name
// under the Templates folder, never by the machine's path.
class CTemplateError : public CExceptObj {
public:
    using CExceptObj::CExceptObj;
};

class CXSLTranslator {
public:
    CXSLTranslator();

    // Writes UTF-8 text into out.
    void Transform(const std::string& stylesheetPath, const std::string& language, const std::string& xmlText,
                   std::string& out);

    // The page XML as it is given to the parser: control bytes other than
    // tab, line feed and carriage return become '?', invalid UTF-8 U+FFFD.
    static std::string CleanXmlText(const std::string& text);
    // Every "[$phrase$]" rewritten for the language; translations other than
    // the English phrase itself are inserted escaped for XML and HTML.
    static void TranslateMarkers(std::string& text, const std::string& language);
    // The stylesheet as messages name it: its path under the Templates
    // folder, or its file name when it lies elsewhere.
    static std::string TemplateName(const std::string& stylesheetPath);
};
