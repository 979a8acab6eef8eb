// The reports page over the report engine (chart kinds, the options form,
// the session's cached chart, rights), the overview mail's settings page and
// the nightly overview mail, on the real database with the chart fixture.
#include "database/connection/SettingsMap.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Lists.h"
#include "foundation/config/LanguageStrings.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/tests/SystemMessageTestSupport.h"
#include "webpages/OverviewReports.h"
#include "webpages/ReportsPage.h"
#include "webpages/ScheduledReportPage.h"
#include "webpages/tests/ReportFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reportspagetest {

using reporttest::At;
using reporttest::ChartFixture;
using reporttest::FixedClock;

// Document text is compared with literals written on one line, so both newline characters go.
// Blanks and indentation stay, and a comparison still sees them.
std::string OneLine(std::string text) {
    std::erase(text, '\r');
    std::erase(text, '\n');
    return text;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa". The parts counted below cannot overlap themselves, so there it
// equals the plain number of occurrences.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Request, OpenSession and Cached share this one id. Requests of different callers in a test
// therefore meet the same stored browser session, which the test of refused callers depends on.
constexpr const char* kSessionId = "ABCDEFGHIJKLMNOP";

// Holds what the page tests share: the accounts, loaded once for a suite, and a session map, clock
// and services made anew for each test. Tests send requests through Request or Reports and look at
// the stored session through Cached.
class PagesDbTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip or a fatal failure in the base SetUp ends only that function, so it has to be
        // asked for here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        // fixture_ is static, so only the first SetUp of a suite finds it empty and loads it. The
        // last argument restricts the load to domains and users; messages come from the tests
        // themselves, and their counts can be predicted.
        if (fixture_.accounts.empty())
            ASSERT_TRUE(fixture_.Load(Db(), std::string(QM_SOURCE_DIR) + "/webpages/tests/report_fixture.txt", true));
        // The accounts stay in the database between tests, but rows of these tables would change
        // the next test's charts and recipients. Deleting them before a test rather than after it
        // also covers a test that stopped halfway.
        Exec("delete from messages");
        Exec("delete from bandwidth");
        Exec("delete from settings where section = 'ScheduledReports'");
        Exec("delete from lists where listtype in (8, 9)");
        sessions_ = &ownSessions_;
        sessions_->ClearForTest();
        // Services gets pointers to members of this object, so a request made with it must not
        // outlive the test.
        services_.sessions = sessions_;
        services_.clock = &clock_;
    }
    void TearDown() override {
        // sessions_ is still null when SetUp returned early, for instance on a skipped test.
        if (sessions_) sessions_->ClearForTest();
    }
    static void TearDownTestSuite() {
        // OverviewDbTest inherits this function and the same static fixture_. Emptying it makes
        // the first SetUp of the next suite load the accounts again and take the ids given then,
        // instead of keeping ids from before.
        fixture_ = ChartFixture();
        dbtest::SharedDatabaseTest::TearDownTestSuite();
    }

    // A request of the caller (a mailbox of the fixture) in his browser
    // session, which holds `cached` as its report text.
    struct Request {
        webtest::TestRequest r;
        // WithIds turns names in braces into ids, so a query can say "domain={B}" or "user={bob}"
        // without knowing what the database assigned.
        Request(PagesDbTest& test, const std::string& caller, const std::string& method, const std::string& query,
                const std::string& body = {}, const std::string& contentType = {})
            : r(method, test.fixture_.WithIds(query), body, contentType, &test.Db()) {
            // Hands over the test's services, that is its session map and fixed clock, which the
            // constructor call above did not receive.
            r.data.Init(&r.response, &r.log, &r.file, &r.http, &test.Db(), &test.services_);
            const auto account = test.fixture_.accounts.find(caller);
            // A caller the fixture does not know, such as "", gets no user data here and so stands
            // for nobody logged on.
            if (account != test.fixture_.accounts.end()) {
                UserSession& user = r.data.User();
                user.userId = account->second.id;
                user.domainId = account->second.domainId;
                user.isAdmin = account->second.isAdmin;
                user.isGlobalAdmin = account->second.isGlobalAdmin;
            }
            BrowserSession browser;
            UserSession user;
            // Only the browser part of the stored session is taken, with its cached report. The
            // user found there is dropped, so the rights stay those of the caller even when
            // somebody else opened the session.
            if (test.sessions_->Lookup(kSessionId, user, browser) == 0) r.data.Browser() = browser;
            // These follow the copy above, which replaces the whole browser session. They also
            // serve tests that never called OpenSession, where the lookup finds nothing.
            r.data.Browser().id = kSessionId;
            r.data.Browser().language = "en";
            r.data.Browser().token = "0123456789abcdef";
        }
    };

    // Needed before a test can look at the cache: without a stored session Cached returns "<no
    // session>". An unknown mailbox throws from at().
    void OpenSession(const std::string& caller) {
        const auto& account = fixture_.accounts.at(caller);
        UserSession user;
        user.userId = account.id;
        user.isAdmin = account.isAdmin;
        user.isGlobalAdmin = account.isGlobalAdmin;
        BrowserSession browser;
        browser.id = kSessionId;
        browser.userId = account.id;
        browser.language = "en";
        sessions_->Create(kSessionId, user, browser);
    }

    std::string Cached() {
        UserSession user;
        BrowserSession browser;
        // Reads the session map, not a request's own copy, so a test sees only what the page
        // stored. The marker text keeps a missing session apart from an empty cache.
        if (sessions_->Lookup(kSessionId, user, browser) != 0) return "<no session>";
        return browser.reportData;
    }

    // What a test can see of one request, copied out because the request and the page end with the
    // call of Reports.
    struct Answer {
        std::string xml;
        int kind = 0;
        std::string pragma;
        std::string error;
    };
    Answer Reports(const std::string& caller, const std::string& query) {
        Request q(*this, caller, "GET", "view=reports&" + query);
        CReports page(q.r.data, Db());
        PageDescriptor descriptor;
        // Starts as the page kind, so that a chart request's change to kPageXml shows in the
        // answer.
        descriptor.kind = kPageXslt;
        Answer a;
        try {
            EXPECT_EQ(page.HandleRequest(descriptor), 0);
        } catch (const CExceptObj& e) {
            a.error = e.message;
        }
        a.kind = descriptor.kind;
        a.pragma = q.r.response.pragma;
        a.xml = OneLine(q.r.data.Document().GetDocumentText());
        return a;
    }

    void Messages(int count, const std::string& utc, const std::string& from, const std::string& to, int state,
                  int reason) {
        // An ASSERT macro needs a function returning void and leaves only that function. After a
        // failed write the test is marked as failed but goes on in the caller.
        ASSERT_TRUE(fixture_.WriteMessages(Db(), count, utc, from, to, state, reason));
    }

    void Setting(const std::string& name, const std::string& value) {
        CSettingsMap settings(&Db(), 0);
        settings.Load("ScheduledReports", 0, false);
        settings.SetString(name, value);
        ASSERT_TRUE(settings.Save(false));
    }
    // Values come in the order ReadList gives them, and the tests compare whole vectors, so a
    // changed order fails as well as a changed entry.
    std::vector<std::string> List(ListType type) {
        std::vector<ListEntryRecord> entries;
        ReadList(Db(), 0, type, entries);
        std::vector<std::string> values;
        for (const auto& e : entries) values.push_back(e.Value);
        return values;
    }
    std::string Address(const std::string& mailbox) {
        // Two steps: the mailbox gives the domain's key in the fixture file, the key gives the
        // domain's name. An unknown mailbox throws.
        return mailbox + "@" + fixture_.domainNames.at(fixture_.mailboxDomain.at(mailbox));
    }

    // Fixed so that date ranges counted from "now" do not move with the day the tests run. The
    // cache test writes its messages on this same date and expects to find them in the chart.
    FixedClock clock_{At(2026, 6, 10, 10, 37)};
    Services services_;
    CSessionMap ownSessions_;
    // Null until SetUp has got past its checks, which is how TearDown knows whether there is
    // anything to clear.
    CSessionMap* sessions_ = nullptr;
    static inline ChartFixture fixture_;
};

