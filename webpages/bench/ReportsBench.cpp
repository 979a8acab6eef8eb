// Two report charts on 1,000,000 messages rows of one year through the real
// Firebird server: the Inbound chart by day over the year and the top 15
// recipients. Beside each, the same statement run by isql-fb, whose own
// elapsed time is printed as a counter (seconds). Nothing is asserted.
// Needs ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR as the tests do.
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/LayerWiring.h"
#include "services/MaintenanceClock.h"
#include "webpages/ReportsBase.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kRows = 1000000;

class YearClock : public IMaintenanceClock {
public:
    qm::SystemTime LocalNow() const override { return At(2026, 1, 15); }
    qm::SystemTime UtcNow() const override { return At(2026, 1, 15); }
    static qm::SystemTime At(int y, int m, int d) {
        qm::SystemTime t{};
        t.wYear = uint16_t(y);
        t.wMonth = uint16_t(m);
        t.wDay = uint16_t(d);
        return t;
    }
};

// One database with the rows, made on first use and kept for the run.
struct BenchDatabase {
    std::unique_ptr<dbtest::TestInstallation> install;
    CSmtpDB db;
    bool ok = false;

    BenchDatabase() {
        WireLayersUpToScreening();
        if (!dbtest::ServerConfigured()) return;
        install = std::make_unique<dbtest::TestInstallation>("qmreportbench");
        install->CreateBareDatabase();
        if (!OpenDatabase(db)) return;
        // A year of rows, one every ~31.5 s; a third inbound, recipients
        // among 5,000 local addresses.
        ExecuteSQL("execute block as declare i integer = 0; begin while (i < " + std::to_string(kRows) +
                       ") do begin insert into messages (id, todomainid, touserid, fromdomainid, fromuserid, state, "
                       "reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain) values (:i + 1, "
                       "mod(:i, 2) + 1, 0, iif(mod(:i, 3) = 0, 0, 1), 0, 3, 0, dateadd(:i * 31 second to "
                       "timestamp '2025-01-01 00:00:00'), 1000 + mod(:i, 7000), 's' || mod(:i, 977) || "
                       "'@remote.example', 'r' || mod(:i * 7, 5000) || '@local.example', 's', 'remote.example'); "
                       "i = i + 1; end end",
                   db);
        ok = true;
    }
    ~BenchDatabase() { CloseDatabase(db); }
};

BenchDatabase& Database() {
    static BenchDatabase bench;
    return bench;
}

// The statement of one report run, with its range bound as literals, timed
// by isql-fb itself ("set stats"); -1 when it could not run.
double IsqlSeconds(const std::string& sql, const qm::SystemTime& start, const qm::SystemTime& end) {
    std::string text = sql;
    for (const qm::SystemTime* local : {&start, &end}) {
        qm::SystemTime utc;
        qm::LocalToUtc(*local, utc);
        const std::string literal = "timestamp '" + qm::FormatDateTime(utc) + "'";
        text.replace(text.find('?'), 1, literal);
    }
    qmtest::TempDir dir("qmreportbench");
    const auto script = dir.WriteFile("q.sql", "set stats on;\nset list on;\n" + text + ";\n");
    std::string out;
    qmtest::RunShell("isql-fb -q -user \"$ISC_USER\" -password \"$ISC_PASSWORD\" localhost:" +
                         Database().install->DatabaseFile() + " -i " + script.string() + " 2>&1",
                     &out);
    const size_t at = out.find("Elapsed time=");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 13);
}

template <class Kind>
void RunReport(benchmark::State& state, int summary, qm::SystemTime start, qm::SystemTime end, Kind kind) {
    BenchDatabase& bench = Database();
    if (!bench.ok) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    YearClock clock;
    std::string sql;
    int points = 0;
    for (auto _ : state) {
        CXmlDocument doc;
        doc.SetDocument("<chart></chart>");
        doc.FindElement("chart");
        CReportsBase report(bench.db, doc, "en", clock);
        report.m_results = true;
        report.m_customDate = true;
        report.m_callerIsGlobalAdmin = true;
        report.m_summary = summary;
        report.m_maxLines = 9999;
        report.m_start = start;
        report.m_end = end;
        report.SetStatementObserver([&sql](const std::string& text) { sql = text; });
        kind(report);
        points = report.m_pointCount;
        benchmark::DoNotOptimize(doc.GetDocumentText().size());
    }
    state.counters["points"] = points;
    state.counters["isql_fb_s"] = IsqlSeconds(sql, start, end);
}

void BM_InboundByDayOverAYear(benchmark::State& state) {
    RunReport(state, CReportsBase::kDaily, YearClock::At(2025, 1, 1), YearClock::At(2026, 1, 1),
              [](CReportsBase& r) { r.InboundReport(); });
}

void BM_TopRecipientsOfAYear(benchmark::State& state) {
    RunReport(state, CReportsBase::kDaily, YearClock::At(2025, 1, 1), YearClock::At(2026, 1, 1),
              [](CReportsBase& r) { r.RecipientsReport(); });
}

} // namespace

BENCHMARK(BM_InboundByDayOverAYear)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TopRecipientsOfAYear)->Unit(benchmark::kMillisecond)->Iterations(5);
