#pragma once
// A page's XML rendered by its template as the web server renders it, with
// the caller's rights in its Access element, and read back as HTML.
#include "services/XSLTranslator.h"
#include "webpages/tests/HtmlPageReader.h"
#include "webpages/tests/PageCall.h"

#include <string>

namespace pagetest {

inline HtmlPage RenderPage(const std::string& style, std::string xml, const Caller& caller) {
    const std::string access = std::string("<Access><IsAdmin>") + (caller.admin ? "1" : "0") +
                               "</IsAdmin><IsGlobalAdmin>" + (caller.global ? "1" : "0") + "</IsGlobalAdmin><UserID>" +
                               std::to_string(caller.id) + "</UserID></Access>";
    const size_t end = xml.rfind("</root>");
    if (end != std::string::npos) xml.insert(end, access);
    std::string html;
    CXSLTranslator().Transform(std::string(QM_SOURCE_DIR) + "/Templates/" + style, "en", xml, html);
    return HtmlPage(html);
}

} // namespace pagetest