// Several kinds share a chart file, so the file alone would not prove that the right report ran;
// the caption tells them apart. The last three cases, a type in lower case, an unknown one and
// none, end in the inbound chart.
TEST_F(PagesDbTest, TypeChoosesTheChartFileAndKind) {
    struct Case {
        const char* type;
        const char* file;
        const char* caption;
    };
    for (const Case& c : {
             Case{"Inbound", "Line.swf", "Inbound messages"},
             Case{"Outbound", "Line.swf", "Outbound messages"},
             Case{"InVsOut", "MSLine.swf", "Inbound vs. outbound"},
             Case{"GoodVsJunk", "MSLine.swf", "Good vs. junk mail"},
             Case{"Bandwidth", "Line.swf", "Bandwidth"},
             Case{"Recipients", "Bar2D.swf", "Top recipients"},
             Case{"RecipientsSize", "Bar2D.swf", "Top recipients by size"},
             Case{"Senders", "Bar2D.swf", "Top senders"},
             Case{"SendersSize", "Bar2D.swf", "Top senders by size"},
             Case{"JunkSpam", "MSLine.swf", "Junk mail by type"},
             Case{"SpamDomains", "Bar2D.swf", "Top spam sender domains"},
             Case{"SpamRecipients", "Bar2D.swf", "Top spam recipients"},
             Case{"InVirus", "Line.swf", "Inbound viruses"},
             Case{"InVirusName", "Bar2D.swf", "Top inbound viruses"},
             Case{"OutVirus", "Line.swf", "Outbound viruses"},
             Case{"OutVirusName", "Bar2D.swf", "Top outbound viruses"},
             Case{"inbound", "Line.swf", "Inbound messages"},
             Case{"NoSuchKind", "Line.swf", "Inbound messages"},
             Case{nullptr, "Line.swf", "Inbound messages"},
         }) {
        SCOPED_TRACE(c.type ? c.type : "(none)");
        // A null type leaves the parameter out of the query altogether, which is a different
        // request from one with an empty Type.
        const std::string query = c.type ? std::string("Type=") + c.type + "&Results=1" : "Results=1";
        const Answer a = Reports("gil", query);
        ASSERT_EQ(a.error, "");
        // With start position 0, rfind can match only at the beginning, so this is a test for a
        // prefix.
        EXPECT_EQ(a.xml.rfind("<chart ", 0), 0u) << a.xml;
        EXPECT_NE(a.xml.find(std::string("caption=\"") + c.caption + "\""), std::string::npos) << a.xml;
        EXPECT_NE(a.xml.find(std::string("<ChartType>") + c.file + "</ChartType><REPORT>"), std::string::npos) << a.xml;
        EXPECT_EQ(a.kind, kPageXslt);
    }
}

