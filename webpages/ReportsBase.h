#pragma once
// CReportsBase: the parameters of one statistics report and the operations
// every chart kind shares: the date range and its intervals in local time,
// the SQL filter from the caller's rights, and the common chart XML. The
// chart kinds themselves (time series and top-15 bars) are members too; the
// reports page and the overview mail derive from it.
#include "database/connection/MessageCodes.h"
#include "foundation/files/DateTime.h"
#include "foundation/text/Str.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CISAPIData;
class CSmtpDB;
class CXMLDataClass;
class CXmlDocument;
class IMaintenanceClock;
namespace fb {
class Statement;
}

class CReportsBase {
public:
    enum Summary { kHourly = 0, kDaily = 1, kMonthly = 2 };
    enum RangeChoice { kLast24Hours = 14, kLast48Hours = 15 };

    // Sees the text of every chart statement before it is prepared (tests
    // count them).
    using StatementObserver = std::function<void(const std::string& sql)>;

    // `clock` gives "now" for the 24- and 48-hour ranges.
    CReportsBase(CSmtpDB& db, CXmlDocument& chart, const std::string& language);
    CReportsBase(CSmtpDB& db, CXmlDocument& chart, const std::string& language, const IMaintenanceClock& clock);
    virtual ~CReportsBase();

    // Reads the request's parameters and checks the caller's right to the
    // report through `rights`. Throws CExceptObj: the refusal's reason (another
    // domain's, another account's, an administrator's report),
    // text 2601 naming the field for a value out of bounds.
    void ReadParameters(CISAPIData& request, CXMLDataClass& rights);
    void ApplyDateRange(int rangeChoice);

    qm::SystemTime GetIntervalStart() const;
    void NextInterval();
    void GetIntervalLabel(CStr& out) const;
    // A chart's hourly point whose label names its day (the first point, and
    // each midnight): the chart shows its label whatever the label step.
    bool IntervalNamesItsDay() const;
    void GetIntervalAxisName(CStr& out) const;
    void GetIntervalStartParam(CStr& out) const;
    void GetIntervalColumns(CStr& out) const;
    qm::SystemTime ReadIntervalKey(fb::Statement& st, int& column);
    void BindDateRange(fb::Statement& st, int& param) const;
    // False when the caller's domain list is empty (or unreadable): no
    // statement can be built for him, so none is run.
    bool BuildWhereClause(CStr& out, bool inbound, bool outbound, bool toLocal);
    void SetChartAttributes(const CStr& caption, const CStr& yAxisName, const CStr& xAxisName);
    void SetDrillDown(const CStr& query);

    // Time series.
    void InboundReport();
    void OutboundReport();
    void VirusReport(bool inbound);
    void BandwidthReport();
    void InVsOutReport();
    void GoodVsJunkReport();
    void JunkSpamReport();
    // Top-15 bars.
    void RecipientsReport();
    void SendersReport();
    void SizeReport(bool recipients);
    void SpamDomainsReport();
    void SpamRecipientsReport();
    void VirusNamesReport(bool inbound);

    void SetStatementObserver(StatementObserver observer) { m_observer = std::move(observer); }

    bool m_chart = false;
    bool m_results = false;
    bool m_dashboard = false;
    bool m_customDate = false;
    bool m_callerIsGlobalAdmin = false;
    int64_t m_callerUserId = 0;
    int64_t m_user = 0;
    int64_t m_domain = 0;
    int m_maxLines = 250;
    int m_pointCount = 0;
    int m_dateRange = kLast24Hours;
    int m_summary = -1;
    qm::SystemTime m_start{};
    qm::SystemTime m_end{};
    CStr m_type;
    CStr m_chartFile;

protected:
    CSmtpDB& m_db;
    CXmlDocument& m_doc;
    std::string m_language;

private:
    // One interval's values, one per series. `offset` tells apart the two
    // occurrences of a local hour at the autumn change: rows of the same
    // occurrence (sub-hour groups of a half-hour zone) add up even where
    // the kind keeps only the last row.
    struct Cell {
        std::vector<int64_t> values;
        std::vector<int> offsets;
        std::vector<bool> seen;
    };
    using Cells = std::map<qm::SystemTime, Cell, qm::SystemTimeOrder>;
    enum class Combine { Added, Replaced };
    struct Series {
        int nameText = 0;
        const char* color = nullptr;
        const char* suffix = "";
    };
    struct Direction {
        bool inbound = false;
        bool outbound = false;
        bool toLocal = false;
    };
    struct BarKind {
        int caption, xAxis, yAxis;
        Direction direction;
        const char* sql;
        std::vector<MessageReason> reasons;
        bool shortened;
        bool toolText;
        bool dvalue;
        std::string prefix;
    };
    using RowSink = std::function<void(fb::Statement& st, const qm::SystemTime& key)>;

    CStr Text(int id) const;
    bool SubHourGroups() const;
    // Runs one interval query: its text (already formatted), its own
    // parameters, the range; each row's key and values go to `row`. False
    // after a reported database error.
    bool RunIntervalQuery(const std::string& sql, const std::vector<int16_t>& params, int valueColumns,
                          const RowSink& row);
    void Store(Cells& cells, size_t seriesCount, const qm::SystemTime& key, size_t series, int64_t value,
               Combine combine);
    std::string SeriesSql(const char* pattern, const Direction& direction, bool& runnable);
    void SingleSeries(int caption, const CStr& yAxis, const Direction& direction, const char* pattern,
                      const std::vector<int16_t>& params, Combine combine, const std::string& suffix);
    void WriteSingleSeriesPoints(const Cells& cells, const std::string& suffix, int64_t divisor);
    void WriteSeveralSeries(const std::vector<Series>& series, const Cells* cells);
    void RunBar(const BarKind& kind);
    void AppendChild(const char* name);
    void Observe(const std::string& sql) const;

    const IMaintenanceClock& m_clock;
    int m_lastKeyOffset = 0;
    StatementObserver m_observer;
};

// The longest head of `text` of at most `maxBytes` bytes that ends on a
// UTF-8 character boundary.
std::string CutAtCharacter(const std::string& text, size_t maxBytes);
