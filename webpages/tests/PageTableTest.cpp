// The page table as the program registers it, and the look-up of a
// request's page in it.
#include "services/tests/TestRequest.h"
#include "webpages/PageTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using webtest::TestRequest;

// Looks a key up without adding it, and answers a missing one with an empty descriptor. A lost row
// then fails the caller's comparison with its key printed, and the test goes on. The empty
// descriptor is static because a reference to it is returned.
const PageDescriptor& Entry(const PageRegistry& registry, const std::string& key) {
    static const PageDescriptor none;
    auto found = registry.find(key);
    return found == registry.end() ? none : found->second;
}

TEST(PageTable, RegisteredTwiceHoldsOneEntryPerRow) {
    PageRegistry registry;
    RegisterAllPages(registry);
    // A changed entry is put back by the next registration.
    registry["LOGIN"].templateName = "changed.xsl";
    RegisterAllPages(registry);
    // These totals are pinned by hand: whoever adds or removes a row, or changes its remember flag
    // or page class, has to adjust the matching number here and below. The size is that of the
    // registry after two registrations, so a doubled entry would raise it.
    ASSERT_EQ(registry.size(), 140u);
    int remembered = 0, classless = 0, xmlRpc = 0;
    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].rememberPage) ++remembered;
        if (!rows[i].pageClass) ++classless;
        // Covers one direction only, a factory without a page class; EveryPageClassHasItsFactory
        // checks both.
        EXPECT_FALSE(!rows[i].pageClass && rows[i].factory) << rows[i].name;
    }
    for (const auto& [key, page] : registry) {
        if (page.kind == kPageXmlRpc) ++xmlRpc;
        EXPECT_TRUE(page.downloadName.empty() && page.contentType.empty()) << key;
    }
    EXPECT_EQ(remembered, 79);
    EXPECT_EQ(classless, 8);
    EXPECT_EQ(xmlRpc, 1);
    EXPECT_EQ(Entry(registry, "LOGIN").templateName, "login.xsl");

    struct Row {
        const char* key;
        int kind;
        const char* templateName;
        bool remember;
    };
    // Mostly rows whose template cannot be told from the key. IP_SHIELD_EDITOR is drawn by
    // ip_shielding_editor.xsl, and four keys share message_log_ajax.xsl, of which MESSAGE_LOG_AJAX
    // alone is not remembered.
    for (const Row& r :
         {Row{"XMLRPC", kPageXmlRpc, "", false}, Row{"IP_SHIELD_EDITOR", kPageXslt, "ip_shielding_editor.xsl", false},
          Row{"CUSTOM_FILE", kPageXslt, "custom_file", false},
          Row{"BAD_MESSAGE_QUEUE_AJAX", kPageXslt, "message_log_ajax.xsl", true},
          Row{"HOLDING_QUEUE_AJAX", kPageXslt, "message_log_ajax.xsl", true},
          Row{"REMOTE_MESSAGE_QUEUE_AJAX", kPageXslt, "message_log_ajax.xsl", true},
          Row{"MESSAGE_LOG_AJAX", kPageXslt, "message_log_ajax.xsl", false},
          Row{"REPORT_SCHDEULED_OVERVIEW", kPageXslt, "report_schdeuled_overview.xsl", true},
          Row{"OUTBOUND_FOOTER", kPageXslt, "outbound_footers.xsl", true},
          Row{"SSL_CERTIFICATE_AJAX", kPageXslt, "ssl_config_ajax.xsl", false},
          Row{"LOGS_LANDING", kPageXslt, "logs_landing.xsl", true}}) {
        const PageDescriptor& page = Entry(registry, r.key);
        EXPECT_EQ(page.kind, r.kind) << r.key;
        EXPECT_EQ(page.templateName, r.templateName) << r.key;
        EXPECT_EQ(page.rememberPage, r.remember) << r.key;
    }
    for (const char* key : {"BACKUP", "BURP_POST", "RESTORE", "RESTORE_AJAX", "RESTORE_PROGRESS"})
        EXPECT_NE(Entry(registry, key).factory, nullptr) << key;
}

