// The report engine's parts that the zone comparison does not reach: the
// texts of labels, operands and filters, the range, the rights and bounds
// of the request, and the charts' edges on a database of their own.
#include "database/connection/RecordsDb.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "webpages/tests/ReportFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

namespace {

using reporttest::At;
using reporttest::ChartFixture;
using reporttest::ChartRun;
using reporttest::FixedClock;
using reporttest::RunChart;

// Runs the body's conversions in another zone, back to the old one after.
class ZoneScope {
public:
    // Sets TZ for the whole process, not just this object, so conversions anywhere in the test see
    // the new zone while the scope lives. setenv changes only the environment; tzset makes the C
    // library take the zone from it.
    explicit ZoneScope(const char* zone) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the variable has been replaced.
        if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the exact former state: a TZ that did not exist is removed again rather than set to
    // empty text. The second tzset is needed for the same reason as the first.
    ~ZoneScope() {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    // Keeps an unset TZ apart from an empty one, which old_ alone cannot do, since both would
    // leave it empty. The C library uses the system's zone for the first and UTC for the second.
    bool hadOld_ = false;
};

// Points the language strings at the Templates directory of the source tree, so that expected
// words such as "Hour" or "Last 24 hours" do not depend on where the test is run. The setting is
// static and outlives the test that makes it.
void UseProjectTexts() { CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", ""); }

// A report on no database, for the parts that build texts.
struct Bare {
    // Now is fixed at 10 June 2026, 10:37, which the expected ranges below are worked out from.
    // The cursor is put on the chart element because the report writes at the document's current
    // place.
    Bare() : clock(At(2026, 6, 10, 10, 37)), report(db, doc, "en", clock) {
        UseProjectTexts();
        doc.SetDocument("<chart></chart>");
        doc.FindElement("chart");
    }
    // Stays unopened. Tests that only build texts do not need it, and the database error test
    // relies on its statements failing.
    CSmtpDB db;
    CXmlDocument doc;
    FixedClock clock;
    // Must stay the last member: members are constructed in order of declaration, and the report
    // is built from the database, document and clock above it.
    CReportsBase report;
};

// Drops line breaks so that the expected markup can be compared as one run of text, however the
// document breaks its lines.
std::string Xml(const CXmlDocument& doc) {
    std::string text = doc.GetDocumentText();
    std::erase(text, '\r');
    std::erase(text, '\n');
    return text;
}

std::string Attribute(const std::string& xml, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const size_t at = xml.find(key);
    if (at == std::string::npos) return "<none>";
    return xml.substr(at + key.size(), xml.find('"', at + key.size()) - at - key.size());
}

TEST(ReportEngine, IntervalLabels) {
    struct Case {
        int summary;
        bool chart;
        qm::SystemTime start;
        const char* label;
        // The default 1 stands for a point that is not the first, so an hour shows its day only at
        // midnight. With 0 the same 1 PM gets its date, as the cases for 13 o'clock show.
        int point = 1; // the point's place in its chart
    };
    for (const Case& c : {
             Case{0, false, At(2026, 6, 10, 0), "2026-06-10 - 12 AM"},
             Case{0, false, At(2026, 6, 10, 12), "2026-06-10 - 12 PM"},
             Case{0, false, At(2026, 6, 10, 23), "2026-06-10 - 11 PM"},
             // A chart's hours name their day where it begins and at the
             // first point, so that two midnights of a range read apart.
             Case{0, true, At(2026, 6, 10, 0), "2026-06-10 - 12 AM"},
             Case{0, true, At(2026, 6, 10, 11), "11 AM"},
             Case{0, true, At(2026, 6, 10, 13), "1 PM"},
             Case{0, true, At(2026, 6, 10, 13), "2026-06-10 - 1 PM", 0},
             Case{0, true, At(2026, 6, 11, 0), "2026-06-11 - 12 AM", 24},
             Case{1, true, At(2026, 1, 2, 5), "2026-01-02"},
             Case{2, false, At(2026, 1, 1), "January - 2026"},
             Case{2, false, At(2026, 4, 1), "April - 2026"},
             Case{2, false, At(1999, 12, 1), "December - 1999"},
         }) {
        // A fresh report for each case, so that no setting of the case before can affect the
        // label.
        Bare b;
        b.report.m_summary = c.summary;
        b.report.m_chart = c.chart;
        b.report.m_start = c.start;
        b.report.m_pointCount = c.point;
        CStr label;
        b.report.GetIntervalLabel(label);
        EXPECT_EQ(std::string(label), c.label) << c.summary << " " << c.start.wHour;
        // A chart's dated hour is marked, so that its axis always shows it.
        const bool datedHour = c.chart && c.summary == 0 && std::string(c.label).find(" - ") != std::string::npos;
        EXPECT_EQ(b.report.IntervalNamesItsDay(), datedHour) << c.label;
    }
    // Every month has its own text.
    std::set<std::string> months;
    // A set keeps equal texts once, so two months sharing a text, or one falling back to
    // another's, would leave fewer than 12 entries.
    Bare b;
    b.report.m_summary = 2;
    for (int m = 1; m <= 12; ++m) {
        b.report.m_start = At(2026, m, 1);
        CStr label;
        b.report.GetIntervalLabel(label);
        months.insert(label);
    }
    EXPECT_EQ(months.size(), 12u);
}

// The starts lie at ends of a year and a month, and two of them inside their interval. From 28
// February 10:00 the day's key is 28 February 0:00 and the next interval is 1 March 0:00, so
// stepping goes to the next boundary and does not just add a day's length.
TEST(ReportEngine, AxisNamesAndIntervalSteps) {
    Bare b;
    struct Case {
        int summary;
        qm::SystemTime start, next, key;
        const char* axis;
    };
    for (const Case& c : {
             Case{0, At(2026, 12, 31, 23), At(2027, 1, 1, 0), At(2026, 12, 31, 23), "Hour"},
             Case{1, At(2026, 2, 28, 10), At(2026, 3, 1, 0), At(2026, 2, 28, 0), "Day"},
             Case{2, At(2026, 12, 15, 10), At(2027, 1, 1, 0), At(2026, 12, 1, 0), "Month"},
         }) {
        b.report.m_summary = c.summary;
        b.report.m_start = c.start;
        CStr axis;
        b.report.GetIntervalAxisName(axis);
        EXPECT_EQ(std::string(axis), c.axis);
        // Has to be checked before NextInterval, which moves m_start on to the following interval.
        EXPECT_EQ(qm::CompareDateTime(b.report.GetIntervalStart(), c.key), 0) << c.summary;
        b.report.NextInterval();
        EXPECT_EQ(qm::CompareDateTime(b.report.m_start, c.next), 0) << c.summary;
    }
    b.report.m_start = At(2026, 6, 10, 10);
    CStr param;
    b.report.GetIntervalStartParam(param);
    // The number is the start's own date and hour counted as UTC seconds since 1970: 1781049600
    // for midnight of 10 June 2026 plus 36000 for ten hours.
    EXPECT_EQ(std::string(param), "interval_start=1781085600");
}

// Stored times are UTC, so days and months are grouped after adding the zone's offset as a
// fraction of a day. Berlin in January is 1/24 = 0.041667 and in July 2/24 = 0.083333, New York in
// January is -5/24 = -0.208333, and Kolkata is 5.5/24 = 0.229167. The offset is the one in force
// at m_start, so summer time changes the text.
TEST(ReportEngine, IntervalColumnsAndTheirOffset) {
    struct Case {
        const char* zone;
        int summary;
        qm::SystemTime start;
        const char* columns;
    };
    // Hours need no offset in a zone that differs from UTC by whole hours: the rows of one UTC
    // hour then also share one local hour, and only its name differs.
    const char* hourly =
        "EXTRACT(YEAR FROM DATETIME),EXTRACT(MONTH FROM DATETIME),EXTRACT(DAY FROM DATETIME),"
        "EXTRACT(HOUR FROM DATETIME)";
    for (const Case& c : {
             Case{"Europe/Berlin", 1, At(2026, 1, 10),
                  "EXTRACT(YEAR FROM DATETIME + 0.041667),EXTRACT(MONTH FROM DATETIME + 0.041667), EXTRACT(DAY FROM "
                  "DATETIME + 0.041667)"},
             Case{"Europe/Berlin", 2, At(2026, 7, 1),
                  "EXTRACT(YEAR FROM DATETIME + 0.083333),EXTRACT(MONTH FROM DATETIME + 0.083333)"},
             Case{"America/New_York", 1, At(2026, 1, 10),
                  "EXTRACT(YEAR FROM DATETIME - 0.208333),EXTRACT(MONTH FROM DATETIME - 0.208333), EXTRACT(DAY FROM "
                  "DATETIME - 0.208333)"},
             Case{"UTC", 1, At(2026, 1, 10),
                  "EXTRACT(YEAR FROM DATETIME + 0.000000),EXTRACT(MONTH FROM DATETIME + 0.000000), EXTRACT(DAY FROM "
                  "DATETIME + 0.000000)"},
             Case{"Asia/Kolkata", 2, At(2026, 1, 10),
                  "EXTRACT(YEAR FROM DATETIME + 0.229167),EXTRACT(MONTH FROM DATETIME + 0.229167)"},
             Case{"Europe/Berlin", 0, At(2026, 1, 10), hourly},
             Case{"America/New_York", 0, At(2026, 7, 10), hourly},
         }) {
        // Declared before the report so that the zone is in force for all its work; destruction
        // runs the other way round, so the old zone returns last.
        ZoneScope zone(c.zone);
        Bare b;
        b.report.m_summary = c.summary;
        b.report.m_start = c.start;
        CStr columns;
        b.report.GetIntervalColumns(columns);
        EXPECT_EQ(std::string(columns), c.columns) << c.zone << " " << c.summary;
    }
    // A half-hour zone groups its hours by UTC quarter hour.
    ZoneScope zone("Asia/Kolkata");
    // At 5:30 ahead, one UTC hour covers parts of two local ones: 05:00 to 05:29 UTC is still 10
    // o'clock there, and 05:30 to 05:59 is already 11. MINUTE/15 is a whole number from 0 to 3, so
    // quarters 0 and 1 can go to the first local hour and 2 and 3 to the second.
    Bare b;
    b.report.m_summary = 0;
    CStr columns;
    b.report.GetIntervalColumns(columns);
    EXPECT_EQ(std::string(columns), std::string(hourly) + ",EXTRACT(MINUTE FROM DATETIME)/15");
    // The text still holds the hourly columns here, so the empty result also shows that an unknown
    // summary clears what the caller passed in.
    b.report.m_summary = -1;
    b.report.GetIntervalColumns(columns);
    EXPECT_EQ(std::string(columns), "");
}

// With now at 10:37, range 14 ends at 11:00, the end of the current hour, and starts 25 hours
// earlier; range 15 starts 49 hours earlier. For range 0 the end of 1 June becomes 2 June 0:00, as
// the end is exclusive. For range 3 the same step would give 11 June 0:00, so it is held at 10:37.
TEST(ReportEngine, DateRanges) {
    struct Case {
        int range;
        qm::SystemTime end; // before
        qm::SystemTime wantStart, wantEnd;
    };
    const qm::SystemTime none{};
    for (const Case& c : {
             Case{14, none, At(2026, 6, 9, 10), At(2026, 6, 10, 11)},
             Case{15, none, At(2026, 6, 8, 10), At(2026, 6, 10, 11)},
             // The end date's day is included; never beyond now.
             Case{0, At(2026, 6, 1), At(2026, 5, 1), At(2026, 6, 2)},
             Case{3, At(2026, 6, 10), At(2026, 5, 1), At(2026, 6, 10, 10, 37)},
         }) {
        Bare b;
        // Every case begins with this start: ranges 14 and 15 replace it with their own, while 0
        // and 3 keep the given one.
        b.report.m_start = At(2026, 5, 1);
        b.report.m_end = c.end;
        b.report.ApplyDateRange(c.range);
        EXPECT_EQ(qm::CompareDateTime(b.report.m_start, c.wantStart), 0) << c.range;
        EXPECT_EQ(qm::CompareDateTime(b.report.m_end, c.wantEnd), 0) << c.range;
        EXPECT_EQ(b.report.m_dateRange, c.range);
    }
}

// A user above 0 decides the filter alone, even with a domain set; with user 0 the domain decides.
// The negative pair of a global administrator covers the whole server, where domain id 0 marks the
// side that is not local. Inbound leaves out mail that the user or domain sent to itself, and with
// no direction either side is enough.
TEST(ReportEngine, FilterOfEachCandidateAndDirection) {
    struct Case {
        int64_t user, domain;
        bool global;
        const char* texts[4]; // inbound, outbound, toLocal, none
    };
    for (const Case& c : {
             Case{7,
                  3,
                  false,
                  {"AND (TOUSERID=7 AND FROMUSERID<>7) ", "AND FROMUSERID=7 ", "AND TOUSERID=7 ",
                   "AND (TOUSERID=7 OR FROMUSERID=7) "}},
             Case{0,
                  3,
                  false,
                  {"AND (TODOMAINID=3 AND FROMDOMAINID<>3) ", "AND FROMDOMAINID=3 ", "AND TODOMAINID=3 ",
                   "AND (TODOMAINID=3 OR FROMDOMAINID=3) "}},
             Case{-1, -2, true, {"AND FROMDOMAINID=0", "AND FROMDOMAINID<>0", "AND TODOMAINID<>0", ""}},
         }) {
        Bare b;
        b.report.m_user = c.user;
        b.report.m_domain = c.domain;
        b.report.m_callerIsGlobalAdmin = c.global;
        // Differs from the filtered user 7, so a filter built from the caller instead of the
        // chosen user would show.
        b.report.m_callerUserId = 5;
        // One row for each text of the case, in the same order. The empty last row is filled with
        // false, which asks for no direction.
        const bool flags[4][3] = {{true, false, false}, {false, true, false}, {false, false, true}, {}};
        for (int i = 0; i < 4; ++i) {
            CStr where;
            EXPECT_TRUE(b.report.BuildWhereClause(where, flags[i][0], flags[i][1], flags[i][2]));
            // The range comes first in each clause as two parameters, start included and end
            // excluded, so adjoining ranges never count a message twice.
            EXPECT_EQ(std::string(where), std::string("DATETIME >= ? AND DATETIME < ? ") + c.texts[i]);
        }
    }
}

// The wider left margin belongs to the two line charts, and only off the dashboard. The preset's
// name is the subcaption unless custom dates are in use or the range has no such name: the fourth
// case has range 14 and still shows its dates.
TEST(ReportEngine, ChartAttributesAndStyles) {
    struct Case {
        const char* file;
        bool dashboard;
        bool custom;
        int range;
        bool leftMargin;
        const char* subCaption;
    };
    for (const Case& c : {
             Case{"Line.swf", false, false, 14, true, "Last 24 hours"},
             Case{"MSLine.swf", false, false, 15, true, "Last 48 hours"},
             Case{"Line.swf", true, false, 14, false, "Last 24 hours"},
             Case{"Bar2D.swf", false, true, 14, false, "6/1/2026 - 6/10/2026"},
             Case{"Bar2D.swf", false, false, 0, false, "6/1/2026 - 6/10/2026"},
         }) {
        Bare b;
        b.report.m_chartFile = c.file;
        b.report.m_dashboard = c.dashboard;
        b.report.m_customDate = c.custom;
        b.report.m_dateRange = c.range;
        b.report.m_start = At(2026, 6, 1);
        b.report.m_end = At(2026, 6, 10);
        b.report.SetChartAttributes("Cap", "Y", "X");
        const std::string xml = Xml(b.doc);
        // rfind with position 0 can match only at the very start, so this is a test for a prefix,
        // and it fixes the order of the attributes too.
        EXPECT_EQ(xml.rfind("<chart caption=\"Cap\" subCaption=\"" + std::string(c.subCaption) +
                                "\" yAxisName=\"Y\" xAxisName=\"X\" showValues=\"0\" lineThickness=\"2\"",
                            0),
                  0u)
            << xml;
        EXPECT_EQ(Attribute(xml, "chartLeftMargin") == "25", c.leftMargin) << xml;
        EXPECT_EQ(Attribute(xml, "formatNumberScale"), "0");
        EXPECT_NE(xml.find("chartRightMargin=\"30\" "), std::string::npos);
        EXPECT_NE(xml.find("><styles><definition><style name=\"myCaptionFont\" type=\"font\" font=\"Arial\" "
                           "size=\"16\"/></definition><application><apply toObject=\"Caption\" "
                           "styles=\"myCaptionFont\"/></application></styles></chart>"),
                  std::string::npos)
            << xml;
    }
}

// The pattern passes through two layers of escaping. In ddown only the markup counts, so a quote
// becomes &quot; and & becomes &amp;. In link the text also sits inside a script string: the quote
// first gets a backslash, and ( ) + ; turn into \x28 \x29 \x2B \x3B. Without the script layer the
// quote would end the string once the browser has undone the markup, and the rest would run as
// code.
TEST(ReportEngine, DrillDownLinkCannotLeaveItsString) {
    Bare b;
    b.report.m_user = 4;
    b.report.m_domain = 2;
    // Moves inside the chart and onto a new set element, because SetDrillDown writes its
    // attributes on the current element.
    b.doc.EnterElement();
    b.doc.AddElement("set");
    b.report.SetDrillDown("pattern=\"a\")+alert(1);//&x");
    const std::string xml = Xml(b.doc);
    EXPECT_NE(xml.find("ddown=\"pattern=&quot;a&quot;)+alert(1);//&amp;x&amp;user=4&amp;domain=2\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("link=\"JavaScript:PAGE.drilldown(&quot;pattern=\\&quot;a\\&quot;\\x29\\x2Balert\\x281\\x29"
                       "\\x3B//&amp;x&amp;user=4&amp;domain=2&quot;)\""),
              std::string::npos)
        << xml;
}

// The limit counts bytes, but a UTF-8 character is never split. 24 letters and a two-byte
// character make 26 bytes; byte 25 is only its first half, so the whole character goes. With 23
// letters it ends exactly at 25 and stays. Of two three-byte characters, a limit of 4 leaves one.
TEST(ReportEngine, LabelsCutAtACharacter) {
    struct Case {
        std::string text;
        size_t limit;
        std::string head;
    };
    for (const Case& c : {
             Case{"abcdef", 25, "abcdef"},
             Case{std::string(24, 'z') + "\xC3\xBC", 25, std::string(24, 'z')},
             Case{std::string(23, 'z') + "\xC3\xBC" + "x", 25, std::string(23, 'z') + "\xC3\xBC"},
             Case{"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
         }) {
        EXPECT_EQ(CutAtCharacter(c.text, c.limit), c.head) << c.text;
    }
}

TEST(ReportEngine, DatabaseErrorLeavesTheChartWithoutData) {
    using Member = void (CReportsBase::*)();
    struct Case {
        const char* name;
        Member member;
        // True for the charts with several series, which write an empty categories element even
        // when no data could be read.
        bool seriesElements;
    };
    for (const Case& c : {
             Case{"Inbound", &CReportsBase::InboundReport, false},
             Case{"Bandwidth", &CReportsBase::BandwidthReport, false},
             Case{"InVsOut", &CReportsBase::InVsOutReport, true},
             Case{"JunkSpam", &CReportsBase::JunkSpamReport, true},
             Case{"Recipients", &CReportsBase::RecipientsReport, false},
             Case{"Senders", &CReportsBase::SendersReport, false},
         }) {
        Bare b; // its connection was never opened
        b.report.m_results = true;
        // Lets the report get as far as its statement; a caller without rights to any domain would
        // end with no data and no database error, which would prove nothing here.
        b.report.m_callerIsGlobalAdmin = true;
        b.report.m_summary = 1;
        b.report.m_start = At(2026, 6, 1);
        b.report.m_end = At(2026, 6, 10);
        (b.report.*c.member)();
        // The cursor is back on the chart element.
        b.doc.SetAttribute("after", "1");
        const std::string xml = Xml(b.doc);
        EXPECT_EQ(xml.find("<set"), std::string::npos) << c.name << " " << xml;
        EXPECT_EQ(xml.find("<categories/>") != std::string::npos, c.seriesElements) << c.name << " " << xml;
        EXPECT_NE(xml.find("caption=\""), std::string::npos) << xml;
        // The chart has children, so its tag ends in ">". A cursor left on an empty element such
        // as categories would have produced "/>" after the attribute.
        EXPECT_NE(xml.find(" after=\"1\">"), std::string::npos) << xml;
        EXPECT_FALSE(b.db.LastError().empty()) << c.name;
        EXPECT_EQ(b.report.m_pointCount, 0);
    }
}

// ---- On the database ----------------------------------------------------------

class ReportsDbTest : public dbtest::SharedDatabaseTest {
protected:
    // A skip or fatal failure in the base returns only from the base's own SetUp, so it must be
    // checked before the database is touched. The accounts are loaded once and shared by the
    // tests, while messages and traffic are emptied before each, so every test writes its own
    // rows.
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        UseProjectTexts();
        if (fixture_.accounts.empty())
            ASSERT_TRUE(fixture_.Load(Db(), std::string(QM_SOURCE_DIR) + "/webpages/tests/report_fixture.txt", true));
        Exec("delete from messages");
        Exec("delete from bandwidth");
    }
    static void TearDownTestSuite() {
        // Empties the static fixture so that a further run of the suite in the same process loads
        // its accounts again instead of keeping ids from the earlier load.
        fixture_ = ChartFixture();
        dbtest::SharedDatabaseTest::TearDownTestSuite();
    }

    // Every chart is made as of 10:37 on 10 June 2026, so date_range=14 runs from 9 June 10:00 to
    // 10 June 11:00 and gives 25 hourly points.
    ChartRun Run(const std::string& caller, const std::string& query) {
        return RunChart(Db(), fixture_, caller, query, At(2026, 6, 10, 10, 37));
    }
    // `count` messages at one UTC time, through the writer.
    void Messages(int count, const std::string& utc, const std::string& from, const std::string& to, int state,
                  int reason) {
        ASSERT_TRUE(fixture_.WriteMessages(Db(), count, utc, from, to, state, reason));
    }

    static inline ChartFixture fixture_;
};

// MyAccount=1 restricts the chart to the caller and overrules a user in the query, as ann's second
// case shows. Without it she must name herself. dan reaches domain A and its users but not B,
// while gil may ask for B. A name in braces stands for an id that the fixture supplies.
TEST_F(ReportsDbTest, RightsOfEachCaller) {
    Messages(1, "2026-06-10 07:00:00", "x@outside.example", "ann@alpha.test", 3, 0);
    struct Case {
        const char* caller;
        std::string query;
        int refusal;      // the refusal's text; 0 when the chart is made
        std::string user; // the user the chart is restricted to
    };
    for (const Case& c : {
             Case{"ann", "MyAccount=1", 0, "{ann}"},
             Case{"ann", "MyAccount=1&user={bob}", 0, "{ann}"},
             Case{"ann", "user={ann}", 0, "{ann}"},
             Case{"ann", "", 7651, ""},
             Case{"ann", "user={bob}", 7654, ""},
             Case{"ann", "domain={A}", 7651, ""},
             Case{"ann", "user={cay}", 7654, ""},
             Case{"dan", "user={bob}", 0, "{bob}"},
             Case{"dan", "domain={A}", 0, "0"},
             Case{"dan", "user={cay}", 7650, ""},
             Case{"dan", "domain={B}", 7650, ""},
             Case{"eve", "domain={A}", 7650, ""},
             Case{"gil", "domain={B}", 0, "0"},
             Case{"", "", 7651, ""},
         }) {
        const std::string query = "Type=Inbound&Results=1&date_range=14&" + c.query;
        SCOPED_TRACE(std::string(c.caller) + " " + query);
        const ChartRun run = Run(c.caller, query);
        if (c.refusal != 0) {
            EXPECT_EQ(run.error, CLanguageStrings::Instance().GetString("en", c.refusal));
            // The refusal has to come before the report's statement, not after reading data that
            // is then thrown away.
            EXPECT_EQ(run.statements, 0);
            EXPECT_EQ(run.xml.find("<set"), std::string::npos) << run.xml;
            continue;
        }
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.statements, 1);
        // Only one message exists, yet each hour of the range has its point: hours without rows
        // are filled in.
        EXPECT_EQ(run.points, 25);
        // The drill-down link carries the user the chart was really restricted to, or 0 for a
        // whole domain. The closing &amp; is part of the search so that an id cannot match the
        // beginning of a longer one.
        EXPECT_NE(run.xml.find("&amp;user=" + fixture_.WithIds(c.user) + "&amp;"), std::string::npos) << run.xml;
    }
}

TEST_F(ReportsDbTest, CallerWithoutDomainsRunsNothing) {
    // Puts a message inside the range, so that an empty chart comes from the caller's rights and
    // not from an empty table.
    Messages(1, "2026-06-10 07:00:00", "x@outside.example", "cay@beta.test", 3, 0);
    for (const char* type : {"Inbound", "InVsOut", "GoodVsJunk", "JunkSpam", "Bandwidth", "InVirus", "Recipients",
                             "Senders", "SpamDomains", "RecipientsSize", "OutVirusName"}) {
        SCOPED_TRACE(type);
        const ChartRun run = Run("nod", std::string("Type=") + type + "&Results=1&date_range=14");
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.statements, 0);
        EXPECT_EQ(run.xml.find("<set"), std::string::npos) << run.xml;
        EXPECT_NE(run.xml.find("caption="), std::string::npos) << run.xml;
    }
}

TEST_F(ReportsDbTest, BadInputIsRefusedBeforeAnyQuery) {
    struct Case {
        std::string query;
        const char* field;
    };
    const std::string custom =
        "custom_date=1&start_year=2026&start_month=4&start_day=1&end_year=2026&end_month=4"
        "&end_day=30&";
    // A later parameter replaces the earlier one of the same name, so each case spoils one part of
    // the good April range. Days are held to their month: 31 fails in April and 29 in February
    // 2026. The month is checked even under date_range=14, which does not use it, and a range that
    // needs dates fails at start_year when none are given.
    for (const Case& c : {
             Case{custom + "start_month=13", "start_month"},
             Case{custom + "start_month=0", "start_month"},
             Case{custom + "start_day=31", "start_day"},
             Case{custom + "end_month=2&end_day=29", "end_day"},
             Case{custom + "end_year=0", "end_year"},
             Case{custom + "end_year=10000", "end_year"},
             Case{custom + "start_year=-1", "start_year"},
             Case{custom + "max_lines=0", "max_lines"},
             Case{custom + "max_lines=10000", "max_lines"},
             Case{custom + "max_lines=-5", "max_lines"},
             Case{"date_range=14&start_month=13", "start_month"},
             Case{"date_range=3", "start_year"},
             Case{"custom_date=1", "start_year"},
         }) {
        for (const char* type : {"Inbound", "Recipients"}) {
            const std::string query = std::string("Type=") + type + "&Results=1&" + c.query;
            SCOPED_TRACE(query);
            const ChartRun run = Run("gil", query);
            EXPECT_EQ(run.errorField, c.field) << run.error;
            EXPECT_NE(run.error.find(c.field), std::string::npos) << run.error;
            EXPECT_EQ(run.statements, 0);
        }
    }
    // The bounds themselves are taken.
    for (const char* query : {"max_lines=1", "max_lines=9999", "start_day=30&end_month=2&end_day=28"}) {
        const ChartRun run = Run("gil", custom + "Type=Inbound&Results=1&" + query);
        EXPECT_EQ(run.error, "") << query;
        EXPECT_EQ(run.statements, 1) << query;
    }
}

// An unknown summary falls back to a length that suits the range: hours for 14 and 15, days for
// the April dates. Range 0 includes its end day and gives 30 points, but custom dates stop at 30
// April 0:00 and give 29. Hourly points would number 29 * 24 = 696, so max_lines cuts them to 5.
TEST_F(ReportsDbTest, IntervalLengthWithoutAUsableSummary) {
    struct Case {
        std::string query;
        int points;
    };
    const std::string april = "start_year=2026&start_month=4&start_day=1&end_year=2026&end_month=4&end_day=30";
    for (const Case& c : {
             Case{"date_range=14", 25},
             Case{"date_range=14&summary=7", 25},
             Case{"date_range=15&summary=-3", 49},
             Case{"date_range=0&" + april, 30},
             Case{"custom_date=1&summary=9&" + april, 29},
             Case{"custom_date=1&summary=2&" + april, 1},
             Case{"custom_date=1&summary=0&max_lines=5&" + april, 5},
         }) {
        const ChartRun run = Run("gil", "Type=Outbound&Results=1&" + c.query);
        EXPECT_EQ(run.error, "") << c.query;
        EXPECT_EQ(run.points, c.points) << c.query;
    }
}

// The parts are summed before the division: 500 + 400 + 99 = 999 gives 0 and 500 + 400 + 100 =
// 1000 gives 1, so the kilobyte is 1000 bytes and the rest is dropped, not rounded.
TEST_F(ReportsDbTest, TrafficBelowAKilobyteIsZero) {
    LogBandwidth(Db(), 500, 400, 99, 0, reporttest::StoredTime("2026-06-10 05:00:00"));
    LogBandwidth(Db(), 500, 400, 100, 0, reporttest::StoredTime("2026-06-10 06:00:00"));
    // The labels name local hours, so without a fixed zone "5 AM" would depend on the machine.
    ZoneScope zone("UTC");
    const ChartRun run = Run("gil", "Type=Bandwidth&Results=1&Chart=1&date_range=14");
    EXPECT_NE(run.xml.find("label=\"5 AM\" value=\"0\""), std::string::npos) << run.xml;
    EXPECT_NE(run.xml.find("label=\"6 AM\" value=\"1\""), std::string::npos) << run.xml;
    EXPECT_NE(run.xml.find("numberScaleUnit=\"MB,GB,TB\""), std::string::npos);
    EXPECT_NE(run.xml.find("chartBottomMargin=\"40\""), std::string::npos);
    // Traffic charts scale their numbers by the units above, so the attribute that turns scaling
    // off in other charts must be absent.
    EXPECT_EQ(run.xml.find("formatNumberScale"), std::string::npos);
}

// The two messages of state 3 have the same reason as the three of state 6, so only the state
// keeps them out; otherwise the first series would show 5. The message with state 9 and reason 36
// falls into none of the six series.
TEST_F(ReportsDbTest, JunkByTypeSkipsDeliveredMail) {
    Messages(2, "2026-06-10 05:00:00", "x@outside.example", "ann@alpha.test", 3, 12);
    Messages(1, "2026-06-10 05:00:00", "x@outside.example", "ann@alpha.test", 2, 15);
    Messages(3, "2026-06-10 05:00:00", "x@outside.example", "ann@alpha.test", 6, 12);
    Messages(1, "2026-06-10 05:00:00", "x@outside.example", "ann@alpha.test", 9, 36);
    ZoneScope zone("UTC");
    const ChartRun run = Run("gil", "Type=JunkSpam&Results=1&Chart=1&date_range=14");
    // Series in order; the 5 AM point is the 20th of 25.
    std::vector<std::string> values;
    for (size_t at = run.xml.find("<dataset"); at != std::string::npos; at = run.xml.find("<dataset", at + 1)) {
        size_t set = at;
        // Range 14 starts at 10 AM on 9 June: 14 points reach 11 PM, five more run from midnight
        // to 4 AM, and the next is 5 AM. The search starts at the series' own dataset element, so
        // the count begins anew for each.
        for (int i = 0; i < 20; ++i) set = run.xml.find("<set ", set + 1);
        values.push_back(Attribute(run.xml.substr(set), "value"));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"3", "0", "0", "0", "0", "0"})) << run.xml;
}

