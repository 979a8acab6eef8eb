#pragma once
// The page table: upper-cased page names mapped to their descriptors. The
// program's table (Services) is filled when the listener starts and read
// without a lock while it runs.
#include <cstdint>
#include <map>
#include <string>

class CISAPIData;
class CXMLDataClass;
struct UserSession;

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

// Who a page is for. The controller refuses a caller below the page's level
// before the page is made; the page still checks the caller's rights to
// what the request names.
enum PageAccess : uint8_t {
    kPageForAnyone, // answered without a log-on
    kPageForUser,   // every logged-on user, for what is his
    kPageForAdmin,  // administrators of a domain and global administrators
    kPageForGlobal, // global administrators only
};

struct PageDescriptor {
    int kind = kPageNone;
    // XSL file (1), redirect target (2), file path (3, 4) or body text (7).
    std::string templateName;
    std::string downloadName;
    PageFactory factory = nullptr;
    std::string contentType;
    bool rememberPage = false;
    PageAccess access = kPageForAnyone;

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

// Whether the caller's session reaches that level.
bool CallerReachesLevel(const UserSession& caller, PageAccess access);

// Finds the request's page and runs its page class on it. A caller below the
// page's level gets the text of that level (7653 a user's, 7652 an
// administrator's, 1141 a global administrator's), answered as 403, before
// the page is made.
void RunPage(const PageRegistry& registry, CISAPIData& request, PageDescriptor& page);

// Fills the program's page table; the listener calls it at each start.
using PageTableFiller = void (*)(PageRegistry& registry);
