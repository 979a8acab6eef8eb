/*
 * Tests the helpers that pages build on, with neither a server nor a database: access rights,
 * choice of domain, action texts, paging and the lookup of a page by its view. Most tests build a
 * Request, which decodes its query at once, and set a Page or CPagedList on the CISAPIData inside
 * it. Rights are steered through the user session in that object, and paging results are read back
 * from its XML document.
 */
#include <gtest/gtest.h>

#include "foundation/files/FileMap.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/XMLDataClass.h"

#include <string>
#include <vector>

namespace {

// A request context over a GET with the given query and cookies.
struct Request {
    // The fields are filled before Init, which decodes them. The body stays empty, as for any GET
    // here.
    explicit Request(const std::string& query, const std::string& cookie = "") {
        SetField(http.method, "GET");
        SetField(http.path, "/Quillmere.dll");
        SetField(http.queryString, query);
        SetField(http.cookie, cookie);
        data.Init(&response, &log, &body, &http, nullptr);
    }
    HttpRequest http;
    HttpResponse response;
    CSessionLog log;
    CFilemap body;
    CISAPIData data;
};

class Page : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    int HandleRequest(PageDescriptor&) override { return 0; }
};

// The list writes into the document owned by data, so the same data must be passed that the list
// was built on. The text is copied into the result before the temporary it came from ends.
std::string PagingXml(CPagedList& list, CISAPIData& data) {
    list.AddPagingInfo();
    return data.Document().GetDocumentText().c_str();
}

TEST(XMLDataClass, RightsWithoutTheDatabase) {
    Request r("view=x");
    Page page(r.data);
    // A reference into the request, so the changes made to it further down are what the page
    // checks next.
    UserSession& caller = r.data.User();
    // No log-on: every check fails.
    EXPECT_THROW(page.RequireGlobalAdmin(), CExceptObj);
    EXPECT_THROW(page.RequireAdmin(), CExceptObj);
    EXPECT_THROW(page.RequireDomainAccess(5), CExceptObj);
    EXPECT_FALSE(page.IsAdminOfDomain(5));
    // Called again because EXPECT_THROW does not hand over the exception, whose fields matter
    // here. That something is thrown at all is checked above.
    try {
        page.RequireAdmin();
    } catch (const CExceptObj& error) {
        EXPECT_TRUE(error.flag);
        EXPECT_EQ(error.line, 102);
    }
    // A domain administrator: no domain 0, and none without a readable list.
    caller.userId = 3;
    caller.isAdmin = true;
    EXPECT_NO_THROW(page.RequireAdmin());
    EXPECT_FALSE(page.IsAdminOfDomain(0));
    EXPECT_THROW(page.RequireDomainAccess(6), CExceptObj);
    // A user's own id passes whatever the domain: the caller is 3, so domain 99 does not matter.
    // Id 0 passes below too, while 4 is somebody else and fails.
    EXPECT_TRUE(page.CanAccessUser(3, 99));
    EXPECT_NO_THROW(page.RequireAccessToUser(3));
    EXPECT_NO_THROW(page.RequireAccessToUser(0));
    EXPECT_THROW(page.RequireAccessToUser(4), CExceptObj);
    EXPECT_THROW(page.RequireUserAccess(4, 6), CExceptObj);
    // A global administrator passes everything without a database.
    caller.isGlobalAdmin = true;
    EXPECT_NO_THROW(page.RequireGlobalAdmin());
    EXPECT_NO_THROW(page.RequireDomainAccess(6));
    EXPECT_NO_THROW(page.RequireUserAccess(4, 6));
    EXPECT_NO_THROW(page.RequireAccessToUser(4));
}

TEST(XMLDataClass, DomainChoiceFromTheHost) {
    // An exact match without regard to case comes before a parent domain, and the first of equals
    // wins, so mail.x.test gives 2 rather than 1 or 3. web.x.test falls back to its parent x.test,
    // but xx.test does not, as the match must begin after a dot. Everything else gives the
    // default, 9.
    const std::vector<std::pair<int64_t, std::string>> domains = {
        {1, "x.test"}, {2, "mail.x.test"}, {3, "MAIL.X.TEST"}};
    struct Case {
        const char* host;
        int64_t expected;
    };
    for (const Case& c : {Case{"mail.x.test", 2}, Case{"MAIL.x.TEST", 2}, Case{"web.x.test", 1},
                          Case{"mail.x.test:4000", 9}, Case{"other.test", 9}, Case{"", 9}, Case{"xx.test", 9}})
        EXPECT_EQ(CXMLDataClass::ChooseDomain(c.host, domains, 9), c.expected) << c.host;
}