// The wider axis step needs all three: a dashboard chart, a type that supports it, and a largest
// value of at least 1000. SpamRecipients stays unscaled at the same count.
TEST_F(ReportsDbTest, DashboardScaleFromAThousand) {
    struct Case {
        const char* type;
        int count;
        bool dashboard;
        bool scaled;
    };
    for (const Case& c : {
             Case{"Recipients", 999, true, false},
             Case{"Recipients", 1000, true, true},
             Case{"Recipients", 1000, false, false},
             Case{"SpamDomains", 999, true, false},
             Case{"SpamDomains", 1000, true, true},
             Case{"SpamRecipients", 1000, true, false},
         }) {
        Exec("delete from messages");
        // Bulk rows: the writer's thousand transactions add nothing here.
        Exec("execute block as declare i integer = 0; begin while (i < " + std::to_string(c.count) +
             ") do begin insert into messages (id, todomainid, touserid, fromdomainid, fromuserid, state, reason, "
             "datetime, filesize, mailfrom, rcptto, fromuser, fromdomain) values (gen_id(gen_messages, 1), " +
             std::to_string(fixture_.domainIds.at("A")) +
             ", 0, 0, 0, 6, 12, '2026-06-10 05:00:00', 10, "
             "'s@Bulk.Example', 'many@alpha.test', 's', 'bulk.example'); i = i + 1; end end");
        const std::string query =
            std::string("Type=") + c.type + "&Results=1&date_range=14" + (c.dashboard ? "&Dashboard=1" : "");
        const ChartRun run = Run("gil", query);
        SCOPED_TRACE(query + " " + std::to_string(c.count));
        EXPECT_NE(run.xml.find("value=\"" + std::to_string(c.count) + "\""), std::string::npos) << run.xml;
        EXPECT_EQ(run.xml.find("yAxisValuesStep=\"2\"") != std::string::npos, c.scaled) << run.xml;
        EXPECT_EQ(run.xml.find("numDivLines=\"5\"") != std::string::npos, c.scaled) << run.xml;
        if (c.dashboard) {
            EXPECT_NE(run.xml.find("&amp;date_range=14&amp;user=0"), std::string::npos) << run.xml;
        }
    }
}

