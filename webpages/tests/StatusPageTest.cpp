// The main frame's right pane and the status pages' data: the update
// decision, the gauge document and what each caller is shown.
#include "foundation/text/ExceptObj.h"
#include "services/HttpStatus.h"
#include "services/PageRegistry.h"
#include "services/tests/TestRequest.h"
#include "webpages/MainFrame.h"
#include "webpages/StatusPage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using webtest::TestRequest;

// The markup is read from the request's own document, so the page passed in must have been built
// on that same r.data. A nonzero result is reported but does not stop the test, and the text is
// returned anyway for the checks that follow.
std::string PageXml(CXMLDataClass& page, TestRequest& r, PageDescriptor& descriptor) {
    EXPECT_EQ(page.HandleRequest(descriptor), 0);
    return r.data.Document().GetDocumentText().c_str();
}

TEST(MainFrame, RightPane) {
    struct Case {
        // The name of the view is compared in its exact letters: "main" fills the pane, while
        // "Main" and "main.xsl" add neither the pane nor the settings.
        std::string query;
        std::string lastPage;
        std::string pane; // empty: no rightpane element
    };
    // In the query a dollar sign stands in for the target's own separators. The first becomes a
    // question mark and the later ones ampersands, which the XML text then shows escaped:
    // user_list$page=2$sort=1 ends as user_list?page=2&amp;sort=1. A missing or empty rightpane
    // falls back to the remembered last page.
    for (const Case& c : {
             Case{"view=main&rightpane=user_list$page=2$sort=1", "", "user_list?page=2&amp;sort=1"},
             Case{"view=main&rightpane=reports", "", "reports"},
             Case{"view=main", "Quillmere.dll?view=quarantine", "Quillmere.dll?view=quarantine"},
             Case{"view=main&rightpane=", "Quillmere.dll?view=quarantine", "Quillmere.dll?view=quarantine"},
             Case{"view=Main&rightpane=reports", "x", ""},
             Case{"view=main.xsl&rightpane=reports", "x", ""},
         }) {
        TestRequest r("GET", c.query);
        // The last page has to be set before the handler runs. The rows that expect no pane set it
        // to "x", so that a wrongly taken fallback would show up as an element.
        r.data.Browser().lastPage = c.lastPage;
        CMainFrame page(r.data);
        PageDescriptor descriptor;
        const std::string xml = PageXml(page, r, descriptor);
        if (c.pane.empty()) {
            EXPECT_EQ(xml.find("rightpane"), std::string::npos) << xml;
            EXPECT_EQ(xml.find("UserRights"), std::string::npos) << xml;
            continue;
        }
        EXPECT_NE(xml.find("<rightpane>" + c.pane + "</rightpane>"), std::string::npos) << c.query << " " << xml;
        EXPECT_NE(xml.find("<Settings type=\"UserRights\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("<UseOutbreakProtection>0</UseOutbreakProtection>"), std::string::npos) << xml;
    }
    // The decoder called directly returns plain ampersands, since the escaping comes only with the
    // XML text. A target without a dollar sign comes back as it was.
    EXPECT_EQ(DecodeRightPane("a$b$c$d"), "a?b&c&d");
    EXPECT_EQ(DecodeRightPane("plain"), "plain");
}

TEST(StatusPage, UpdateAvailable) {
    struct Case {
        bool check;
        const char* newest;
        const char* newestAddOn;
        const char* installedAddOn; // empty: the plug-in file is missing
        bool available;
    };
    // The program's own version is not a parameter, so the first rows hold only while it is at
    // least 1.0.0 and below 1.0.1. "1.1" counts as newer although it has fewer parts, an empty
    // newest version offers nothing, and a missing plug-in file with a known newest add-on counts
    // as an update. With the check switched off even 9.0 is not offered.
    for (const Case& c : {
             Case{true, "1.0.1", "", "", true},
             Case{true, "1.0.0", "", "", false},
             Case{true, "", "", "", false},
             Case{true, "0.9.9", "", "", false},
             Case{true, "1.1", "", "", true},
             Case{false, "1.0.1", "9.0", "", false},
             Case{true, "1.0.0", "2.0.1", "", true},
             Case{true, "1.0.0", "2.0.1", "2.0.1", false},
             Case{true, "1.0.0", "2.0.2", "2.0.1", true},
         }) {
        EXPECT_EQ(IsUpdateAvailable(c.check, c.newest, c.newestAddOn, c.installedAddOn), c.available)
            << c.check << " " << c.newest << " " << c.newestAddOn << " " << c.installedAddOn;
    }
}

TEST(StatusPage, GaugeReplacesTheRootElement) {
    CXmlDocument doc;
    doc.SetDocument("<root><Something/></root>");
    // The old root and its child must be gone afterwards. The colour limits are three quarters and
    // nine tenths of the upper limit, rounded down: 2147483647 gives 1610612735 and 1932735282.
    WriteUserGauge(doc, 42);
    std::string text = doc.GetDocumentText().c_str();
    // Line breaks are dropped so that the comparison depends on the elements and not on how the
    // writer lays them out.
    std::erase(text, '\r');
    std::erase(text, '\n');
    EXPECT_EQ(text,
              "<chart upperLimit=\"2147483647\"><colorRange>"
              "<color minValue=\"0\" maxValue=\"1610612735\"/>"
              "<color minValue=\"1610612735\" maxValue=\"1932735282\"/>"
              "<color minValue=\"1932735282\" maxValue=\"2147483647\"/>"
              "</colorRange><value>42</value></chart>");
}

TEST(StatusPage, WhatEachCallerIsShown) {
    struct Case {
        const char* name;
        std::string query;
        bool global;
        bool counts;
        int kind;
    };
    // Counts go to a global administrator on the dashboard and the account page. The value
    // UserGraph is matched in its exact letters: "usergraph" is no gauge request and brings the
    // full dashboard.
    for (const Case& c : {
             Case{"global dashboard", "view=dashboard", true, true, kPageXslt},
             Case{"global account", "view=myaccount", true, true, kPageXslt},
             Case{"user dashboard", "view=dashboard", false, false, kPageXslt},
             // Not the caller's to start: no token asked for, nothing shown.
             Case{"user start", "view=dashboard&StartSMTPServer=1", false, false, kPageXslt},
             Case{"about", "view=ABOUT", true, false, kPageXslt},
             Case{"gauge", "view=dashboard&Type=UserGraph", true, false, kPageXml},
             Case{"gauge in other letters", "view=dashboard&Type=usergraph", true, true, kPageXslt},
         }) {
        SCOPED_TRACE(c.name);
        TestRequest r("GET", c.query);
        r.data.User().isAdmin = r.data.User().isGlobalAdmin = c.global;
        CStatusPage page(r.data);
        PageDescriptor descriptor;
        // Starting from the XSLT kind makes both outcomes visible: the gauge has to change it to
        // XML, and the other pages have to leave it alone.
        descriptor.kind = kPageXslt;
        const std::string xml = PageXml(page, r, descriptor);
        EXPECT_EQ(descriptor.kind, c.kind);
        EXPECT_EQ(xml.find("<DomainCount>") != std::string::npos, c.counts) << xml;
        EXPECT_EQ(xml.find("<SMTPServiceIsRunning>") != std::string::npos, c.counts) << xml;
        EXPECT_EQ(xml.find("<UpdateAvailable>") != std::string::npos, c.counts) << xml;
        // Searching backwards from position 0 can match only at the very start, so this asks that
        // the gauge be the whole document's root with nothing before it.
        if (c.kind == kPageXml) {
            EXPECT_EQ(xml.rfind("<chart", 0), 0u) << xml;
        }
    }
}

TEST(StatusPage, ServerControlsNeedTheToken) {
    // The mere presence of the parameter is a request to act, since an empty StopSMTPServer is
    // refused too. A wrong token is refused like a missing one.
    for (const char* query : {"view=dashboard&StartSMTPServer=1", "view=dashboard&StopSMTPServer=",
                              "view=dashboard&StartSMTPServer=1&StopSMTPServer=1&QMToken=wrong"}) {
        TestRequest r("GET", query);
        r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
        r.data.Browser().token = "0123456789abcdef";
        CStatusPage page(r.data);
        PageDescriptor descriptor;
        EXPECT_THROW(page.HandleRequest(descriptor), HttpStatus) << query;
    }
    // With the token the action runs (no engine here) and the address is
    // not remembered, so that the main frame does not repeat it.
    TestRequest r("GET", "view=dashboard&StopSMTPServer=1&QMToken=0123456789abcdef");
    r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
    r.data.Browser().token = "0123456789abcdef";
    CStatusPage page(r.data);
    PageDescriptor descriptor;
    // Set to true beforehand, so that the false expected below can only come from the page itself.
    descriptor.rememberPage = true;
    const std::string xml = PageXml(page, r, descriptor);
    EXPECT_FALSE(descriptor.rememberPage);
    EXPECT_NE(xml.find("<SMTPServiceIsRunning>0</SMTPServiceIsRunning>"), std::string::npos) << xml;
}

TEST(StatusPage, GaugeOnlyForAGlobalAdministrator) {
    TestRequest r("GET", "view=dashboard&Type=UserGraph");
    // An administrator who is not global gets an exception here, and of another type than the
    // HttpStatus thrown for a missing token.
    r.data.User().isAdmin = true;
    CStatusPage page(r.data);
    PageDescriptor descriptor;
    EXPECT_THROW(page.HandleRequest(descriptor), CExceptObj);
}

} // namespace
