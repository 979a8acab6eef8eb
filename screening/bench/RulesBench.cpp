// Running the DATA stage of a new database's rules against an application
// that answers every test false, every rule switched on. Needs the test server settings the tests use
// (ISC_USER, ISC_PASSWORD, QM_TEST_DB_DIR). parses_per_rebuild counts the
// scripts parsed per compile and parses_per_run those parsed per run (0).
#include "database/schema/tests/DefaultRowsTestDb.h"
#include "screening/LayerWiring.h"
#include "screening/rules/RulesMgr.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kDataStage = 6;

class CountingApp : public CSieveApp {
public:
    bool BeginScript(const SieveScriptEntry&) override {
        ++scripts;
        return true;
    }
    uint64_t scripts = 0;
};

void BM_RunDataStage(benchmark::State& state) {
    if (!dbtest::ServerConfigured()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    WireLayersUpToScreening(); // a new database's rules come from the screening layer
    dbtest::NewDatabase database("qmrulesbench");
    // A new database ships most DATA rules switched off; run them all.
    database.Exec("update filters set enabled=1 where event=6");
    CRulesMgr mgr;
    mgr.SetCompileLog([](int, const std::string&, const std::string&) {});
    mgr.SetScannerReadyCheck([] { return true; });
    const uint64_t beforeCompile = CRulesMgr::ParseCount();
    const auto rules = mgr.GetStageRules(database.Db(), kDataStage);
    const uint64_t compileParses = CRulesMgr::ParseCount() - beforeCompile;
    if (!rules) {
        state.SkipWithError("the stage did not load");
        return;
    }
    CountingApp app;
    const uint64_t beforeRuns = CRulesMgr::ParseCount();
    for (auto _ : state) mgr.RunStage(kDataStage, 0, 0, app, database.Db());
    state.counters["scripts"] = static_cast<double>(rules->scripts.size());
    state.counters["parses_per_rebuild"] = static_cast<double>(compileParses);
    state.counters["parses_per_run"] = benchmark::Counter(static_cast<double>(CRulesMgr::ParseCount() - beforeRuns),
                                                          benchmark::Counter::kAvgIterations);
    state.counters["runs"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunDataStage);

} // namespace
