#include "webpages/ReportsBase.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/fb/FbStatement.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "services/MaintenanceClock.h"
#include "services/URLDecoder.h"
#include "services/XMLDataClass.h"

#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* kReportsBaseSource = __FILE__;

// Month texts, January to December.
constexpr int kMonthTexts[12] = {1304, 1268, 1321, 1151, 1322, 1309, 1307, 1158, 1402, 1342, 1339, 1209};
constexpr int kTextBeforeNoon = 1642;
constexpr int kTextAfterNoon = 1643;
constexpr int kTextBadParameter = 2601;
constexpr int kMaxLinesLimit = 9999;
constexpr int kMaxYear = 9999;

[[noreturn]] void ThrowBadParameter(const char* field, int line) {
    CStr message;
    message.FormatResource(kTextBadParameter, field);
    throw CExceptObj(&message, field, kReportsBaseSource, line, false, 0, 0);
}

// Checks one date of the range; the field named is the first wrong one.
void CheckDate(const qm::SystemTime& d, const char* yearField, const char* monthField, const char* dayField) {
    if (d.wYear < 1 || d.wYear > kMaxYear) ThrowBadParameter(yearField, __LINE__);
    if (d.wMonth < 1 || d.wMonth > 12) ThrowBadParameter(monthField, __LINE__);
    if (d.wDay < 1 || d.wDay > qm::DaysInMonth(d.wMonth, d.wYear)) ThrowBadParameter(dayField, __LINE__);
}

} // namespace

