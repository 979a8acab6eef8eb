#pragma once
// The page table: upper-cased page names mapped to their descriptors. The
// program's table (Services) is filled when the listener starts and read
// without a lock while it runs.
#include <map>
#include <string>

class CISAPIData;
class CXMLDataClass;

enum PageKind : int {
    kPageNone = 0,
    kPageXslt = 1,
    kPageRedirect = 2,
    kPageFile = 3,
    kPageTempFile = 4,
    kPageHeaderOnly = 5,
    kPageXml = 6,
    kPageAttachment = 7,
    kPageXmlRpc = 8,
};

using PageFactory = CXMLDataClass* (*)(CISAPIData& request);

struct PageDescriptor {
    int kind = kPageNone;
    // XSL file (1), redirect target (2), file path (3, 4) or body text (7).
    std::string templateName;
    std::string downloadName;
    PageFactory factory = nullptr;
    std::string contentType;
    bool rememberPage = false;

    void SetFileDownload(const std::string& path, const std::string& name);
    void SetConfigDownload(const std::string& path);
};

using PageRegistry = std::map<std::string, PageDescriptor>;

// Adds or replaces one page; the key is the name upper-cased, at most 31
// characters.
void RegisterPage(PageRegistry& registry, const std::string& name, const PageDescriptor& page);
// The key: the view without one leading '/', up to the first '.',
// upper-cased, at most 31 characters; an empty view is "login", "/" alone
// is an empty key that names no page.
std::string PageKey(const std::string& view);
// An unknown page leaves the caller's descriptor as it was. A POSTXML
// request without DoXSLT gets raw XML.
void FindPage(const PageRegistry& registry, CISAPIData& request, PageDescriptor& out);

// Fills the program's page table; the listener calls it at each start.
using PageTableFiller = void (*)(PageRegistry& registry);