// For a line chart the step changes between date_range 14 (step 1) and 15 (step 2), while the
// custom range of 1 to 15 May gives 0. Dashboard=1 raises both the 14 and the custom range to 2.
// The bar charts stay at 0 with or without it.
TEST_F(PagesDbTest, LabelStep) {
    struct Case {
        const char* query;
        const char* step;
    };
    for (const Case& c : {
             Case{"Type=Inbound&Results=1&date_range=15", "2"},
             Case{"Type=Inbound&Results=1&date_range=14", "1"},
             Case{"Type=Inbound&Results=1&custom_date=1&summary=1&start_year=2026&start_month=5&start_day=1&"
                  "end_year=2026&end_month=5&end_day=15",
                  "0"},
             Case{"Type=Senders&Results=1&date_range=15", "0"},
             Case{"Type=Inbound&Results=1&date_range=14&Dashboard=1", "2"},
             Case{"Type=GoodVsJunk&Results=1&custom_date=1&summary=1&start_year=2026&start_month=5&start_day=1&"
                  "end_year=2026&end_month=5&end_day=15&Dashboard=1",
                  "2"},
             Case{"Type=Recipients&Results=1&Dashboard=1", "0"},
         }) {
        SCOPED_TRACE(c.query);
        const Answer a = Reports("gil", c.query);
        EXPECT_NE(a.xml.find(std::string("labelStep=\"") + c.step + "\""), std::string::npos) << a.xml;
    }
}

