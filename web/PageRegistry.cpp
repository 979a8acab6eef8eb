/*
 * Finds the descriptor of the page a request asks for; registration and lookup both reduce names
 * through PageKey, so they must keep sharing it.
 */
#include "web/PageRegistry.h"

#include "web/URLDecoder.h"

#include <cctype>

void PageDescriptor::SetFileDownload(const std::string& path, const std::string& name) {
    kind = kPageFile;
    templateName = path;
    downloadName = name;
    contentType = "application/octet-stream";
}

void PageDescriptor::SetConfigDownload(const std::string& path) {
    kind = kPageTempFile;
    templateName = path;
    downloadName = "qm_config.xml";
    contentType = "application/octet-stream";
}

PageRegistry& GetPageRegistry() {
    static PageRegistry registry;
    return registry;
}

// "/report.v2.htm" becomes "REPORT", while "/" or ".htm" ends up as "LOGIN". Names alike in their
// first 31 characters share one entry, where the later registration replaces the earlier.
std::string PageKey(const std::string& view) {
    std::string key = view;
    if (!key.empty() && key[0] == '/') key.erase(0, 1);
    if (const size_t dot = key.find('.'); dot != std::string::npos) key.resize(dot);
    if (key.empty()) key = "login";
    if (key.size() > 31) key.resize(31);
    for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

void RegisterPage(PageRegistry& registry, const std::string& name, const PageDescriptor& page) {
    registry[PageKey(name)] = page;
}

void FindPage(const PageRegistry& registry, CISAPIData& request, PageDescriptor& out) {
    out = PageDescriptor();
    if (auto found = registry.find(PageKey(request.View())); found != registry.end()) out = found->second;
    // Changes only this request's copy. Posted XML turns a known page into kPageXml unless DoXSLT
    // is read successfully as true; an unknown page stays kPageNone.
    if (request.IsPostXml() && out.kind != kPageNone) {
        bool doXslt = false;
        if (!request.GetBool("DoXSLT", doXslt, true) || !doXslt) out.kind = kPageXml;
    }
}