TEST(XMLDataClass, ActionTexts) {
    Request r("view=x");
    Page page(r.data);
    struct Case {
        int quarantine, state, text;
    };
    // With 0 as the first number the state picks the text; the other rows keep the state at 1 and
    // vary the first number.
    for (const Case& c : {Case{0, 3, 52}, Case{0, 12, 49}, Case{2, 1, 66}, Case{3, 1, 67}, Case{4, 1, 67},
                          Case{6, 1, 56}, Case{1, 1, 55}, Case{7, 1, 55}})
        EXPECT_EQ(page.GetActionText(c.quarantine, c.state), page.GetLanguageText(c.text)) << c.quarantine;
}

TEST(PagedList, PagingTable) {
    struct Case {
        const char* query;
        int64_t items;
        int64_t current, count, displayed;
    };
    // A page holds 50 items: 120 make three pages, and the last shows 120 - 2 * 50 = 20. A page
    // past the end becomes the last and one below 1 becomes the first. No items still count as one
    // page, with nothing displayed.
    for (const Case& c :
         {Case{"view=l", 120, 1, 3, 50}, Case{"view=l&Page=3", 120, 3, 3, 20}, Case{"view=l&Page=2", 100, 2, 2, 50},
          Case{"view=l", 0, 1, 1, 0}, Case{"view=l&Page=9", 120, 3, 3, 20}, Case{"view=l&Page=0", 120, 1, 3, 50},
          Case{"view=l&Page=-4", 10, 1, 1, 10}}) {
        Request r(c.query);
        CPagedList list(r.data);
        list.SetTotal(c.items);
        const std::string xml = PagingXml(list, r.data);
        const std::string expected = "<Current>" + std::to_string(c.current) + "</Current>";
        EXPECT_NE(xml.find(expected), std::string::npos) << c.query << " " << xml;
        EXPECT_NE(xml.find("<Count>" + std::to_string(c.count) + "</Count>"), std::string::npos) << c.query;
        EXPECT_NE(xml.find("<Displayed>" + std::to_string(c.displayed) + "</Displayed>"), std::string::npos)
            << c.query << " " << xml;
    }
}

TEST(PagedList, SortingAndFilter) {
    struct Case {
        const char* query;
        const char* cookie;
        const char* sortCol;
        const char* sortAsc;
    };
    // The cookie named after the view counts only when the query says nothing about sorting:
    // SortAsc=1 alone sets 4,0 aside and takes column 7 from the constructor. A cookie without a
    // comma sorts upwards, and one named for another view is ignored.
    for (const Case& c :
         {Case{"view=message_log", "message_log=4,0", "4", "0"},
          Case{"view=message_log&SortAsc=1", "message_log=4,0", "7", "1"},
          Case{"view=message_log&SortCol=2", "message_log=4,0", "2", "0"},
          Case{"view=message_log", "message_log=5", "5", "1"}, Case{"view=message_log", "other=4,0", "7", "0"}}) {
        Request r(c.query, c.cookie);
        CPagedList list(r.data, 7, false);
        list.SetTotal(10);
        const std::string xml = PagingXml(list, r.data);
        EXPECT_NE(xml.find(std::string("<SortCol>") + c.sortCol + "</SortCol>"), std::string::npos)
            << c.query << " " << c.cookie << " " << xml;
        EXPECT_NE(xml.find(std::string("<SortAsc>") + c.sortAsc + "</SortAsc>"), std::string::npos)
            << c.query << " " << c.cookie << " " << xml;
    }
    // The filter is decoded to a<b on the way in and escaped again in the document. The
    // constructor alone writes it; AddPagingInfo is not called here.
    Request r("view=l&Filter=a%3Cb&FilterMatch=0&FilterCol=3");
    CPagedList list(r.data);
    EXPECT_TRUE(list.m_filterActive);
    EXPECT_FALSE(list.m_filterMatch);
    EXPECT_EQ(list.m_filterColumn, 3);
    EXPECT_NE(std::string(r.data.Document().GetDocumentText().c_str()).find("<Filter>a&lt;b</Filter>"),
              std::string::npos);
}

TEST(PageRegistry, KeysAndRawXml) {
    struct Case {
        const char* view;
        const char* key;
    };
    // An empty view means the log-on page. Otherwise a leading slash and the extension go, the
    // rest is put in upper case, and at most 31 characters stay: the 26 letters and 01234.
    for (const Case& c : {Case{"", "LOGIN"}, Case{"/users.htm", "USERS"}, Case{"Users", "USERS"},
                          Case{"abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}})
        EXPECT_EQ(PageKey(c.view), c.key) << c.view;
    PageRegistry registry;
    PageDescriptor page;
    page.kind = kPageXslt;
    page.templateName = "users.xsl";
    RegisterPage(registry, "users", page);
    for (const auto& [query, kind] : std::vector<std::pair<std::string, int>>{
             {"view=users", kPageXslt}, {"view=USERS", kPageXslt}, {"view=nothing", kPageNone}}) {
        Request r(query);
        // A fresh descriptor for each query, so an unknown view cannot show the page found in the
        // round before.
        PageDescriptor found;
        FindPage(registry, r.data, found);
        EXPECT_EQ(found.kind, kind) << query;
    }
}

} // namespace