// A row names a page class exactly when it has a factory: the controller
// renders a row without one over the bare document.
TEST(PageTable, EveryPageClassHasItsFactory) {
    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(rows[i].pageClass != nullptr, rows[i].factory != nullptr) << rows[i].name;
}

// The pages for anyone are the ones the controller answers without a
// log-on; the rest are the menu's, for the levels it links them at.
TEST(PageTable, PagesForAnyoneAreTheOnesAnsweredWithoutALogOn) {
    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    std::set<std::string> anyone;
    for (size_t i = 0; i < count; ++i)
        if (rows[i].access == kPageForAnyone) anyone.insert(rows[i].name);
    // Whole sets are compared, so the test fails when a page is newly opened to anyone as well as
    // when one of these five is closed.
    EXPECT_EQ(anyone,
              (std::set<std::string>{"custom_file", "login", "password_reset", "quarantine_manager", "xmlrpc"}));
}

TEST(PageTable, FindPageByView) {
    PageRegistry registry;
    RegisterAllPages(registry);
    PageDescriptor longPage;
    longPage.kind = kPageXslt;
    longPage.templateName = "long.xsl";
    // Forty characters, longer than the part of a view's name that counts. The last case below
    // keeps the first 31, up to the digit 4, and adds "zz": it must still find this entry, so
    // whatever follows the 31st character makes no difference.
    const std::string longName = "abcdefghijklmnopqrstuvwxyz0123456789abcd";
    RegisterPage(registry, longName, longPage);

    struct Case {
        std::string query;
        std::string templateName; // empty: no entry
    };
    // The look-up ignores case, a leading slash and the .xsl ending. A missing or empty view leads
    // to the login page, but a lone slash does not: it counts as a name that no row has.
    for (const Case& c :
         {Case{"view=LOGIN", "login.xsl"}, Case{"view=Login.xsl", "login.xsl"}, Case{"view=/login", "login.xsl"},
          Case{"", "login.xsl"}, Case{"view=", "login.xsl"}, Case{"view=/", ""}, Case{"view=nothing", ""},
          Case{"view=" + longName, "long.xsl"}, Case{"view=" + longName.substr(0, 31) + "zz", "long.xsl"}}) {
        TestRequest r("GET", c.query);
        // Made anew for each case, so an empty template name afterwards means that nothing was
        // found and not that an earlier result was left standing.
        PageDescriptor page;
        FindPage(registry, r.data, page);
        EXPECT_EQ(page.templateName, c.templateName) << c.query;
    }

    // An unknown page leaves what the caller prepared.
    TestRequest unknown("GET", "view=nothing");
    // Filled with a kind and a template that the look-up of an unknown page could not produce by
    // itself, so any write to the descriptor would be noticed.
    PageDescriptor prepared;
    prepared.kind = kPageRedirect;
    prepared.templateName = "kept";
    FindPage(registry, unknown.data, prepared);
    EXPECT_EQ(prepared.kind, kPageRedirect);
    EXPECT_EQ(prepared.templateName, "kept");

    // A posted document gets the raw XML unless it asks for rendering.
    for (const auto& [query, kind] : {std::pair<std::string, int>{"view=dashboard&POSTXML=1", kPageXml},
                                      {"view=dashboard&POSTXML=1&DoXSLT=0", kPageXml},
                                      {"view=dashboard&POSTXML=1&DoXSLT=1", kPageXslt}}) {
        TestRequest r("POST", query, "<root><a>1</a></root>", "text/xml");
        PageDescriptor page;
        FindPage(registry, r.data, page);
        // Leaving DoXSLT out and setting it to 0 come to the same raw XML; only the 1 gives the
        // rendered kind.
        EXPECT_EQ(page.kind, kind) << query;
    }
}

} // namespace