// No query here has Results=1, so the requests ask for the options form and not for a computed
// chart. Each expected form is put together from the pieces below, which are written without line
// breaks to match OneLine.
TEST_F(PagesDbTest, OptionsFormOfEachKindAndCaller) {
    struct Case {
        const char* name;
        const char* caller;
        const char* query;
        const char* form;
    };
    // The filler row that ends each form. It counts as a row in the ROWSPAN values below.
    const std::string closing = "<ROW><FORM_FIELD TYPE=\"NONE\" COLSPAN=\"2\" HEIGHT=\"100%\"/></ROW>";
    const std::string summary =
        "<FORM_FIELD TYPE=\"SELECT\" NAME=\"SUMMARY_PERIOD_SEL\"><LABLE>%s</LABLE>"
        "<OPTION VALUE=\"0\" SELECTED=\"1\">Hour</OPTION><OPTION VALUE=\"1\">Day</OPTION>"
        "<OPTION VALUE=\"2\">Month</OPTION></FORM_FIELD>";
    auto withLabel = [&](const char* label) {
        std::string s = summary;
        // Replaces the two characters of the placeholder with the label. Only the first "%s" is
        // looked for, and summary has just one.
        s.replace(s.find("%s"), 2, label);
        return s;
    };
    const std::string lines =
        "<ROW><FORM_FIELD TYPE=\"INPUT\" NAME=\"MAX_LINES\" SIZE=\"4\" MAXLENGTH=\"4\">"
        "<LABLE>Lines:</LABLE><VALUE>250</VALUE></FORM_FIELD></ROW>";
    // A global administrator is offered the value 0 for all domains. The list for other callers,
    // next, comes without that option.
    const std::string globalDomain =
        "<FORM_FIELD TYPE=\"SELECT\" NAME=\"DOMAIN\"><LABLE>Domain:</LABLE>"
        "<OPTION VALUE=\"0\">All domains</OPTION></FORM_FIELD>";
    const std::string adminDomain = "<FORM_FIELD TYPE=\"SELECT\" NAME=\"DOMAIN\"><LABLE>Domain:</LABLE></FORM_FIELD>";
    // The date range stands beside all rows of the form. A line chart has the rows domain,
    // summary, lines and filler, so 4; a bar chart has domain and filler, so 2; bandwidth has no
    // domain row, which leaves 3.
    const std::string line4 = "<FORM_FIELD TYPE=\"DATE_RANGE\" ROWSPAN=\"4\"/>";
    const std::string bar2 = "<FORM_FIELD TYPE=\"DATE_RANGE\" ROWSPAN=\"2\"/>";
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"line, global", "gil", "Type=Inbound", ""},
         "<ROW>" + globalDomain + line4 + "</ROW><ROW>" + withLabel("Summary:") + "</ROW>" + lines + closing},
        {{"line, domain administrator", "dan", "Type=Inbound&domain={A}", ""},
         "<ROW>" + adminDomain + line4 + "</ROW><ROW>" + withLabel("Summary:") + "</ROW>" + lines + closing},
        {{"several lines", "gil", "Type=JunkSpam", ""},
         "<ROW>" + globalDomain + line4 + "</ROW><ROW>" + withLabel("Summary:") + "</ROW>" + lines + closing},
        {{"bars, global", "gil", "Type=Senders", ""}, "<ROW>" + globalDomain + bar2 + "</ROW>" + closing},
        {{"bars, domain administrator", "dan", "Type=Senders&domain={A}", ""},
         "<ROW>" + adminDomain + bar2 + "</ROW>" + closing},
        {{"bandwidth", "gil", "Type=Bandwidth", ""},
         "<ROW>" + withLabel("Summary:") + "<FORM_FIELD TYPE=\"DATE_RANGE\" ROWSPAN=\"3\"/></ROW>" + lines + closing},
        {{"own charts", "ann", "Type=Inbound&MyAccount=1", ""},
         "<ROW>" + adminDomain + line4 + "</ROW><ROW>" + withLabel("Summary:") + "</ROW>" + lines + closing},
    };
    for (const auto& [c, form] : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = Reports(c.caller, c.query);
        ASSERT_EQ(a.error, "");
        const std::string expected = "<REPORT><OPTIONS>" + form + "</OPTIONS></REPORT></chart>";
        // The subtraction below is unsigned: for a document shorter than the expected end it would
        // wrap to a huge position and substr would throw. Stopping here gives a readable failure.
        ASSERT_GE(a.xml.size(), expected.size());
        // Only the end of the document is compared, so the chart attributes and the chart file
        // before the form may change without touching this test.
        EXPECT_EQ(a.xml.substr(a.xml.size() - expected.size()), expected) << a.xml;
    }
}

// Follows one cached chart through its life: a page request with results stores it, the first
// chart request without results takes it out, the second finds nothing. Then it checks which
// requests leave a stored chart alone.
TEST_F(PagesDbTest, SessionCacheServesTheChartOnce) {
    OpenSession("gil");
    Messages(3, "2026-06-10 07:00:00", "x@outside.example", "ann@alpha.test", 3, 0);
    // A page request with results stores the document.
    const Answer page = Reports("gil", "Type=Inbound&Results=1");
    EXPECT_EQ(page.kind, kPageXslt);
    EXPECT_EQ(page.pragma, "");
    ASSERT_NE(page.xml.find("value=\"3\""), std::string::npos) << page.xml;
    // The cached text still has its line breaks, while Answer's document has lost them, so the
    // cache is reduced the same way before comparing.
    EXPECT_EQ(OneLine(Cached()), page.xml);

    // The chart request without results takes it once.
    const Answer first = Reports("gil", "Type=Inbound&Chart=1");
    EXPECT_EQ(first.kind, kPageXml);
    EXPECT_EQ(first.pragma, "public");
    EXPECT_EQ(first.xml, page.xml);
    // Empty, not "<no session>": the session is still there and only its report text was taken.
    EXPECT_EQ(Cached(), "");
    const Answer second = Reports("gil", "Type=Inbound&Chart=1");
    EXPECT_EQ(second.pragma, "public");
    // With the cache used up the answer is still a chart document with its options form, but
    // without the three messages, so it was not computed anew.
    EXPECT_EQ(second.xml.find("value=\"3\""), std::string::npos) << second.xml;
    EXPECT_NE(second.xml.find("<ChartType>Line.swf</ChartType><REPORT>"), std::string::npos) << second.xml;

    // With results the chart request computes and stores nothing.
    Reports("gil", "Type=Senders&Results=1");
    // A chart of another kind is stored on purpose. If the inbound request below wrote to the
    // cache, the text would differ from this one.
    const std::string stored = Cached();
    ASSERT_NE(stored, "");
    const Answer fresh = Reports("gil", "Type=Inbound&Chart=1&Results=1");
    EXPECT_EQ(fresh.pragma, "public");
    EXPECT_NE(fresh.xml.find("value=\"3\""), std::string::npos) << fresh.xml;
    EXPECT_EQ(Cached(), stored);

    // A page request without results stores nothing either.
    Reports("gil", "Type=Inbound");
    EXPECT_EQ(Cached(), stored);
}

