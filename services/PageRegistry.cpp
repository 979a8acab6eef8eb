/*
 * Maps a requested view to its page descriptor, checks the caller's level and runs the page.
 * Registration and lookup cut and upper-case names the same way, so both sides agree on keys.
 * RunPage drives a request: find, check the level, make the page, handle. The descriptor is copied
 * out of the table, so a change made for one request stays out of it.
 */
#include "services/PageRegistry.h"

#include "foundation/text/ExceptObj.h"
#include "services/URLDecoder.h"
#include "services/XMLDataClass.h"

#include <cctype>
#include <memory>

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
// Names that agree in their first 31 characters share one row, and the last one registered wins.
// The cast matters because toupper is undefined for a negative char.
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
        // The kind is tested on out, so an unknown page that left it at kPageNone stays kPageNone.
        bool doXslt = false;
        if (!request.GetBool("DoXSLT", doXslt, true) || !doXslt) out.kind = kPageXml;
    }
}

bool CallerReachesLevel(const UserSession& caller, PageAccess access) {
    switch (access) {
        case kPageForAnyone:
            return true;
        case kPageForUser:
            return caller.userId != 0 || caller.isAdmin;
        case kPageForAdmin:
            return caller.isAdmin || caller.isGlobalAdmin;
        case kPageForGlobal:
            return caller.isGlobalAdmin;
    }
    // A value outside the enumerators reaches no level, so such a page is refused.
    return false;
}

namespace {
// A page refused by its level says which level it needs.
int LevelRefusalText(PageAccess access) {
    switch (access) {
        case kPageForUser:
            return 7653;
        case kPageForAdmin:
            return 7652;
        default:
            return 1141;
    }
}
} // namespace

void RunPage(const PageRegistry& registry, CISAPIData& request, PageDescriptor& page) {
    // For an unknown page the check below uses the access that page already had, kPageForAnyone by
    // default.
    FindPage(registry, request, page);
    if (!CallerReachesLevel(request.User(), page.access)) {
        const CStr text(RequestLanguageText(request, LevelRefusalText(page.access)));
        CExceptObj refused(&text, "", "PageRegistry.cpp", __LINE__, true, 0, 0);
        refused.status = 403;
        throw refused;
    }
    // Without a factory the filled descriptor is the whole result.
    if (!page.factory) return;
    std::unique_ptr<CXMLDataClass> object(page.factory(request));
    if (object) object->HandleRequest(page);
}
