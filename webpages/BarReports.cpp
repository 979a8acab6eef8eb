// The top-15 bar chart kinds: the database orders and limits the rows, each
// row becomes one bar with its drill-down to the message log.
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/ReportsBase.h"

#include <string>

namespace {

// Each statement below also carries a literal FIRST 15, so a larger limit needs both this constant
// and the SQL texts changed.
constexpr int kMaxBars = 15;
// Both label limits are compared with std::string::size(), so they count bytes: a label with
// multi-byte UTF-8 characters is cut after fewer visible characters.
constexpr size_t kLabelBytes = 25;
constexpr size_t kDashboardLabelBytes = 15;
constexpr int64_t kDashboardScaleCount = 1000;
// The two spam statements have exactly five question marks for these five reasons. A sixth reason
// needs a sixth placeholder in both, or the date range would be bound at the wrong positions.
const std::vector<MessageReason> kSpamReasons = {MessageReason::SpamAssassin, MessageReason::DnsBlacklist,
                                                 MessageReason::UriBlacklist, MessageReason::OutbreakSpam,
                                                 MessageReason::MessageScore};
const std::vector<MessageReason> kVirusReason = {MessageReason::Virus};

// RunBar relies on the column order of all these statements: the number first, the item's text
// second. The text is also the second sort key, so items with equal numbers keep a fixed order.
constexpr const char* kRecipientsSql = "SELECT FIRST 15 COUNT(*), RCPTTO FROM MESSAGES WHERE RCPTTO != '' AND %s "
                                       "GROUP BY RCPTTO ORDER BY COUNT(*) DESC, RCPTTO";
constexpr const char* kSendersSql = "SELECT FIRST 15 COUNT(*), FROMUSER||'@'||FROMDOMAIN FROM MESSAGES WHERE "
                                    "FROMUSER != '' AND %s GROUP BY 2 ORDER BY COUNT(*) DESC, 2";
constexpr const char* kRecipientsSizeSql = "SELECT FIRST 15 SUM(FILESIZE), RCPTTO FROM MESSAGES WHERE RCPTTO != '' "
                                           "AND %s GROUP BY 2 ORDER BY SUM(FILESIZE) DESC, 2";
constexpr const char* kSendersSizeSql =
    "SELECT FIRST 15 SUM(FILESIZE), FROMUSER||'@'||FROMDOMAIN FROM MESSAGES WHERE FROMUSER != '' AND %s GROUP BY 2 "
    "ORDER BY SUM(FILESIZE) DESC, 2";
constexpr const char* kSpamDomainsSql =
    "SELECT FIRST 15 COUNT(*), LOWER(RIGHT(MAILFROM, CHAR_LENGTH(MAILFROM) - POSITION('@', MAILFROM))) FROM "
    "MESSAGES WHERE REASON IN (?,?,?,?,?) AND MAILFROM != '' AND %s GROUP BY 2 ORDER BY 1 DESC, 2";
constexpr const char* kSpamRecipientsSql =
    "SELECT FIRST 15 COUNT(*), RCPTTO FROM MESSAGES WHERE (REASON=? OR REASON=? OR REASON=? OR REASON=? OR "
    "REASON=?) AND RCPTTO != '' AND %s GROUP BY RCPTTO ORDER BY COUNT(*) DESC, RCPTTO";
constexpr const char* kVirusNamesSql = "SELECT FIRST 15 COUNT(*), VIRUSNAME FROM MESSAGES WHERE REASON = ? AND "
                                       "VIRUSNAME != '' AND %s GROUP BY VIRUSNAME ORDER BY COUNT(*) DESC, VIRUSNAME";

// Plain replacement of the first marker, not printf formatting, so percent signs in the condition
// stay as they are. A pattern without the marker comes back unchanged.
std::string WithFilter(const char* pattern, const std::string& where) {
    std::string sql = pattern;
    const size_t at = sql.find("%s");
    if (at != std::string::npos) sql.replace(at, 2, where);
    return sql;
}

} // namespace