// The refused callers use the browser session in which gil's chart is cached. The cases with
// Chart=1 and no Results ask for exactly that cached text, so the rights have to be checked before
// the cache is read or emptied.
TEST_F(PagesDbTest, RefusedCallersGetTheirReasonAndTheCacheStays) {
    OpenSession("gil");
    Reports("gil", "Type=Inbound&Results=1");
    const std::string stored = Cached();
    // An empty cache would make the comparisons in the loop pass without proving anything.
    ASSERT_NE(stored, "");
    struct Case {
        const char* caller;
        const char* query;
        int refusal; // its text: an administrator's report, another account's, another domain's
    };
    for (const Case& c : {
             Case{"ann", "Type=Inbound&Chart=1", 7651},
             Case{"ann", "Type=Inbound&Results=1&user={bob}", 7654},
             Case{"dan", "Type=Inbound&Chart=1&domain={B}", 7650},
             Case{"dan", "Type=Senders&Results=1&domain={B}", 7650},
             Case{"", "Type=Inbound&Results=1", 7651},
         }) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.query);
        const Answer a = Reports(c.caller, c.query);
        // The expected text is looked up by number in the language Request sets, so rewording a
        // message does not break the test while a different reason does.
        EXPECT_EQ(a.error, CLanguageStrings::Instance().GetString("en", c.refusal));
        EXPECT_EQ(Cached(), stored);
    }
    // An end user's own charts.
    const Answer own = Reports("ann", "Type=Inbound&MyAccount=1&Chart=1&Results=1");
    // The same end user whose plain inbound chart was refused above is let through once
    // MyAccount=1 is given.
    EXPECT_EQ(own.error, "");
}

// ---- The overview mail's settings page ----------------------------------------

std::string PostDocument(const std::string& schedule, const std::vector<std::string>* added,
                         const std::vector<std::string>* excluded) {
    // Builds the document the settings form posts. Values go in as they are, without escaping, so
    // test addresses must not contain markup characters.
    std::string xml =
        "<root><setting id=\"0\" domainid=\"0\"><Section>ScheduledReports</Section><Name>Schedule</Name>"
        "<Value>" +
        schedule +
        "</Value></setting>"
        "<setting id=\"0\" domainid=\"0\"><Section>ScheduledReports</Section>"
        "<Name>OverviewGlobalAdmins</Name><Value>YES</Value></setting>";
    auto list = [&xml](const char* name, const std::vector<std::string>* values) {
        // Null and empty mean different things: null leaves the list element out, which the page
        // refuses, while an empty vector writes an element without items, which clears the list.
        if (!values) return;
        xml += std::string("<list name=\"") + name + "\">";
        for (const std::string& v : *values) xml += "<item>" + v + "</item>";
        xml += "</list>";
    };
    list("AdditionalRcpts", added);
    list("ExcludedRcpts", excluded);
    return xml + "</root>";
}

TEST_F(PagesDbTest, SettingsPageShowsAndSavesForAGlobalAdministrator) {
    // Starts from another value than the posted "1", so the later check proves that the post was
    // saved.
    Setting("Schedule", "0");
    // Three entries are posted and two arrive: the blanks around the first are trimmed and the
    // empty one is dropped.
    const std::vector<std::string> added = {" boss@alpha.test ", "", "chief@outside.example"};
    const std::vector<std::string> excluded = {"quiet@alpha.test"};
    {
        Request q(*this, "gil", "POST", "view=report_schdeuled_overview&POSTXML=1",
                  PostDocument("1", &added, &excluded), "text/xml");
        CScheduledReportGUI page(q.r.data);
        PageDescriptor descriptor;
        EXPECT_EQ(page.HandleRequest(descriptor), 0);
    }
    EXPECT_EQ(List(ListType::ReportAdded), (std::vector<std::string>{"boss@alpha.test", "chief@outside.example"}));
    EXPECT_EQ(List(ListType::ReportExcluded), (std::vector<std::string>{"quiet@alpha.test"}));

    // A new request and page object show the form, so the values below come from what was saved
    // and not from the posted document.
    Request q(*this, "gil", "GET", "view=report_schdeuled_overview");
    CScheduledReportGUI page(q.r.data);
    PageDescriptor descriptor;
    EXPECT_EQ(page.HandleRequest(descriptor), 0);
    const std::string xml = OneLine(q.r.data.Document().GetDocumentText());
    EXPECT_NE(xml.find("<Name>Schedule</Name><Value>1</Value>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Name>OverviewGlobalAdmins</Name><Value>YES</Value>"), std::string::npos) << xml;
    // Searched as one string, which also checks the order: the added recipients as posted,
    // directly followed by the excluded ones.
    EXPECT_NE(xml.find("<AdditionalRcpt>boss@alpha.test</AdditionalRcpt><AdditionalRcpt>chief@outside.example"
                       "</AdditionalRcpt><ExcludedRcpt>quiet@alpha.test</ExcludedRcpt>"),
              std::string::npos)
        << xml;

    // Empty lists delete every entry.
    const std::vector<std::string> none;
    Request again(*this, "gil", "POST", "view=report_schdeuled_overview&POSTXML=1", PostDocument("1", &none, &none),
                  "text/xml");
    CScheduledReportGUI emptied(again.r.data);
    EXPECT_EQ(emptied.HandleRequest(descriptor), 0);
    EXPECT_TRUE(List(ListType::ReportAdded).empty());
    EXPECT_TRUE(List(ListType::ReportExcluded).empty());
}