std::string CutAtCharacter(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

CReportsBase::CReportsBase(CSmtpDB& db, CXmlDocument& chart, const std::string& language)
    : CReportsBase(db, chart, language, SystemMaintenanceClock()) {}

CReportsBase::CReportsBase(CSmtpDB& db, CXmlDocument& chart, const std::string& language,
                           const IMaintenanceClock& clock)
    : m_db(db), m_doc(chart), m_language(language.empty() ? "en" : language), m_clock(clock) {}

CReportsBase::~CReportsBase() = default;

CStr CReportsBase::Text(int id) const { return CStr(m_language.c_str(), id); }

void CReportsBase::Observe(const std::string& sql) const {
    if (m_observer) m_observer(sql);
}

void CReportsBase::ReadParameters(CISAPIData& request, CXMLDataClass& rights) {
    int32_t number = 0;
    if (request.GetInt("user", number, true)) m_user = number;
    if (request.GetInt("domain", number, true)) m_domain = number;
    bool flag = false;
    if (request.GetBool("MyAccount", flag, true) && flag) m_user = request.User().userId;

    rights.RequireScopeAccess(m_user, m_domain);

    m_callerIsGlobalAdmin = request.User().isGlobalAdmin;
    m_callerUserId = request.User().userId;

    if (request.GetBool("Chart", flag, true)) m_chart = flag;
    if (request.GetBool("Results", flag, true)) m_results = flag;
    if (request.GetBool("Dashboard", flag, true)) m_dashboard = flag;
    std::string text;
    if (request.GetString("Type", text, true)) m_type = text;
    int64_t value = 0;
    if (request.GetInt64("summary", value, true)) m_summary = value >= kHourly && value <= kMonthly ? int(value) : -1;
    if (request.GetBool("custom_date", flag, true)) m_customDate = flag;
    if (request.GetInt64("date_range", value, true)) m_dateRange = int(value);
    if (request.GetInt64("max_lines", value, true)) {
        if (value < 1 || value > kMaxLinesLimit) ThrowBadParameter("max_lines", __LINE__);
        m_maxLines = int(value);
    }
    const struct {
        const char* name;
        uint16_t* field;
    } dates[] = {
        {"start_year", &m_start.wYear}, {"start_month", &m_start.wMonth}, {"start_day", &m_start.wDay},
        {"end_year", &m_end.wYear},     {"end_month", &m_end.wMonth},     {"end_day", &m_end.wDay},
    };
    for (const auto& d : dates) {
        if (!request.GetInt64(d.name, value, true)) continue;
        const bool year = std::string_view(d.name).ends_with("year");
        const bool month = std::string_view(d.name).ends_with("month");
        if (value < 1 || value > (year ? kMaxYear : month ? 12 : 31)) ThrowBadParameter(d.name, __LINE__);
        *d.field = uint16_t(value);
    }

    // Nothing below may meet a date that is no calendar date: the month
    // indexes its text and the range is stepped a day at a time. The
    // rolling ranges do not use the dates.
    const bool rolling = !m_customDate && (m_dateRange == kLast24Hours || m_dateRange == kLast48Hours);
    if (!rolling) {
        CheckDate(m_start, "start_year", "start_month", "start_day");
        CheckDate(m_end, "end_year", "end_month", "end_day");
    }
    // Without a usable interval length the interval never advances.
    if (m_summary < kHourly || m_summary > kMonthly) m_summary = rolling ? kHourly : kDaily;

    if (!m_customDate) ApplyDateRange(m_dateRange);
}

void CReportsBase::ApplyDateRange(int rangeChoice) {
    m_dateRange = rangeChoice;
    const qm::SystemTime now = m_clock.LocalNow();
    if (rangeChoice == kLast24Hours || rangeChoice == kLast48Hours) {
        qm::SystemTime hour{};
        hour.wYear = now.wYear;
        hour.wMonth = now.wMonth;
        hour.wDay = now.wDay;
        hour.wHour = now.wHour;
        qm::AddHours(hour, m_end, 1);
        qm::AddHours(hour, m_start, rangeChoice == kLast24Hours ? -24 : -48);
        return;
    }
    qm::SystemTime end;
    qm::AddDays(m_end, end, 1);
    m_end = qm::CompareDateTime(now, end) > 0 ? now : end;
}

qm::SystemTime CReportsBase::GetIntervalStart() const {
    qm::SystemTime key = m_start;
    if (m_summary == kDaily) key.wHour = 0;
    if (m_summary == kMonthly) {
        key.wDay = 1;
        key.wHour = 0;
    }
    return key;
}

void CReportsBase::NextInterval() {
    switch (m_summary) {
        case kHourly:
            qm::AddHours(m_start, m_start, 1);
            break;
        case kDaily:
            qm::AddDays(m_start, m_start, 1);
            m_start.wHour = 0;
            break;
        case kMonthly:
            if (++m_start.wMonth > 12) {
                m_start.wMonth = 1;
                ++m_start.wYear;
            }
            m_start.wDay = 1;
            m_start.wHour = 0;
            break;
        default:
            break;
    }
}

void CReportsBase::GetIntervalLabel(CStr& out) const {
    out.clear();
    if (m_summary == kMonthly) {
        if (m_start.wMonth < 1 || m_start.wMonth > 12) return;
        out.Format("%s - %d", Text(kMonthTexts[m_start.wMonth - 1]).c_str(), int(m_start.wYear));
    } else if (m_summary == kDaily) {
        out.Format("%04d-%02d-%02d", int(m_start.wYear), int(m_start.wMonth), int(m_start.wDay));
    } else if (m_summary == kHourly) {
        const int hour = m_start.wHour;
        const int shown = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
        const CStr suffix = Text(hour < 12 ? kTextBeforeNoon : kTextAfterNoon);
        if (m_chart && !IntervalNamesItsDay())
            out.Format("%d %s", shown, suffix.c_str());
        else
            out.Format("%04d-%02d-%02d - %d %s", int(m_start.wYear), int(m_start.wMonth), int(m_start.wDay), shown,
                       suffix.c_str());
    }
}

// A chart names the day at its first point and where a day begins: the
// hours alone repeat within a range of more than a day.
bool CReportsBase::IntervalNamesItsDay() const {
    return m_chart && m_summary == kHourly && (m_pointCount == 0 || m_start.wHour == 0);
}

void CReportsBase::GetIntervalAxisName(CStr& out) const {
    out.clear();
    if (m_summary == kHourly) out = Text(1290);
    if (m_summary == kDaily) out = Text(1194);
    if (m_summary == kMonthly) out = Text(1331);
}

void CReportsBase::GetIntervalStartParam(CStr& out) const {
    out.Format("interval_start=%d", int32_t(qm::SystemTimeToUnix(m_start)));
}

// A zone whose offset is not a whole hour would turn every UTC hour into a
// local half or quarter hour that matches no interval: there the hourly
// groups are UTC quarter hours, which fall wholly into one local hour.
bool CReportsBase::SubHourGroups() const {
    qm::TimeZoneRules rules;
    if (!qm::GetTimeZoneRules(rules)) return false;
    return rules.baseBias % 60 != 0 || (rules.baseBias + rules.daylightDelta) % 60 != 0;
}

void CReportsBase::GetIntervalColumns(CStr& out) const {
    out.clear();
    if (m_summary == kHourly) {
        out =
            "EXTRACT(YEAR FROM DATETIME),EXTRACT(MONTH FROM DATETIME),EXTRACT(DAY FROM DATETIME),EXTRACT(HOUR FROM "
            "DATETIME)";
        if (SubHourGroups()) out += ",EXTRACT(MINUTE FROM DATETIME)/15";
        return;
    }
    if (m_summary != kDaily && m_summary != kMonthly) return;
    // The offset in force at the start date serves the whole range.
    int bias = 0;
    qm::TimeZoneRules rules;
    if (qm::GetTimeZoneRules(rules)) {
        bias = rules.baseBias;
        if (qm::IsDaylightTime(rules, m_start)) bias += rules.daylightDelta;
    }
    const char* op = bias > 0 ? "-" : "+";
    const double days = std::abs(bias) / 1440.0;
    if (m_summary == kDaily)
        out.Format(
            "EXTRACT(YEAR FROM DATETIME %s %f),EXTRACT(MONTH FROM DATETIME %s %f), EXTRACT(DAY FROM DATETIME "
            "%s %f)",
            op, days, op, days, op, days);
    else
        out.Format("EXTRACT(YEAR FROM DATETIME %s %f),EXTRACT(MONTH FROM DATETIME %s %f)", op, days, op, days);
}

qm::SystemTime CReportsBase::ReadIntervalKey(fb::Statement& st, int& column) {
    qm::SystemTime key = m_start;
    m_lastKeyOffset = 0;
    key.wYear = uint16_t(st.GetInt32(column++));
    key.wMonth = uint16_t(st.GetInt32(column++));
    if (m_summary == kMonthly) {
        key.wDay = 1;
        key.wHour = 0;
    } else if (m_summary == kDaily) {
        key.wDay = uint16_t(st.GetInt32(column++));
        key.wHour = 0;
    } else {
        qm::SystemTime utc{};
        utc.wYear = key.wYear;
        utc.wMonth = key.wMonth;
        utc.wDay = uint16_t(st.GetInt32(column++));
        utc.wHour = uint16_t(st.GetInt32(column++));
        if (column <= st.Columns()) utc.wMinute = uint16_t(st.GetInt32(column++) * 15);
        qm::SystemTime local;
        qm::UtcToLocal(local, utc);
        m_lastKeyOffset = int(qm::MinutesBetween(utc, local));
        key.wYear = local.wYear;
        key.wMonth = local.wMonth;
        key.wDay = local.wDay;
        key.wHour = local.wHour;
    }
    return key;
}

void CReportsBase::BindDateRange(fb::Statement& st, int& param) const {
    for (const qm::SystemTime* local : {&m_start, &m_end}) {
        qm::DbTimestamp ts;
        qm::LocalTimeToTimestamp(ts, *local);
        st.Set(param++, fb::Timestamp::FromStored(ts.date, ts.time));
    }
}

bool CReportsBase::BuildWhereClause(CStr& out, bool inbound, bool outbound, bool toLocal) {
    out = "DATETIME >= ? AND DATETIME < ? ";
    // Rows: inbound, outbound, toLocal, none; columns: user, domain, the
    // caller's domains, unrestricted.
    static const char* const kFilters[4][4] = {
        {"AND (TOUSERID=%I64d AND FROMUSERID<>%I64d) ", "AND (TODOMAINID=%I64d AND FROMDOMAINID<>%I64d) ",
         "AND (FROMDOMAINID NOT IN (%s) AND TODOMAINID IN (%s))", "AND FROMDOMAINID=0"},
        {"AND FROMUSERID=%I64d ", "AND FROMDOMAINID=%I64d ", "AND FROMDOMAINID IN (%s)", "AND FROMDOMAINID<>0"},
        {"AND TOUSERID=%I64d ", "AND TODOMAINID=%I64d ", "AND TODOMAINID IN (%s)", "AND TODOMAINID<>0"},
        {"AND (TOUSERID=%I64d OR FROMUSERID=%I64d) ", "AND (TODOMAINID=%I64d OR FROMDOMAINID=%I64d) ",
         "AND (TODOMAINID IN (%s) OR FROMDOMAINID IN (%s))", ""},
    };
    const int row = inbound ? 0 : outbound ? 1 : toLocal ? 2 : 3;
    CStr filter;
    if (m_user > 0) {
        filter.Format(kFilters[row][0], m_user, m_user);
    } else if (m_domain > 0) {
        filter.Format(kFilters[row][1], m_domain, m_domain);
    } else if (!m_callerIsGlobalAdmin && m_callerUserId != 0) {
        // The id list is the database's own numbers.
        std::string ids;
        if (!GetAdminDomainIdList(m_db, ids, m_callerUserId) || ids.empty()) return false;
        filter.Format(kFilters[row][2], ids.c_str(), ids.c_str());
    } else {
        filter = kFilters[row][3];
    }
    out += filter;
    return true;
}

void CReportsBase::SetChartAttributes(const CStr& caption, const CStr& yAxisName, const CStr& xAxisName) {
    m_doc.SetAttribute("caption", caption);
    CStr sub;
    if (!m_customDate && m_dateRange == kLast24Hours)
        sub = Text(1312);
    else if (!m_customDate && m_dateRange == kLast48Hours)
        sub = Text(1313);
    else
        sub.Format("%d/%d/%d - %d/%d/%d", int(m_start.wMonth), int(m_start.wDay), int(m_start.wYear), int(m_end.wMonth),
                   int(m_end.wDay), int(m_end.wYear));
    m_doc.SetAttribute("subCaption", sub);
    m_doc.SetAttribute("yAxisName", yAxisName);
    m_doc.SetAttribute("xAxisName", xAxisName);
    static const char* const kFixed[][2] = {
        {"showValues", "0"},           {"lineThickness", "2"},
        {"lineColor", "500000"},       {"alternateHGridColor", "FCB541"},
        {"alternateHGridAlpha", "15"}, {"alternateVGridColor", "FCB541"},
        {"alternateVGridAlpha", "15"}, {"slantLabels", "1"},
        {"labelDisplay", "ROTATE"},    {"useRoundEdges", "1"},
        {"chartRightMargin", "30"},
    };
    for (const auto& a : kFixed) m_doc.SetAttribute(a[0], a[1]);
    CStr file = m_chartFile;
    file.MakeLower();
    if (!m_dashboard && file.find("line") != std::string::npos) m_doc.SetAttribute("chartLeftMargin", "25");
    if (m_doc.GetNumberScaleUnit().empty()) m_doc.SetAttribute("formatNumberScale", "0");

    // The styles block is the chart's first child.
    m_doc.AddElement("styles", {}, kXmlChild | kXmlBefore);
    m_doc.EnterElement();
    m_doc.EnterElement();
    m_doc.AddElement("definition");
    m_doc.EnterElement();
    m_doc.AddElement("style");
    m_doc.SetAttribute("name", "myCaptionFont");
    m_doc.SetAttribute("type", "font");
    m_doc.SetAttribute("font", "Arial");
    m_doc.SetAttribute("size", "16");
    m_doc.LeaveElement();
    m_doc.AddElement("application");
    m_doc.EnterElement();
    m_doc.AddElement("apply");
    m_doc.SetAttribute("toObject", "Caption");
    m_doc.SetAttribute("styles", "myCaptionFont");
    m_doc.LeaveElement();
    m_doc.LeaveElement();
    m_doc.LeaveElement();
}

void CReportsBase::SetDrillDown(const CStr& query) {
    CStr q;
    q.Format("%s&user=%I64d&domain=%I64d", query.c_str(), m_user, m_domain);
    m_doc.SetAttribute("ddown", q);
    // Escaped, so that an address in the query cannot end the script string.
    CStr script = q;
    script.EscapeJavaScript();
    m_doc.SetAttribute("link", "JavaScript:PAGE.drilldown(\"" + script + "\")");
}

void CReportsBase::AppendChild(const char* name) {
    m_doc.EnterElement();
    while (m_doc.NextElement()) {
    }
    m_doc.AddElement(name);
}