void CReportsBase::RunBar(const BarKind& kind) {
    SetChartAttributes(Text(kind.caption), Text(kind.yAxis), Text(kind.xAxis));
    // Without results wanted, the chart gets only its caption and axis names, and no query runs.
    if (!m_results) return;
    CStr where;
    if (!BuildWhereClause(where, kind.direction.inbound, kind.direction.outbound, kind.direction.toLocal)) return;
    const std::string sql = WithFilter(kind.sql, where);
    Observe(sql);
    int64_t topCount = 0;
    bool entered = false;
    RunDbRead(m_db, [&](DbCall& call) {
        fb::Statement& st = call.St();
        st.Prepare(sql);
        // Parameters are bound in the order of their question marks: the reasons stand before the
        // inserted condition, so the date range follows them. For spam domains the reasons take 1
        // to 5 and the range starts at 6; for recipients it starts at 1.
        int param = 1;
        for (MessageReason reason : kind.reasons) st.Set(param++, StoredNumber(reason));
        BindDateRange(st, param);
        st.Execute();
        entered = m_doc.EnterElement();
        while (m_doc.NextElement()) {
        }
        int rows = 0;
        for (; rows < kMaxBars && st.Fetch(); ++rows) {
            const int64_t count = st.GetInt64(1);
            const std::string item = st.GetString(2);
            if (count > topCount) topCount = count;
            std::string label = item;
            const size_t limit = m_dashboard ? kDashboardLabelBytes : kLabelBytes;
            // A 20-byte item stays whole on the report page (limit 25) but is cut on the dashboard
            // (limit 15). Only the label is shortened; the tool text and the drill-down below use
            // the full item.
            if (kind.shortened && item.size() > limit) label = CutAtCharacter(item, limit) + "...";
            m_doc.AddElement("set");
            m_doc.SetAttribute("label", label);
            m_doc.SetAttributeInt64("value", count);
            if (kind.toolText) m_doc.SetAttribute("toolText", item + ", " + std::to_string(count));
            if (kind.dvalue) {
                CStr bytes;
                bytes.FormatBytes(count, false);
                m_doc.SetAttribute("dvalue", bytes);
            }
            CStr query = kind.prefix + item;
            if (m_dashboard) query += "&date_range=" + std::to_string(m_dateRange);
            SetDrillDown(query);
        }
        // An empty result still gives the chart one unnamed bar of value 0.
        if (rows == 0) {
            m_doc.AddElement("set");
            m_doc.SetAttribute("label", "");
            m_doc.SetAttribute("value", "0");
        }
        m_doc.LeaveElement();
        entered = false;
        return true;
    });
    // Back on the chart element also after a database error among the rows.
    if (entered) m_doc.LeaveElement();
    // This must come after the cursor has left the bars, because the attributes belong to the
    // chart element. A highest value of 999 leaves the axis alone, 1000 changes it.
    if (kind.shortened && m_dashboard && topCount >= kDashboardScaleCount) {
        m_doc.SetAttribute("yAxisValuesStep", "2");
        m_doc.SetAttribute("numDivLines", "5");
    }
}

void CReportsBase::RecipientsReport() {
    RunBar({1479, 1379, 1328, {false, false, true}, kRecipientsSql, {}, true, true, false,
            "header=search_to&pattern="});
}

void CReportsBase::SendersReport() {
    RunBar({1480, 1397, 1328, {false, true, false}, kSendersSql, {}, false, false, false,
            "msgtype=2&header=search_from&pattern="});
}

// The scale attributes go on the chart element before RunBar adds the bars. With steps of 1000, a
// sum of 2500000 bytes is scaled to 2.5 MB. The drill-down prefix ends in an ampersand because the
// next parameter is appended to it directly.
void CReportsBase::SizeReport(bool recipients) {
    m_doc.SetAttribute("defaultNumberScale", "B");
    m_doc.SetAttribute("numberScaleValue", "1000,1000,1000,1000");
    m_doc.SetAttribute("numberScaleUnit", "KB,MB,GB,TB");
    CStr prefix;
    prefix.Format("sortasc=0&sortcol=%d&", 9);
    if (recipients)
        RunBar({1483, 1379, 1414, {false, false, true}, kRecipientsSizeSql, {}, false, false, true,
                prefix + "header=search_to" + "&pattern="});
    else
        RunBar({1484, 1397, 1414, {false, true, false}, kSendersSizeSql, {}, false, false, true,
                prefix + "msgtype=2&header=search_from" + "&pattern="});
}

void CReportsBase::SpamDomainsReport() {
    RunBar({1485, 1212, 1328, {true, false, false}, kSpamDomainsSql, kSpamReasons, true, true, false,
            "junktype=spam&header=search_from3&pattern="});
}

void CReportsBase::SpamRecipientsReport() {
    RunBar({1486, 1379, 1328, {false, false, true}, kSpamRecipientsSql, kSpamReasons, false, false, false,
            "junktype=spam&header=search_to&pattern="});
}

// The flag switches caption, direction and drill-down together: true gives 1481, inbound and
// msgtype=1; false gives 1482, outbound and msgtype=2. The virus name is appended last, as the
// value of virus_name.
void CReportsBase::VirusNamesReport(bool inbound) {
    RunBar({inbound ? 1481 : 1482, 1563, 1298, {inbound, !inbound, false}, kVirusNamesSql, kVirusReason, false,
            false, false, std::string(inbound ? "msgtype=1" : "msgtype=2") + "&junktype=virus&virus_name="});
}