// Each refused post carries Schedule "1" and lists other than the stored ones. A page that wrote
// the settings or one list before finding the error would therefore be noticed, whichever part it
// wrote first.
TEST_F(PagesDbTest, SettingsPageRefusesBeforeWritingAnything) {
    Setting("Schedule", "0");
    const std::vector<std::string> kept = {"kept@alpha.test"};
    {
        Request q(*this, "gil", "POST", "view=report_schdeuled_overview&POSTXML=1", PostDocument("0", &kept, &kept),
                  "text/xml");
        CScheduledReportGUI page(q.r.data);
        PageDescriptor descriptor;
        // The loop compares with what this post stored, Schedule "0" and the same entry in both
        // lists, so the test stops if the post itself fails.
        ASSERT_EQ(page.HandleRequest(descriptor), 0);
    }
    const std::vector<std::string> good = {"new@alpha.test"};
    // The valid address stands before the invalid one, so saving entry by entry until the error
    // would leave a trace in the list.
    const std::vector<std::string> bad = {"new@alpha.test", "not an address"};
    struct Case {
        const char* name;
        const char* caller;
        const std::vector<std::string>* added;
        const std::vector<std::string>* excluded;
        const char* error;
    };
    for (const Case& c : {
             Case{"no added list", "gil", nullptr, &good, "AdditionalRcpts"},
             Case{"no excluded list", "gil", &good, nullptr, "ExcludedRcpts"},
             Case{"bad added entry", "gil", &bad, &good, "not an address"},
             Case{"bad excluded entry", "gil", &good, &bad, "not an address"},
             Case{"domain administrator", "dan", &good, &good, "Access denied"},
             Case{"end user", "ann", &good, &good, "Access denied"},
         }) {
        SCOPED_TRACE(c.name);
        Request q(*this, c.caller, "POST", "view=report_schdeuled_overview&POSTXML=1",
                  PostDocument("1", c.added, c.excluded), "text/xml");
        CScheduledReportGUI page(q.r.data);
        PageDescriptor descriptor;
        try {
            page.HandleRequest(descriptor);
            // Reached only when the page did not throw. It records a failure without throwing, so
            // the checks of the stored data below still run.
            ADD_FAILURE() << "no error";
        } catch (const CExceptObj& e) {
            EXPECT_NE(std::string(e.message).find(c.error), std::string::npos) << e.message;
        }
        // Loaded afresh from the database for each case. The default of -1 keeps a missing row
        // apart from the stored 0.
        CSettingsMap settings(&Db(), 0);
        settings.Load("ScheduledReports", 0, false);
        EXPECT_EQ(settings.GetInt("Schedule", -1), 0);
        EXPECT_EQ(List(ListType::ReportAdded), kept);
        EXPECT_EQ(List(ListType::ReportExcluded), kept);
    }
    // A domain administrator does not see the form either.
    Request q(*this, "dan", "GET", "view=report_schdeuled_overview");
    CScheduledReportGUI page(q.r.data);
    PageDescriptor descriptor;
    EXPECT_THROW(page.HandleRequest(descriptor), CExceptObj);
}

// ---- The overview mail -----------------------------------------------------------

