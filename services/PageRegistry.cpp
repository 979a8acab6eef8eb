#include "services/PageRegistry.h"

#include "services/URLDecoder.h"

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

namespace {
std::string UpperCut31(std::string key) {
    if (key.size() > 31) key.resize(31);
    for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}
} // namespace

std::string PageKey(const std::string& view) {
    if (view.empty()) return "LOGIN";
    std::string key = view;
    if (key[0] == '/') key.erase(0, 1);
    if (const size_t dot = key.find('.'); dot != std::string::npos) key.resize(dot);
    return UpperCut31(key);
}

void RegisterPage(PageRegistry& registry, const std::string& name, const PageDescriptor& page) {
    registry[UpperCut31(name)] = page;
}

void FindPage(const PageRegistry& registry, CISAPIData& request, PageDescriptor& out) {
    if (auto found = registry.find(PageKey(request.View())); found != registry.end()) out = found->second;
    if (request.IsPostXml() && out.kind != kPageNone) {
        bool doXslt = false;
        if (!request.GetBool("DoXSLT", doXslt, true) || !doXslt) out.kind = kPageXml;
    }
}

namespace {} // namespace