// SetUp has emptied the table, so the statement runs and finds nothing. The single set with an
// empty label and 0 keeps the chart from having no data element at all.
TEST_F(ReportsDbTest, EmptyRangeGivesOneEmptyBar) {
    for (const char* type : {"Recipients", "Senders", "RecipientsSize", "SendersSize", "SpamDomains", "SpamRecipients",
                             "InVirusName", "OutVirusName"}) {
        const ChartRun run = Run("gil", std::string("Type=") + type + "&Results=1&date_range=14");
        std::string xml = run.xml;
        std::erase(xml, '\r');
        std::erase(xml, '\n');
        EXPECT_NE(xml.find("</styles><set label=\"\" value=\"0\"/></chart>"), std::string::npos) << xml;
        EXPECT_EQ(run.statements, 1);
    }
}

// Without Results=1 only the frame of the chart is made, even for a caller who may see everything
// in it.
TEST_F(ReportsDbTest, WithoutResultsNothingIsQueried) {
    for (const char* type : {"Inbound", "InVsOut", "Bandwidth", "Recipients", "SendersSize"}) {
        const ChartRun run = Run("gil", std::string("Type=") + type + "&date_range=14");
        EXPECT_EQ(run.statements, 0) << type;
        EXPECT_EQ(run.xml.find("<set"), std::string::npos) << run.xml;
    }
    const ChartRun run = Run("gil", "Type=GoodVsJunk&date_range=14");
    EXPECT_NE(run.xml.find("<categories/>"), std::string::npos) << run.xml;
    // A chart with several series still writes each one's name and colour; the element closes at
    // once because it has no points.
    EXPECT_NE(run.xml.find("<dataset seriesName=\"Good\" color=\"500000\"/>"), std::string::npos) << run.xml;
}

} // namespace