class OverviewDbTest : public PagesDbTest {
protected:
    void SetUp() override {
        PagesDbTest::SetUp();
        // The early return in PagesDbTest::SetUp ends only that function, so the same question has
        // to be asked again here.
        if (IsSkipped() || HasFatalFailure()) return;
        env_ = std::make_unique<systemmsgtest::Environment>();
        // Languages set by UserLanguage belong to accounts that outlive the test, so without this
        // they would carry over and change the number of builds.
        Exec("delete from settings where section = 'UserOptions'");
        // The fixture's global administrator, as the administrator lists know him.
        WriteUserAdminDomains(Db(), fixture_.accounts.at("gil").id, {0});
    }
    void TearDown() override {
        // Released before the base TearDown. On a skipped test the pointer is null and reset does
        // nothing.
        env_.reset();
        PagesDbTest::TearDown();
    }
    // The run is given its time directly and does not use clock_. Each call makes a new run
    // object, so the list of mails and the count in builds belong to this call alone.
    std::vector<COverviewReportRun::Sent> RunAt(const qm::SystemTime& now, int* builds = nullptr) {
        FixedClock clock(now);
        COverviewReportRun run(Db(), env_->Messages(), clock);
        run.Run();
        if (builds) *builds = run.GlobalBuilds();
        return run.Queued();
    }
    // Turns the queue into one string, each mail followed by a blank, in queue order. One
    // comparison thus checks recipients, kind of mail, order and that there are no others; no mail
    // gives "".
    static std::string Sent(const std::vector<COverviewReportRun::Sent>& sent) {
        std::string out;
        for (const auto& s : sent) out += s.address + (s.global ? ":global " : ":domain ");
        return out;
    }
    void UserLanguage(const std::string& mailbox, const std::string& language) {
        CUserSettingsMap options(&Db(), fixture_.accounts.at(mailbox).id);
        options.Load("UserOptions", false);
        options.SetString("Language", language);
        ASSERT_TRUE(options.Save());
    }
    std::unique_ptr<systemmsgtest::Environment> env_;
};

TEST_F(OverviewDbTest, WhoReceivesWhat) {
    // Both are five minutes after midnight, one day apart. Schedule "1" sends on the Sunday and
    // not on the Monday, while "0", "2" and a missing row all send on the Monday.
    const qm::SystemTime monday = At(2026, 6, 8, 0, 5);
    const qm::SystemTime sunday = At(2026, 6, 7, 0, 5);
    const std::string gil = Address("gil"), dan = Address("dan"), eve = Address("eve");
    struct Case {
        const char* name;
        const char* schedule; // null: no row
        const char* globalAdmins;
        const char* domainAdmins;
        std::vector<std::string> added, excluded;
        qm::SystemTime when;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"both off, no list", nullptr, "NO", "NO", {}, {}, monday, ""},
        {"weekly on Sunday", "1", "YES", "NO", {}, {}, sunday, gil + ":global "},
        {"weekly on Monday", "1", "YES", "YES", {"x@outside.example"}, {}, monday, ""},
        {"nightly 0", "0", "YES", "NO", {}, {}, monday, gil + ":global "},
        {"nightly 2", "2", "YES", "NO", {}, {}, monday, gil + ":global "},
        {"no schedule row", nullptr, "YES", "NO", {}, {}, monday, gil + ":global "},
        {"domain administrators", nullptr, "NO", "YES", {}, {}, monday, dan + ":domain " + eve + ":domain "},
        {"added and excluded", nullptr, "NO", "NO", {"x@outside.example"}, {"x@outside.example"}, monday, ""},
        {"excluded in other case",
         nullptr,
         "NO",
         "NO",
         {"x@outside.example"},
         {"X@Outside.Example"},
         monday,
         "x@outside.example:global "},
        {"excluded administrator", nullptr, "YES", "YES", {}, {dan}, monday, gil + ":global " + eve + ":domain "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the rows of the case before. Otherwise a case with a null schedule would still
        // find the earlier one.
        Exec("delete from settings where section = 'ScheduledReports'");
        if (c.schedule) Setting("Schedule", c.schedule);
        Setting("OverviewGlobalAdmins", c.globalAdmins);
        Setting("OverviewDomainAdmins", c.domainAdmins);
        // Written in every case, also when empty, so that no entry of the case before takes part.
        // An excluded address is held back from administrators as well as from added recipients,
        // and has to match in upper and lower case.
        ASSERT_TRUE(WriteList(Db(), c.added, ListType::ReportAdded));
        ASSERT_TRUE(WriteList(Db(), c.excluded, ListType::ReportExcluded));
        EXPECT_EQ(Sent(RunAt(c.when)), c.expected);
    }
}

TEST_F(OverviewDbTest, GlobalAndDomainAdministratorGetsTwoMails) {
    Setting("OverviewGlobalAdmins", "YES");
    Setting("OverviewDomainAdmins", "YES");
    // gil is global; make him an administrator of A too.
    WriteUserAdminDomains(Db(), fixture_.accounts.at("gil").id, {0, fixture_.domainIds.at("A")});
    const auto sent = RunAt(At(2026, 6, 8, 0, 5));
    // The run is over, so gil's usual entry is put back before the check. The accounts are shared
    // by the suite.
    WriteUserAdminDomains(Db(), fixture_.accounts.at("gil").id, {0});
    const std::string gil = Address("gil");
    // The mails for global administrators come before those for domain administrators. gil stands
    // once in each group because he now holds the 0 entry and domain A.
    EXPECT_EQ(Sent(sent),
              gil + ":global " + Address("dan") + ":domain " + Address("eve") + ":domain " + gil + ":domain ");
}

