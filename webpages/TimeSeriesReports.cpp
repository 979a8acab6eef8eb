// The time-series chart kinds: one grouped query per series family, the
// rows folded into one entry per local interval, one point per interval.
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/ReportsBase.h"

#include <initializer_list>
#include <string>

namespace {

constexpr int kTextMessages = 1328;
constexpr int kTextTotal = 2600;

// The pattern's "%s" in turn replaced by the given texts (a filter may hold
// no "%" of its own, but it is never run through a format either).
std::string Fill(const char* pattern, std::initializer_list<const std::string*> parts) {
    // Each replacement is copied whole and not scanned again, so a "%s" inside it stays text. Once
    // the parts run out, a further "%s" is copied as it stands; surplus parts are ignored. The
    // number and order of parts must therefore match the pattern.
    std::string out;
    auto part = parts.begin();
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && part != parts.end()) {
            out += **part++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// GoodVsJunkReport sorts rows by this range, and JunkSpamReport binds the same four numbers, 6 to
// 9, in its query; a change to one needs the other.
bool IsJunkState(int state) { return state >= 6 && state <= 9; }

// The JunkSpam series of a reason; -1 for reasons it does not count.
int JunkSpamSeries(MessageReason reason) {
    using enum MessageReason;
    // The result is an index into the series list of JunkSpamReport, so the order of that list and
    // these numbers must change together.
    switch (reason) {
        case DnsBlacklist:
        case SpamAssassin:
        case Greylisting:
        case InvalidBounceAddress:
        case Certification:
        case UriBlacklist:
        case MessageScore:
        case OutbreakSpam:
            return 0;
        case Virus:
            return 1;
        case PtrLookup:
        case HeloLookup:
        case MailLookup:
        case Spf:
        case CallbackVerification:
        case DomainKeys:
        case SenderId:
            return 2;
        case DynamicScreening:
        case IpShield:
        case PortRules:
        case InvalidSender:
        case InvalidRecipient:
        case RelayingDenied:
        case AuthMismatch:
        case AuthRequired:
            return 3;
        case ConnectionEnded:
        case TimedOut:
            return 4;
        case None:
        case Blacklist:
        case AttachmentFiltering:
        case ContentFilter:
        case SieveEditor:
            return 5;
        default: {
            // 18 to 24 are the session's own refusals, named or not.
            const int number = StoredNumber(reason);
            // Number 20, say, lands in series 3 even without a case of its own; 25 without one
            // gives -1, and its rows are left out of the chart.
            return number >= 18 && number <= 24 ? 3 : -1;
        }
    }
}

} // namespace

// Runs one grouped query and hands each row to the callback with its interval key. The SELECT list
// must hold valueColumns values first and the interval columns after them. A false result means
// the read failed, and the callers then drop whatever cells were already filled.
bool CReportsBase::RunIntervalQuery(const std::string& sql, const std::vector<int16_t>& params, int valueColumns,
                                    const RowSink& row) {
    Observe(sql);
    return RunDbRead(m_db, [&](DbCall& call) {
        fb::Statement& st = call.St();
        st.Prepare(sql);
        // Placeholders are bound from left to right: the caller's own parameters first, then the
        // date range. With the four states of JunkSpamReport the range starts at parameter 5, so a
        // pattern must put its own "?" before the where clause.
        int param = 1;
        for (int16_t p : params) st.Set(param++, p);
        BindDateRange(st, param);
        st.Execute();
        while (st.Fetch()) {
            // With one value column the key starts at column 2, with two at column 3.
            int column = valueColumns + 1;
            const qm::SystemTime key = ReadIntervalKey(st, column);
            row(st, key);
        }
        return true;
    });
}

// Folds one row into its interval's cell. Added sums all rows of a series in that interval.
// Replaced sums only while the key offset stays the same: 5 then 3 gives 8 at one offset, but 3 if
// the second row has another offset.
void CReportsBase::Store(Cells& cells, size_t seriesCount, const qm::SystemTime& key, size_t series, int64_t value,
                         Combine combine) {
    Cell& cell = cells[key];
    if (cell.values.empty()) {
        cell.values.assign(seriesCount, 0);
        cell.offsets.assign(seriesCount, 0);
        cell.seen.assign(seriesCount, false);
    }
    // The offset is kept per series, so the outbound rows of InVsOutReport are not judged by the
    // inbound ones.
    const bool sameOccurrence = cell.seen[series] && cell.offsets[series] == m_lastKeyOffset;
    if (combine == Combine::Added || sameOccurrence)
        cell.values[series] += value;
    else
        cell.values[series] = value;
    cell.offsets[series] = m_lastKeyOffset;
    cell.seen[series] = true;
}

std::string CReportsBase::SeriesSql(const char* pattern, const Direction& direction, bool& runnable) {
    CStr columns, where;
    GetIntervalColumns(columns);
    // Without interval columns the where clause is not built at all. The returned text is unusable
    // while runnable is false, so callers test the flag before they run it.
    runnable = !columns.empty() && BuildWhereClause(where, direction.inbound, direction.outbound, direction.toLocal);
    return Fill(pattern, {&columns, &where, &columns});
}

// Writes a point for each interval from the current one towards m_end, at most m_maxLines of them,
// and a zero where no cell exists, so quiet intervals do not vanish from the axis. It moves the
// shared interval position with NextInterval, so the range is walked just once.
void CReportsBase::WriteSingleSeriesPoints(const Cells& cells, const std::string& suffix, int64_t divisor) {
    m_doc.EnterElement();
    while (m_doc.NextElement()) {
    }
    m_pointCount = 0;
    while (m_pointCount < m_maxLines && qm::CompareDateTime(GetIntervalStart(), m_end) > 0) {
        const auto found = cells.find(GetIntervalStart());
        const int64_t value = found == cells.end() ? 0 : found->second.values[0] / divisor;
        CStr label, start;
        GetIntervalLabel(label);
        GetIntervalStartParam(start);
        m_doc.AddElement("set");
        m_doc.SetAttribute("label", label);
        if (IntervalNamesItsDay()) m_doc.SetAttribute("dayStart", "1");
        m_doc.SetAttributeInt64("value", value);
        SetDrillDown(start + suffix);
        NextInterval();
        ++m_pointCount;
    }
    m_doc.LeaveElement();
}

// Common course of the single-series message charts: attributes, query, cells, points. The
// attributes come first, so a report without results, without a runnable filter or with a failed
// query still yields a titled chart, only without points.
void CReportsBase::SingleSeries(int caption, const CStr& yAxis, const Direction& direction, const char* pattern,
                                const std::vector<int16_t>& params, Combine combine, const std::string& suffix) {
    CStr axis;
    GetIntervalAxisName(axis);
    SetChartAttributes(Text(caption), yAxis, axis);
    if (!m_results) return;
    bool runnable = false;
    const std::string sql = SeriesSql(pattern, direction, runnable);
    if (!runnable) return;
    Cells cells;
    if (!RunIntervalQuery(sql, params, 1, [&](fb::Statement& st, const qm::SystemTime& key) {
            Store(cells, 1, key, 0, st.GetInt64(1), combine);
        }))
        return;
    WriteSingleSeriesPoints(cells, suffix, 1);
}

void CReportsBase::InboundReport() {
    SingleSeries(1292, Text(kTextMessages), {true, false, false},
                 "SELECT COUNT(*), %s FROM MESSAGES WHERE %s GROUP BY %s", {}, Combine::Added, "&msgtype=1");
}

void CReportsBase::OutboundReport() {
    SingleSeries(1347, Text(kTextMessages), {false, true, false},
                 "SELECT COUNT(*), %s FROM MESSAGES WHERE %s GROUP BY %s", {}, Combine::Added, "&msgtype=2");
}

// The reason is the first "?" and thus goes in as the caller's parameter, ahead of the date range.
// One flag picks the caption, the filter and the link suffix together.
void CReportsBase::VirusReport(bool inbound) {
    SingleSeries(inbound ? 1293 : 1348, Text(1564), {inbound, !inbound, false},
                 "SELECT COUNT(*), %s FROM MESSAGES WHERE REASON = ? AND %sGROUP BY %s",
                 {StoredNumber(MessageReason::Virus)}, Combine::Replaced,
                 inbound ? "&msgtype=1&junktype=virus" : "&msgtype=2&junktype=virus");
}

void CReportsBase::BandwidthReport() {
    m_doc.SetAttribute("defaultNumberScale", "KB");
    m_doc.SetAttribute("numberScaleValue", "1000,1000,1000");
    m_doc.SetAttribute("numberScaleUnit", "MB,GB,TB");
    CStr axis;
    GetIntervalAxisName(axis);
    SetChartAttributes(Text(1487), "Bandwidth", axis);
    m_doc.SetAttribute("chartBottomMargin", "40");
    if (!m_results) return;
    CStr columns;
    GetIntervalColumns(columns);
    // The global query below is filled without SeriesSql, so the test for empty columns has to be
    // made here.
    if (columns.empty()) return;
    std::string sql;
    if (m_callerIsGlobalAdmin) {
        // The traffic counters know no user or domain.
        sql = Fill("SELECT SUM(LOCALIN) + SUM(INTERNETIN) + SUM(INTERNETOUT) + SUM(LOCALOUT), %s FROM BANDWIDTH "
                   "WHERE DATETIME >= ? AND DATETIME < ? GROUP BY %s",
                   {&columns, &columns});
    } else {
        bool runnable = false;
        sql = SeriesSql("SELECT SUM(FILESIZE), %s FROM MESSAGES WHERE %s GROUP BY %s", {}, runnable);
        if (!runnable) return;
    }
    Cells cells;
    if (!RunIntervalQuery(sql, {}, 1, [&](fb::Statement& st, const qm::SystemTime& key) {
            Store(cells, 1, key, 0, st.GetInt64(1), Combine::Replaced);
        }))
        return;
    // Whole thousands: a sum of 1234567 is written as 1234, which fits the KB base scale set
    // above. Sums below 1000 become 0.
    WriteSingleSeriesPoints(cells, "&sortAsc=0&sortcol=9", 1000);
}

// Writes the categories once and then one dataset per series. A null cells pointer still writes
// the categories element and the datasets, just without points, so the chart keeps its series
// names.
void CReportsBase::WriteSeveralSeries(const std::vector<Series>& series, const Cells* cells) {
    std::vector<CStr> labels, starts;
    std::vector<bool> dayStarts;
    std::vector<std::vector<int64_t>> values;
    if (cells) {
        m_pointCount = 0;
        // The interval position is walked a single time, and labels, starts and values are
        // gathered side by side, because the categories are written before the first dataset.
        // Index i means the same interval in all four lists, and an interval without a cell gets
        // zeros.
        while (m_pointCount < m_maxLines && qm::CompareDateTime(GetIntervalStart(), m_end) > 0) {
            const auto found = cells->find(GetIntervalStart());
            std::vector<int64_t> v(series.size(), 0);
            if (found != cells->end())
                for (size_t i = 0; i < found->second.values.size() && i < v.size(); ++i) v[i] = found->second.values[i];
            values.push_back(v);
            labels.emplace_back();
            GetIntervalLabel(labels.back());
            dayStarts.push_back(IntervalNamesItsDay());
            starts.emplace_back();
            GetIntervalStartParam(starts.back());
            NextInterval();
            ++m_pointCount;
        }
    }
    AppendChild("categories");
    m_doc.EnterElement();
    for (size_t i = 0; i < labels.size(); ++i) {
        m_doc.AddElement("category");
        m_doc.SetAttribute("label", labels[i]);
        if (dayStarts[i]) m_doc.SetAttribute("dayStart", "1");
    }
    m_doc.LeaveElement();
    for (size_t s = 0; s < series.size(); ++s) {
        m_doc.AddElement("dataset");
        m_doc.SetAttribute("seriesName", Text(series[s].nameText));
        if (series[s].color) m_doc.SetAttribute("color", series[s].color);
        m_doc.EnterElement();
        for (size_t i = 0; i < values.size(); ++i) {
            m_doc.AddElement("set");
            m_doc.SetAttributeInt64("value", values[i][s]);
            SetDrillDown(starts[i] + series[s].suffix);
        }
        m_doc.LeaveElement();
    }
    m_doc.LeaveElement();
}

void CReportsBase::InVsOutReport() {
    CStr axis;
    GetIntervalAxisName(axis);
    SetChartAttributes(Text(1294), Text(kTextMessages), axis);
    const std::vector<Series> series = {
        {1640, "500000", "&msgtype=1"}, {1641, "1D8BD1", "&msgtype=2"}, {kTextTotal, "808080", ""}};
    if (!m_results) return WriteSeveralSeries(series, nullptr);
    const char* pattern = "SELECT COUNT(*), %s FROM MESSAGES WHERE %s GROUP BY %s";
    bool inRunnable = false, outRunnable = false;
    const std::string inSql = SeriesSql(pattern, {true, false, false}, inRunnable);
    const std::string outSql = inRunnable ? SeriesSql(pattern, {false, true, false}, outRunnable) : std::string();
    Cells cells;
    bool ok = inRunnable && outRunnable;
    // The loop index is also the series index: 0 inbound, 1 outbound. A failed query ends the
    // loop, and no total is shown from half the data.
    for (size_t direction = 0; ok && direction < 2; ++direction) {
        ok = RunIntervalQuery(direction == 0 ? inSql : outSql, {}, 1,
                              [&](fb::Statement& st, const qm::SystemTime& key) {
                                  Store(cells, 3, key, direction, st.GetInt64(1), Combine::Replaced);
                              });
    }
    if (!ok) return WriteSeveralSeries(series, nullptr);
    // Slot 2 exists because Store was told of three series. It is filled after both queries: 7 in
    // and 4 out give 11.
    for (auto& [key, cell] : cells) cell.values[2] = cell.values[0] + cell.values[1];
    WriteSeveralSeries(series, &cells);
}

void CReportsBase::GoodVsJunkReport() {
    CStr axis;
    GetIntervalAxisName(axis);
    SetChartAttributes(Text(1286), Text(kTextMessages), axis);
    const std::vector<Series> series = {
        {1638, "500000", "&good=1"}, {1639, "1D8BD1", "&junk=1"}, {kTextTotal, "808080", ""}};
    if (!m_results) return WriteSeveralSeries(series, nullptr);
    bool runnable = false;
    const std::string sql =
        SeriesSql("SELECT COUNT(*), STATE, %s FROM MESSAGES m WHERE %sGROUP BY STATE, %s", {}, runnable);
    Cells cells;
    const bool ok = runnable && RunIntervalQuery(sql, {}, 2, [&](fb::Statement& st, const qm::SystemTime& key) {
                        const int64_t count = st.GetInt64(1);
                        // Grouping by STATE gives several rows per interval, hence Added. A row
                        // with state 7 and count 4 adds 4 to junk and 4 to the total; with state 5
                        // it would go to good instead of junk.
                        Store(cells, 3, key, IsJunkState(st.GetInt32(2)) ? 1 : 0, count, Combine::Added);
                        Store(cells, 3, key, 2, count, Combine::Added);
                    });
    WriteSeveralSeries(series, ok ? &cells : nullptr);
}

void CReportsBase::JunkSpamReport() {
    CStr axis;
    GetIntervalAxisName(axis);
    SetChartAttributes(Text(1310), Text(kTextMessages), axis);
    const std::vector<Series> series = {
        {112, nullptr, "&junk=1&junk=1&junktype=spam"}, {115, "1D8BD1", "&junk=1&junktype=virus"},
        {1635, "F1683C", "&junk=1&junktype=spoofing"},  {1636, "669335", "&junk=1&junktype=abuse"},
        {58, "808080", "&junktype=incomplete"},          {1637, "FFFF00", "&junk=1&junktype=user"}};
    if (!m_results) return WriteSeveralSeries(series, nullptr);
    bool runnable = false;
    const std::string sql = SeriesSql(
        "SELECT COUNT(*), REASON, %s FROM MESSAGES m WHERE STATE IN(?,?,?,?) AND %s GROUP BY REASON, %s", {},
        runnable);
    Cells cells;
    const bool ok =
        runnable && RunIntervalQuery(sql, {6, 8, 7, 9}, 2, [&](fb::Statement& st, const qm::SystemTime& key) {
            const int group = JunkSpamSeries(FromStoredNumber<MessageReason>(int16_t(st.GetInt32(2))));
            // Several reasons share one series, so their rows must add up: a count of 3 for
            // SpamAssassin and 2 for Greylisting makes 5 in series 0.
            if (group >= 0) Store(cells, series.size(), key, size_t(group), st.GetInt64(1), Combine::Added);
        });
    WriteSeveralSeries(series, ok ? &cells : nullptr);
}