TEST_F(OverviewDbTest, OneGlobalBuildPerLanguage) {
    Setting("OverviewGlobalAdmins", "NO");
    ASSERT_TRUE(WriteList(Db(), {"a@outside.example", "b@outside.example"}, ListType::ReportAdded));
    int builds = 0;
    RunAt(At(2026, 6, 8, 0, 5), &builds);
    // Two recipients without a language of their own share one text, so the overview is built once
    // and queued twice.
    EXPECT_EQ(builds, 1);

    // Three languages: gil in German, list 8 in the default, dan... is a
    // domain administrator; take a second global administrator's language.
    Setting("OverviewGlobalAdmins", "YES");
    UserLanguage("gil", "de");
    WriteUserAdminDomains(Db(), fixture_.accounts.at("eve").id, {0, fixture_.domainIds.at("B")});
    UserLanguage("eve", "fr");
    const auto sent = RunAt(At(2026, 6, 8, 0, 5), &builds);
    // Has to come before the ASSERT below, which leaves the test on failure. SetUp restores only
    // gil's entry, so eve would remain a global administrator for later tests.
    WriteUserAdminDomains(Db(), fixture_.accounts.at("eve").id, {fixture_.domainIds.at("B")});
    // Four mails from three builds: both added recipients share the "en" one, eve needs "fr" and
    // gil "de".
    EXPECT_EQ(builds, 3);
    ASSERT_EQ(sent.size(), 4u) << Sent(sent);
    std::string languages;
    for (const auto& s : sent) languages += s.language + " ";
    EXPECT_EQ(languages, "en en fr de ") << Sent(sent);
}

TEST_F(OverviewDbTest, TheMailAndItsChart) {
    Exec("delete from messages");
    // The 8th after midnight covers the 1st to the 7th (local time).
    Messages(2, "2026-06-01 10:00:00", "x@outside.example", "ann@alpha.test", 3, 0);
    // Together with the two messages above this puts mail on both the first and the last day of
    // the week covered.
    Messages(1, "2026-06-07 12:00:00", "x@outside.example", "ann@alpha.test", 3, 0);
    Messages(5, "2026-06-08 00:01:00", "x@outside.example", "ann@alpha.test", 3, 0);
    ASSERT_TRUE(WriteList(Db(), {"boss@outside.example"}, ListType::ReportAdded));
    const auto sent = RunAt(At(2026, 6, 8, 0, 5));
    ASSERT_EQ(sent.size(), 1u);
    const std::string xml = OneLine(systemmsgtest::LastRenderedXml());
    // One category for each day from the 1st to the 7th, including the five days without any
    // message.
    EXPECT_EQ(Count(xml, "<category "), 7u) << xml;
    EXPECT_NE(xml.find("label=\"2026-06-01\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("label=\"2026-06-07\""), std::string::npos) << xml;
    // The quotation mark in the search text matters: it limits the match to attribute values such
    // as a label. The CurrentDate element holds the same date and would match without it.
    EXPECT_EQ(xml.find("2026-06-08\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Global>1</Global>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<CurrentDate>2026-06-08</CurrentDate>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<DomainCount>"), std::string::npos) << xml;
    // Compares the last position found with the one where the text would end the document, so
    // nothing may follow the chart.
    EXPECT_EQ(xml.rfind("</chart></root>"), xml.size() - std::string("</chart></root>").size()) << xml;

    const auto queued = systemmsgtest::QueuedMessages(Db(), env_->Dirs().Temp());
    ASSERT_FALSE(queued.empty());
    const auto& row = queued.back();
    EXPECT_EQ(row.row.destination, "D:outside.example");
    const auto mail = systemmsgtest::ReadAsMailReader(row.eml, env_->Dirs().Temp());
    EXPECT_NE(mail.at("subject").find("Quillmere overview 2026-06-08"), std::string::npos) << mail.at("subject");
    std::string body;
    // All fields and parts of the mail go into one text, so the checks below do not depend on the
    // key under which the reader returns the body.
    for (const auto& [key, value] : mail) body += key + "=" + value + "\n";
    // Seven days, each with its three bars.
    EXPECT_EQ(Count(body, "Good: "), 7u) << body;
    // The two messages of 1 June, so the figures from the database reach the mail as read by a
    // recipient.
    EXPECT_NE(body.find("Good: 2"), std::string::npos) << body;
}

} // namespace reportspagetest
